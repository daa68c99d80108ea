// The in-process transport: a simulated machine in the application's own
// process, driven through the platform's I/O manager as the Windows one is
// by the real I/O manager. Virtual time moves only when a read waits: the
// machine runs forward, a slice at a time, until the read completes or its
// time-out has passed in virtual time.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/transport.h"
#include "vek/client/sim.h"
#include "vek/sim/machine_options.h"
#include "vek/sim/scenario.h"

namespace vek::client {
namespace {

constexpr const char16_t* kDevicePath = u"\\\\.\\Vek0";

struct SimDevice {
  std::unique_ptr<sim::Machine> owned;  // the machine of a "sim:" open
  sim::Machine* machine = nullptr;
  host::Handle handle = 0;
  // Where the read that an earlier wait left parked reports: the next read
  // waits for that one rather than issuing another.
  std::optional<host::CompletionQueue> pendingRead;
  std::string failure;

  host::Platform& platform() { return machine->platform(); }

  // Runs the machine until the request reporting to `done` completes or
  // `limitNs` of virtual time have passed; limitNs 0 only looks. A request
  // the wait gives up on reports to a queue nobody takes from.
  std::optional<host::Completion> waitFor(host::CompletionQueue& done, uint64_t limitNs) {
    const uint64_t deadline = platform().now() + limitNs;
    while (done.empty() && platform().now() < deadline) {
      platform().advance(std::min(kWaitSliceNs, deadline - platform().now()));
    }
    std::vector<host::Completion> c = done.take();
    if (c.empty()) return std::nullopt;
    return std::move(c.front());
  }
};

vek_io_result fromCompletion(const host::Completion& c, void* output, uint32_t outputLength) {
  vek_io_result r = vek_transport_result(VEK_OK, c.status);
  size_t n = std::min<size_t>({c.output.size(), size_t(c.information), size_t(outputLength)});
  if (n > 0 && output != nullptr) std::memcpy(output, c.output.data(), n);
  r.information = static_cast<uint32_t>(c.information);
  return r;
}

// A failure inside the simulator (a verifier violation, a broken machine):
// kept for simulatorFailure and reported once on standard error.
vek_io_result simulatorFailed(SimDevice& d, const std::exception& e) {
  d.failure = e.what();
  std::cerr << "vek: simulator: " << d.failure << "\n";
  return vek_transport_result(VEK_E_FAILED, VEK_STATUS_UNSUCCESSFUL);
}

template <class Fn>
vek_io_result guarded(SimDevice& d, Fn&& fn) {
  d.failure.clear();
  try {
    return fn();
  } catch (const std::exception& e) {
    return simulatorFailed(d, e);
  }
}

vek_io_result simIoctl(void* impl, uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength) {
  auto& d = *static_cast<SimDevice*>(impl);
  return guarded(d, [&] {
    std::span<const uint8_t> in(static_cast<const uint8_t*>(input), input ? inputLength : 0);
    host::CompletionQueue done;
    host::IoResult r = d.platform().deviceIoControl(d.handle, code, in, outputLength, done.handler());
    if (!r.pending) return fromCompletion(r.completion, output, outputLength);
    // Control requests complete in their handler; one that pends (held in
    // its queue while the device sleeps) is waited for as long as a read
    // may be, then cancelled, so that it does not take effect later behind
    // the failure reported now.
    if (auto c = d.waitFor(done, kForeverNs)) return fromCompletion(*c, output, outputLength);
    if (d.platform().cancel(d.handle, r.id)) {
      if (auto c = d.waitFor(done, 0)) return fromCompletion(*c, output, outputLength);
    }
    return vek_transport_result(VEK_E_TIMEOUT, VEK_STATUS_PENDING);
  });
}

vek_io_result simRead(void* impl, void* buffer, uint32_t length, int32_t timeoutMs) {
  auto& d = *static_cast<SimDevice*>(impl);
  return guarded(d, [&] {
    if (!d.pendingRead) {
      host::CompletionQueue done;
      host::IoResult r = d.platform().read(d.handle, length, done.handler());
      if (!r.pending) return fromCompletion(r.completion, buffer, length);
      d.pendingRead = done;
    }
    uint64_t limit = timeoutMs < 0 ? kForeverNs : uint64_t(timeoutMs) * 1'000'000;
    auto c = d.waitFor(*d.pendingRead, limit);
    if (!c) return vek_transport_result(VEK_E_TIMEOUT, VEK_STATUS_PENDING);
    d.pendingRead.reset();
    return fromCompletion(*c, buffer, length);
  });
}

vek_io_result simClose(void* impl) {
  std::unique_ptr<SimDevice> d(static_cast<SimDevice*>(impl));
  return guarded(*d, [&] {
    // The I/O manager cancels a read still parked for the handle; its
    // completion goes with the device's queue.
    host::NtStatus st = d->handle != 0 ? d->platform().close(d->handle) : 0;
    return vek_transport_result(VEK_OK, st);
  });
}

vek_io_result simHostPath(void* impl, const uint16_t* objectName, char* path, size_t length) {
  auto& d = *static_cast<SimDevice*>(impl);
  return guarded(d, [&] {
    std::u16string name;
    for (const uint16_t* p = objectName; *p != 0; ++p) name += static_cast<char16_t>(*p);
    host::Platform::HostPath where = d.platform().hostPathOf(name);
    if (where.status < 0) return vek_transport_result(VEK_OK, where.status);
    if (where.path.size() >= length) return vek_transport_result(VEK_E_BUFFER_SIZE, VEK_STATUS_SUCCESS);
    std::memcpy(path, where.path.c_str(), where.path.size() + 1);
    return vek_transport_result(VEK_OK, VEK_STATUS_SUCCESS);
  });
}

const vek_transport_ops kSimOps = {"sim", simIoctl, simRead, simClose, simHostPath};

host::Access accessOf(unsigned access) {
  return static_cast<host::Access>(access & VEK_ACCESS_READ_WRITE);
}

vek_io_result openHandle(SimDevice& d, unsigned access) {
  return guarded(d, [&] {
    host::OpenResult r = d.platform().open(kDevicePath, accessOf(access));
    d.handle = r.status >= 0 ? r.handle : 0;
    return vek_transport_result(VEK_OK, r.status);
  });
}

// "KEY=VALUE,KEY,...": the machine's options (vek/sim/machine_options.h,
// the keys the command lines take as --KEY) and scenario=FILE. Returns
// what is wrong with the first bad item, or "" when all are good.
std::string parseMachineOptions(std::string_view where, sim::MachineOptions& o, std::string& scenario) {
  while (!where.empty()) {
    size_t comma = where.find(',');
    std::string_view item = where.substr(0, comma);
    where = comma == std::string_view::npos ? std::string_view() : where.substr(comma + 1);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();
    if (const sim::MachineOption* opt = sim::findMachineOption(key)) {
      std::string wrong = sim::applyMachineOption(*opt, key, hasValue, value, o);
      if (!wrong.empty()) return wrong;
    } else if (key == "scenario") {
      if (value.empty()) return "scenario takes a file";
      scenario = std::string(value);
    } else if (!item.empty()) {
      return "unknown key \"" + std::string(key) + "\" (" + sim::machineOptionKeys() + ", scenario)";
    }
  }
  return {};
}

}  // namespace

int openOnMachine(sim::Machine& machine, unsigned access, vek_device** device, int32_t* status) {
  if (status) *status = 0;
  if (device == nullptr) return VEK_E_INVALID_ARGUMENT;
  *device = nullptr;
  if (access == 0 || (access & ~VEK_ACCESS_READ_WRITE) != 0) return VEK_E_INVALID_ARGUMENT;
  auto d = std::make_unique<SimDevice>();
  d->machine = &machine;
  vek_io_result r = openHandle(*d, access);
  if (status) *status = r.status;
  if (r.error != VEK_OK) return r.error;
  if (r.status < 0) return r.status == VEK_STATUS_ACCESS_DENIED ? VEK_E_BUSY : vek_error_from_status(r.status);
  auto* dev = static_cast<vek_device*>(std::calloc(1, sizeof(vek_device)));
  if (dev == nullptr) return VEK_E_FAILED;
  dev->ops = &kSimOps;
  dev->impl = d.get();
  if (vek_device_adopt(dev) != VEK_OK) {
    simClose(d.release());
    std::free(dev);
    return VEK_E_FAILED;
  }
  d.release();
  *device = dev;
  return VEK_OK;
}

sim::Machine* machineOf(vek_device* device) {
  if (device == nullptr || device->ops != &kSimOps) return nullptr;
  return static_cast<SimDevice*>(device->impl)->machine;
}

std::string simulatorFailure(vek_device* device) {
  if (device == nullptr || device->ops != &kSimOps) return {};
  return static_cast<SimDevice*>(device->impl)->failure;
}

}  // namespace vek::client

