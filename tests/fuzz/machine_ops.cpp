// Operations decoded from the fuzzer's bytes, run on a started machine:
// control requests (every code the driver knows and random ones, random
// input bytes, output lengths up to 1 KiB, on handles of every access),
// reads of any length, opens and closes, interrupt bursts on every line,
// wheels at later instants, input changes, time advances, sleep and
// resume, stop and restart, the digitizer's recording and its file writes
// with hostile names. After the sequence: every request completed
// exactly once, the device answers GET_VERSION, and stop leaves nothing
// of the driver alive.
#include "tests/fuzz/machine_ops.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "public/public.h"
#include "vek/host/platform.h"
#include "vek/sim/machine.h"
#include "vek/sim/machine_options.h"

namespace vek::fuzz {
namespace {

#define VEK_FUZZ_CODE(code) code,
constexpr uint32_t kCodes[] = {VEK_FOR_EACH_IOCTL(VEK_FUZZ_CODE)};
#undef VEK_FUZZ_CODE
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

constexpr size_t kMaxOps = 512;
constexpr uint64_t kVirtualBudgetNs = 1'500'000'000;  // per input: keeps one run short
constexpr size_t kMaxOutput = 1024;
constexpr int32_t kSuccess = 0;

const char16_t* const kNames[] = {
    u"\\\\.\\Vek0", u"\\??\\Vek0", u"\\DosDevices\\vek0", u"\\Device\\Vek0", u"\\\\.\\Vek1", u"", u"\\\\.\\Vek0\\x",
};

// File names for the digitizer's file writes: plain ones and every kind of
// hostile one (leaving the data directory, other machines, devices,
// streams, reserved names, bad characters, syntax errors).
const char16_t* const kFileNames[] = {
    u"\\??\\C:\\samples.bin",     u"\\??\\C:\\b.bin",          u"\\DosDevices\\D:\\d.bin",
    u"\\??\\C:\\..\\escape.bin", u"\\??\\C:\\a\\..\\..\\x", u"\\??\\UNC\\srv\\share\\x",
    u"\\??\\NUL",                u"\\??\\C:\\CON",            u"\\??\\C:\\com1.txt",
    u"\\??\\C:\\x.bin:stream",  u"\\??\\C:\\x.bin::$DATA",   u"\\??\\C:\\trail.",
    u"\\??\\C:",                 u"\\??\\C:\\",               u"C:\\x.bin",
    u"\\\\?\\C:\\x.bin",      u"\\Device\\HarddiskVolume1\\x", u"\\??\\C:\\a/b",
    u"\\??\\C:\\*",             u"",
};

// The broken rule, then the machine's seeds (every input runs on a machine
// of the default seeds) and how to run the input again.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vek fuzz: %s\n", what.c_str());
  std::fprintf(stderr, "vek fuzz: %s; replay: vek_fuzz_machine FILE (the input that failed: the file run, or the crash file libFuzzer writes)\n",
               sim::seedsText(sim::MachineOptions{}).c_str());
  std::fflush(stderr);
  std::abort();
}

// Bytes of the input, read front to back; zeros once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> out(count, 0);
    for (auto& b : out) b = u8();
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// One data directory per process, removed at exit; the name is never
// freed, so the exit handler can still read it.
const std::string& filesDirectory() {
  static const std::string& dir = *[] {
    char tmpl[] = "/tmp/vek-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) fail("cannot make a data directory");
    auto* d = new std::string(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(filesDirectory(), ec);
    });
    return d;
  }();
  return dir;
}

sim::MachineOptions machineOptions() {
  sim::MachineOptions o;
  o.platform.dataDirectory = filesDirectory();
  return o;
}

// The framework objects a plain start and stop leave: the driver's own.
size_t cleanObjects() {
  static const size_t count = [] {
    sim::Machine m(machineOptions());
    if (m.start() != kSuccess || m.stop() != kSuccess) fail("a plain start and stop failed");
    return m.platform().liveCounts().objects;
  }();
  return count;
}

