// A fresh simulated machine driven the way an application and the outside
// world drive it, with typed values: control requests by their codes and
// records, statuses as NTSTATUS, the port trace and the device context as
// they are. The console's text language stays with the console's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/fdo_data.h"
#include "public/public.h"
#include "tests/support/temp_dir.h"
#include "vek/host/platform.h"
#include "vek/sim/machine.h"

namespace vek::test {

// What one application request came back with. A pending request has
// `pending` set and names itself by `id` in later completions.
struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
  std::vector<uint8_t> bytes;  // the first `information` bytes returned
  bool pending = false;
  host::RequestId id = 0;

  // The reply viewed as a record; the test fails when fewer bytes came back.
  template <class T>
  T as() const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    expectSize(sizeof(T));
    std::memcpy(&value, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return value;
  }

 private:
  void expectSize(size_t size) const;
};

// The session's machine: board, processors, interleaving and latencies as
// given; platform.dataDirectory is replaced by a fresh directory of the
// session's own.
using SessionOptions = sim::MachineOptions;

class DriverSession {
 public:
  explicit DriverSession(uint8_t boardVersionByte = sim::version_byte::k2015);
  explicit DriverSession(const SessionOptions& options);
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  sim::Machine& machine() { return machine_; }
  host::Platform& platform() { return machine_.platform(); }
  sim::BoardModel& board() { return machine_.board(); }
  // The directory that object-manager file names map into, empty at start.
  const std::string& filesDirectory() const { return filesDirectory_; }
  // What the machine's performance counter counts in, ticks per second.
  uint64_t counterFrequencyHz() const { return counterFrequencyHz_; }

  // PnP and power.
  NTSTATUS start() { return machine_.start(); }
  NTSTATUS stop() { return machine_.stop(); }
  NTSTATUS sleep() { return machine_.sleep(); }
  NTSTATUS resume() { return machine_.resume(); }

  // Opens \\.\Vek0 (or `name`); the handle becomes the session's current one.
  NTSTATUS open(host::Access access = host::Access::ReadWrite, const std::u16string& name = u"\\\\.\\Vek0");
  NTSTATUS close();
  NTSTATUS close(host::Handle handle) { return platform().close(handle); }
  host::Handle handle() const { return handle_; }
  void useHandle(host::Handle handle) { handle_ = handle; }