using namespace vek::client;

extern "C" vek_io_result vek_sim_open(const char* where, unsigned access, const vek_transport_ops** ops,
                                      void** impl) {
  vek::sim::MachineOptions options;
  options.deriveInterleaveSeed = true;
  std::string scenarioFile;
  // The path names this transport: a bad option is said as one, on the
  // standard error as a scenario that cannot be read is.
  std::string wrong = parseMachineOptions(where, options, scenarioFile);
  if (!wrong.empty()) {
    std::cerr << "vek: sim: " << wrong << "\n";
    return vek_transport_result(VEK_E_BAD_PATH, 0);
  }
  auto d = std::make_unique<SimDevice>();
  // A scenario that cannot be read is a bad path: the application named it.
  std::vector<vek::sim::scenario::TimetableEntry> scenario;
  if (!scenarioFile.empty()) {
    try {
      scenario = vek::sim::scenario::loadTimetable(scenarioFile);
    } catch (const std::exception& e) {
      std::cerr << "vek: " << e.what() << "\n";
      return vek_transport_result(VEK_E_BAD_PATH, 0);
    }
  }
  try {
    d->owned = std::make_unique<vek::sim::Machine>(options);
    d->machine = d->owned.get();
    vek::host::NtStatus st = d->machine->start();
    if (st < 0) return vek_transport_result(VEK_OK, st);
    // The scenario's origin is the instant of the open: its train starts
    // that long (train.start) after the application has the device.
    // A timetable's trains each that long after the open.
    if (!scenario.empty())
      vek::sim::scenario::scheduleTimetable(*d->machine, std::move(scenario), d->machine->platform().now());
  } catch (const std::exception& e) {
    return simulatorFailed(*d, e);
  }
  vek_io_result r = openHandle(*d, access);
  if (r.error != VEK_OK || r.status < 0) return r;
  *ops = &kSimOps;
  *impl = d.release();
  return r;
}