class Run {
 public:
  Run() : machine_(machineOptions()), platform_(machine_.platform()) {}

  void execute(Reader& in) {
    expectStatus("start", machine_.start(), kSuccess);
    size_t ops = 0;
    while (!in.empty() && ops < kMaxOps) {
      step(in);
      collect();
      ++ops;
    }
    machineTotals().ops += ops;
    finish();
  }

 private:
  void expectStatus(const char* what, int32_t got, int32_t want) {
    if (got != want) fail(std::string(what) + " answered " + hex(got));
  }
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
  }

  host::Handle pickHandle(Reader& in) {
    const uint8_t b = in.u8();
    if (handles_.empty() || b == 0xFF) return b;  // a handle that is not (or no longer) open
    return handles_[b % handles_.size()];
  }

  void note(const host::IoResult& r) {
    ++machineTotals().requests;
    if (!r.pending) return;
    if (!pending_.insert(r.id).second) fail("request id " + std::to_string(r.id) + " handed out twice");
  }

  void collect() {
    for (const host::Completion& c : completed_.take()) {
      if (pending_.erase(c.id) == 0) fail("completion of request " + std::to_string(c.id) + " that was not pending");
      if (c.information > c.output.size() && c.status >= 0) fail("completion with more bytes than returned");
    }
  }

  void ioctl(Reader& in, uint32_t code) {
    const host::Handle h = pickHandle(in);
    const uint8_t lenByte = in.u8();
    const size_t inLength = (lenByte & 0x80) ? (lenByte & 0x7F) * 8u : lenByte;
    const std::vector<uint8_t> input = in.bytes(inLength);
    const size_t outLength = in.u16() % (kMaxOutput + 1);
    note(platform_.deviceIoControl(h, code, input, outLength, completed_.handler()));
  }

  void read(Reader& in) {
    const host::Handle h = pickHandle(in);
    const uint8_t mode = in.u8();
    const size_t length = (mode & 1) ? sizeof(EVENT_RECORD) * (mode >> 1 & 7) : in.u16();
    note(platform_.read(h, length, completed_.handler()));
  }

  void open(Reader& in) {
    const uint8_t b = in.u8();
    const auto access = static_cast<host::Access>(b & 3);
    const char16_t* name = kNames[(b >> 2) % (sizeof(kNames) / sizeof(kNames[0]))];
    const host::OpenResult r = platform_.open(name, access);
    if (r.status >= 0) {
      if (r.handle == 0) fail("open succeeded without a handle");
      handles_.push_back(r.handle);
    } else if (r.handle != 0) {
      fail("failed open gave a handle");
    }
  }

  void close(Reader& in) {
    if (handles_.empty()) return;
    const size_t i = in.u8() % handles_.size();
    expectStatus("close", platform_.close(handles_[i]), kSuccess);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void interrupts(Reader& in) {
    const uint8_t b = in.u8();
    const auto line = static_cast<sim::InterruptLine>(b % 3);
    machine_.raise(line, 1 + (b >> 2 & 15), (b & 0x40) != 0);
  }

  void wheelsLater(Reader& in) {
    const uint8_t b = in.u8();
    const auto line = static_cast<sim::InterruptLine>(b % 3);
    const uint64_t every = 1000ull * (1 + in.u16());  // 1 us .. 65 ms apart
    uint64_t t = platform_.now();
    for (unsigned i = 0; i < 1u + (b >> 2 & 7); ++i) machine_.raiseAt(line, t += every);
  }

  void input(Reader& in) {
    sim::BoardModel& board = machine_.board();
    const uint8_t which = in.u8();
    const uint8_t value = in.u8();
    switch (which % 8) {
      case 0: board.setStatus(value); break;
      case 1: board.setPort2Inputs(value & 0x0F); break;
      case 2: board.setPort0(value); break;
      case 3: board.setReg10(value); break;
      case 4: board.setReg11(value); break;
      case 5: board.setCounter(in.u32()); break;
      case 6: board.setClock(in.u32()); break;
      default: board.setFuses(value); break;
    }
  }

  void advance(Reader& in) {
    const uint8_t mode = in.u8();
    uint64_t ns = 0;
    switch (mode % 4) {
      case 0: ns = in.u16(); break;
      case 1: ns = 1000ull * in.u16(); break;
      case 2: ns = 1'000'000ull * in.u8(); break;
      default: ns = 1'000'000'000ull + 1'000'000ull * in.u8(); break;  // past a supervision tick
    }
    if (platform_.now() + ns > kVirtualBudgetNs) return;
    platform_.advance(ns);
  }

  void power(Reader& in) {
    const uint8_t b = in.u8();
    switch (machine_.state()) {
      case sim::Machine::State::Running:
        if (b & 1) {
          expectStatus("sleep", machine_.sleep(), kSuccess);
        } else if (b & 2) {
          expectStatus("rebalance", machine_.rebalance(), kSuccess);
        } else {
          stop();
        }
        break;
      case sim::Machine::State::Sleeping:
        if (b & 1) {
          expectStatus("resume", machine_.resume(), kSuccess);
        } else {
          stop();
        }
        break;
      case sim::Machine::State::Off: expectStatus("restart", machine_.start(), kSuccess); break;
    }
  }

  // The sequence an application records with: enable, rate register,
  // mode; values from the input, mostly sound ones.
  void sampling(Reader& in) {
    const host::Handle h = pickHandle(in);
    const uint8_t b = in.u8();
    const uint8_t enable = (b & 0x80) ? in.u8() : 1;
    const uint32_t rate = (b & 0x40) ? in.u32() : 150u + (in.u8() % 106u);
    const int32_t mode = (b & 0x20) ? static_cast<int32_t>(in.u32()) : 1 + (b & 3) % 3;
    note(platform_.deviceIoControl(h, IOCTL_VEK_SET_DIG_ENABLE, std::vector<uint8_t>{enable}, 0, completed_.handler()));
    note(platform_.deviceIoControl(h, IOCTL_VEK_SET_DIG_SAMPLE_RATE, bytesOf(rate), 0, completed_.handler()));
    note(platform_.deviceIoControl(h, IOCTL_VEK_SET_DIG_MODE, bytesOf(mode), 0, completed_.handler()));
  }

  // A file write: a name from the list, perhaps with characters from the
  // input after it (or instead of it), a time from the input.
  void fileWrite(Reader& in) {
    const host::Handle h = pickHandle(in);
    const uint8_t b = in.u8();
    DIG_WRITE_FILE_REQUEST request{};
    std::u16string name = kFileNames[b % (sizeof(kFileNames) / sizeof(kFileNames[0]))];
    if (b & 0x80) {
      const size_t extra = in.u8() % 16;
      for (size_t i = 0; i < extra; ++i) name.push_back(static_cast<char16_t>(in.u16()));
    }
    for (size_t i = 0; i < name.size() && i < VEK_DIG_FILE_NAME_CHARS; ++i) request.fileName[i] = name[i];
    const uint8_t t = in.u8();
    request.requestedTimeMs = (t & 1) ? VEK_DIG_WRITE_ALL_MS : in.u16();
    const size_t outLength = (t & 0x80) ? in.u8() % 9 : sizeof(uint32_t);
    note(platform_.deviceIoControl(h, IOCTL_VEK_DIG_WRITE_TO_FILE, bytesOf(request), outLength, completed_.handler()));
  }

  template <class T>
  static std::vector<uint8_t> bytesOf(const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
  }

  void stop() {
    expectStatus("stop", machine_.stop(), kSuccess);
    collect();
    expectNothingAlive("stop");
  }

  void step(Reader& in) {
    const uint8_t op = in.u8();
    switch (op % 18) {
      case 0:
      case 1:
      case 2:
      case 3: ioctl(in, kCodes[in.u8() % kCodeCount]); break;
      case 4: ioctl(in, in.u32()); break;
      case 5:
      case 6: read(in); break;
      case 7: open(in); break;
      case 8: close(in); break;
      case 9: interrupts(in); break;
      case 10: wheelsLater(in); break;
      case 11: input(in); break;
      case 12:
      case 13: advance(in); break;
      case 14: power(in); break;
      case 15: sampling(in); break;
      case 16: fileWrite(in); break;
      default: {
        // A control request with a well-formed small input: the flag and
        // value requests take a byte or a ULONG.
        const uint32_t code = kCodes[in.u8() % kCodeCount];
        const std::vector<uint8_t> input = in.bytes(in.u8() % 9);
        note(platform_.deviceIoControl(pickHandle(in), code, input, 64, completed_.handler()));
        break;
      }
    }
  }

  // Nothing of the driver survives its device: no framework object but the
  // driver itself and what it parents, no system thread, no kernel handle,
  // no open host file.
  void expectNothingAlive(const char* after) {
    const host::Platform::LiveCounts c = platform_.liveCounts();
    if (c.systemThreads != 0 || c.kernelHandles != 0 || c.hostFiles != 0) {
      fail(std::string("after ") + after + ": " + std::to_string(c.systemThreads) + " system threads, " +
           std::to_string(c.kernelHandles) + " kernel handles, " + std::to_string(c.hostFiles) +
           " host files still alive");
    }
    if (c.objects != cleanObjects()) {
      std::string names;
      for (const std::string& o : platform_.liveObjects()) names += "\n  " + o;
      fail(std::string("after ") + after + ": " + std::to_string(c.objects) + " framework objects alive, " +
           std::to_string(cleanObjects()) + " after a plain start and stop:" + names);
    }
  }

  void finish() {
    if (machine_.state() == sim::Machine::State::Sleeping) expectStatus("resume", machine_.resume(), kSuccess);
    if (machine_.state() == sim::Machine::State::Off) expectStatus("restart", machine_.start(), kSuccess);
    for (host::Handle h : handles_) expectStatus("close", platform_.close(h), kSuccess);
    handles_.clear();
    // Requests the driver keeps (a read parked in its queue) end at close;
    // what it completes later from a DPC or a timer comes within a tick.
    platform_.advance(2'000'000);
    collect();
    if (!pending_.empty()) fail(std::to_string(pending_.size()) + " requests never completed after every close");

    const host::OpenResult o = platform_.open(u"\\\\.\\Vek0", host::Access::ReadWrite);
    expectStatus("open after the sequence", o.status, kSuccess);
    const host::IoResult v = platform_.deviceIoControl(o.handle, IOCTL_VEK_GET_VERSION, {}, sizeof(VERSION_INFO));
    if (v.pending) fail("GET_VERSION pending");
    expectStatus("GET_VERSION", v.completion.status, kSuccess);
    if (v.completion.information != sizeof(VERSION_INFO)) fail("GET_VERSION returned a short record");
    expectStatus("close", platform_.close(o.handle), kSuccess);
    collect();
    machineTotals().virtualNs += platform_.now();
    stop();
    // Nothing escaped the data directory, and the files written stay no
    // longer than their run.
    std::error_code ec;
    const std::filesystem::path outside = std::filesystem::path(filesDirectory()).parent_path();
    if (std::filesystem::exists(outside / "escape.bin", ec) || std::filesystem::exists(outside / "x", ec)) {
      fail("a file write landed outside the data directory");
    }
    for (const auto& e : std::filesystem::directory_iterator(filesDirectory(), ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }

  sim::Machine machine_;
  host::Platform& platform_;
  std::vector<host::Handle> handles_;
  std::set<host::RequestId> pending_;
  host::CompletionQueue completed_;  // where the pending requests report
};

}  // namespace

MachineTotals& machineTotals() {
  static MachineTotals totals;
  return totals;
}

void runMachine(const uint8_t* data, size_t size) {
  Reader in(data, size);
  try {
    Run run;
    run.execute(in);
  } catch (const host::VerifierViolation& v) {
    fail(std::string("verifier: ") + v.what());
  } catch (const std::exception& e) {
    fail(std::string("exception: ") + e.what());
  }
  ++machineTotals().runs;
}

}  // namespace vek::fuzz