  // One control request on the current handle.
  Reply ioctl(ULONG code, std::span<const uint8_t> input = {}, size_t outputLength = 0);
  template <class T>
    requires(std::is_trivially_copyable_v<T> && !std::is_convertible_v<T, std::span<const uint8_t>>)
  Reply ioctl(ULONG code, const T& input, size_t outputLength = 0) {
    return ioctl(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&input), sizeof(T)), outputLength);
  }
  // A request with a one-byte input, as the many flag requests take.
  Reply ioctlByte(ULONG code, uint8_t value, size_t outputLength = 0) {
    return ioctl(code, std::span<const uint8_t>(&value, 1), outputLength);
  }
  // A request that must succeed; fails the test otherwise.
  Reply ok(ULONG code, std::span<const uint8_t> input = {}, size_t outputLength = 0);
  template <class T>
    requires(std::is_trivially_copyable_v<T> && !std::is_convertible_v<T, std::span<const uint8_t>>)
  Reply ok(ULONG code, const T& input, size_t outputLength = 0) {
    return ok(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&input), sizeof(T)), outputLength);
  }

  // One read of `length` bytes on the current handle.
  Reply read(size_t length = sizeof(EVENT_RECORD));
  // A read that must complete at once with one record.
  EVENT_RECORD readRecord();
  // Completions of this session's earlier pending requests, in completion
  // order, since the last call.
  std::vector<Reply> completions();

  // Time.
  uint64_t now() { return platform().now(); }
  void advance(uint64_t ns) { platform().advance(ns); }
  void advanceMs(uint64_t ms) { platform().advance(ms * 1'000'000); }
  // The instant the machine notices a timer or timed wait due at `due`:
  // the first clock tick at or after it (Windows looks only at its clock
  // interrupt; `due` itself in ideal time).
  uint64_t noticedAt(uint64_t due) const {
    const uint64_t tick = machine_.options().platform.clockTickNs;
    return tick == 0 || due % tick == 0 ? due : due + (tick - due % tick);
  }

  // Interrupt lines, each raise serviced by its ISR before the next; with
  // `burst` the deferred routines wait until every service routine ran.
  void irq(sim::InterruptLine line, unsigned count = 1, bool burst = false) { machine_.raise(line, count, burst); }
  // `count` wheels passing the sensor of `line` while time runs, the first
  // `everyNs` from now and one every `everyNs` after it; nothing happens
  // until advance() reaches them. Returns the instant of the last.
  uint64_t wheels(sim::InterruptLine line, unsigned count, uint64_t everyNs);

  // How often the executor ran a routine ("Vek310DPC", "Vek310EvtTimerFunc"),
  // at whatever level, since the machine started.
  uint64_t routineRuns(const std::string& routine);

  // Port accesses since the last call, and the same as "out8 reg 0x05 0xf0"
  // strings (no time) for sequences that read and compare easily.
  std::vector<host::PortAccess> ports() { return platform().takePortTrace(); }
  std::vector<std::string> portStrings();

  // The debug output since the last call, one string per line.
  std::vector<std::string> log();

  // The `nth` next call (1 = the next) of a framework or kernel function
  // fails with `status`, by default the first failure the call can return.
  void fault(const std::string& function, unsigned nth = 1) {
    platform().injectFault(function, nth, host::Platform::faultStatuses(function).front().status);
  }
  void fault(const std::string& function, unsigned nth, NTSTATUS status) {
    platform().injectFault(function, nth, status);
  }

  // The device's context, read the way a debugger reads it.
  PFDO_DATA fdo();

 private:
  // Each session's files go to a folder of its own, removed after the
  // machine is gone.
  TempDir filesFolder_{"vek-driver-session"};
  std::string filesDirectory_ = filesFolder_.path().string();
  sim::Machine machine_;
  uint64_t counterFrequencyHz_;
  host::Handle handle_ = 0;
  host::CompletionQueue completed_;  // where this session's pending requests report
};

// Starts the machine and opens the device as an application does; fails
// the test when either does not succeed.
DriverSession& opened(DriverSession& session);

// The access strings of a trace, as DriverSession::portStrings gives them.
std::vector<std::string> accessStrings(const std::vector<host::PortAccess>& trace);

// Bytes from a list of values, for request inputs.
inline std::vector<uint8_t> bytes(std::initializer_list<uint8_t> values) { return values; }

// The bytes of a record as they cross the boundary, for request inputs and
// expected replies.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::vector<uint8_t> bytesOf(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// One field of the device context by name, for tables of cases:
// VEK_FDO_FIELD(potPosition[0][1]) reads it as a number in its own range.
struct FdoField {
  const char* name;
  long long (*read)(PFDO_DATA fdo);
};
#define VEK_FDO_FIELD(member) \
  ::vek::test::FdoField { #member, [](PFDO_DATA fdo) -> long long { return fdo->member; } }

// "IOCTL_VEK_GET_VERSION" for a code public.h names, "0x8001a448" for any
// other, for readable test names and messages.
std::string controlCodeName(ULONG code);
// A status as "0xc0000023", as a debugger shows it.
std::string statusText(NTSTATUS status);

}  // namespace vek::test

// Register updates compare and print by their fields, for expectations on
// the write-request ring.
inline bool operator==(const WRITE_REQUEST& a, const WRITE_REQUEST& b) {
  return a.registerOffset == b.registerOffset && a.andMask == b.andMask && a.orMask == b.orMask;
}
std::ostream& operator<<(std::ostream& os, const WRITE_REQUEST& request);
