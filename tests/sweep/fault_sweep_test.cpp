// Every fault on every path: for each script below, a clean run counts the
// calls of every faultable framework and kernel function; then each of
// those calls is failed alone, once with each status the real call
// returns, on a fresh machine. Every run must end without a verifier
// report, with every request completed exactly once, with the injected
// status passed up where the request or the start it hit reports one,
// with nothing of the driver left alive after stop, and with a device that
// the next start brings up and that answers GET_VERSION.
//
// The table (function, occurrence, status, path, result) goes to standard
// output; VEK_SWEEP_TABLE=FILE also writes it to FILE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "public/public.h"
#include "tests/support/temp_dir.h"
#include "vek/console/names.h"
#include "vek/host/platform.h"
#include "vek/sim/machine.h"

namespace vek::test {
namespace {

constexpr int32_t kSuccess = 0;

#define VEK_SWEEP_CODE(code) code,
constexpr uint32_t kCodes[] = {VEK_FOR_EACH_IOCTL(VEK_SWEEP_CODE)};
#undef VEK_SWEEP_CODE

std::string statusText(int32_t s) {
  if (const char* n = console::statusName(s)) return n;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<uint32_t>(s));
  return buf;
}

std::string codeText(uint32_t code) {
  if (const char* n = console::controlCodeName(code)) return n;
  return statusText(static_cast<int32_t>(code));
}

// One script's run: the machine, its open handle, what each step answered
// and the requests still pending.
class Script {
 public:
  explicit Script(const std::string& filesDirectory) : machine_(options(filesDirectory)) {}

  sim::Machine& machine() { return machine_; }
  host::Platform& platform() { return machine_.platform(); }

  // Steps answer with a status; a failed PnP step ends the script there.
  bool start() { return pnp("start", machine_.start()); }
  bool stop() { return pnp("stop", machine_.stop()); }
  bool sleep() { return pnp("sleep", machine_.sleep()); }
  bool resume() { return pnp("resume", machine_.resume()); }
  bool rebalance() { return pnp("rebalance", machine_.rebalance()); }

  void open() {
    const host::OpenResult r = platform().open(u"\\\\.\\Vek0", host::Access::ReadWrite);
    answer("open", r.status);
    if (r.status >= 0) handle_ = r.handle;
  }
  void close() {
    if (handle_ == 0) return;
    answer("close", platform().close(handle_));
    handle_ = 0;
    collect();
  }
  void ioctl(uint32_t code, std::vector<uint8_t> input, size_t outputLength) {
    note("ioctl " + codeText(code),
         platform().deviceIoControl(handle_, code, input, outputLength, completed_.handler()));
  }
  void read(size_t length = sizeof(EVENT_RECORD)) {
    note("read", platform().read(handle_, length, completed_.handler()));
  }
  // Reads until one parks (it ends at close): every record waiting is
  // taken, so a run's total says whether a record went missing.
  void drain() {
    for (int i = 0; i < 64 && pending_.empty(); ++i) read();
    drained_ = true;
  }
  // The recording sequence an application uses: enable, rate register 209,
  // running; then a tick so that the mode is in force.
  void startSampling() {
    ioctl(IOCTL_VEK_SET_DIG_ENABLE, {1}, 0);
    ioctl(IOCTL_VEK_SET_DIG_SAMPLE_RATE, {209, 0, 0, 0}, 0);
    ioctl(IOCTL_VEK_SET_DIG_MODE, {VEK_DIG_MODE_RUNNING, 0, 0, 0}, 0);
    advanceMs(1);
  }
  void stopSampling() {
    ioctl(IOCTL_VEK_SET_DIG_MODE, {VEK_DIG_MODE_STOPPED, 0, 0, 0}, 0);
    advanceMs(10);
  }
  // Everything held, to \??\C:\sweep.bin; the answer and the byte count
  // it reports are kept with the index of the answer.
  void writeFile() {
    DIG_WRITE_FILE_REQUEST request{};
    const std::u16string name = u"\\??\\C:\\sweep.bin";
    for (size_t i = 0; i < name.size(); ++i) request.fileName[i] = name[i];
    request.requestedTimeMs = VEK_DIG_WRITE_ALL_MS;
    const auto* p = reinterpret_cast<const uint8_t*>(&request);
    const host::IoResult r = platform().deviceIoControl(handle_, IOCTL_VEK_DIG_WRITE_TO_FILE,
                                                        std::vector<uint8_t>(p, p + sizeof request), sizeof(uint32_t),
                                                        completed_.handler());
    uint32_t count = 0;
    if (!r.pending && r.completion.status >= 0 && r.completion.output.size() >= sizeof count) {
      std::memcpy(&count, r.completion.output.data(), sizeof count);
    }
    writes_.push_back(Write{answers_.size(), r.pending ? 0 : r.completion.status, count});
    note("write file", r);
  }
  struct Write {
    size_t answerIndex;
    int32_t status;
    uint32_t count;
  };
  const std::vector<Write>& writes() const { return writes_; }
  uint64_t delivered() const { return delivered_; }
  bool drained() const { return drained_; }
  void advanceMs(uint64_t ms) {
    platform().advance(ms * 1'000'000);
    collect();
  }

  // What each step answered, in order ("start" -> status, ...).
  const std::vector<std::pair<std::string, int32_t>>& answers() const { return answers_; }
  const std::set<host::RequestId>& pending() const { return pending_; }
  std::vector<std::string>& problems() { return problems_; }

  // After the script: the handle closed, the device stopped.
  void windDown() {
    if (machine_.state() == sim::Machine::State::Off) {
      collect();
      return;
    }
    if (handle_ != 0) close();
    advanceMs(2);
    if (!pending_.empty()) problems_.push_back(std::to_string(pending_.size()) + " requests never completed");
    if (machine_.state() == sim::Machine::State::Sleeping) pnp("resume", machine_.resume());
    if (machine_.state() != sim::Machine::State::Off) pnp("stop", machine_.stop());
    collect();
  }

  void collect() {
    for (const host::Completion& c : completed_.take()) {
      auto it = pendingNames_.find(c.id);
      if (pending_.erase(c.id) == 0 || it == pendingNames_.end()) {
        problems_.push_back("completion of request " + std::to_string(c.id) + " that was not pending");
        continue;
      }
      answer(it->second + " (completed later)", c.status);
      countRecord(it->second, c.status, c.information);
      pendingNames_.erase(it);
    }
  }

 private:
  static sim::MachineOptions options(const std::string& dir) {
    sim::MachineOptions o;
    o.platform.dataDirectory = dir;
    return o;
  }
  bool pnp(const char* step, int32_t status) {
    answer(step, status);
    collect();
    return status >= 0;
  }
  void answer(std::string step, int32_t status) { answers_.emplace_back(std::move(step), status); }
  void note(std::string step, const host::IoResult& r) {
    if (r.pending) {
      if (!pending_.insert(r.id).second) problems_.push_back("request id handed out twice");
      pendingNames_[r.id] = step;
    } else {
      countRecord(step, r.completion.status, r.completion.information);
      answer(std::move(step), r.completion.status);
    }
    collect();
  }
  void countRecord(const std::string& step, int32_t status, uint64_t information) {
    if (step == "read" && status >= 0 && information == sizeof(EVENT_RECORD)) ++delivered_;
  }

  sim::Machine machine_;
  host::Handle handle_ = 0;
  std::vector<std::pair<std::string, int32_t>> answers_;
  std::set<host::RequestId> pending_;
  host::CompletionQueue completed_;  // where the pending requests report
  std::map<host::RequestId, std::string> pendingNames_;
  std::vector<std::string> problems_;
  uint64_t delivered_ = 0;
  bool drained_ = false;
  std::vector<Write> writes_;
};

struct ScriptCase {
  const char* name;
  std::function<void(Script&)> body;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// A byte or a ULONG of zeros suits the flag and value requests; the
// records the others take are refused or taken as zeros.
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

const ScriptCase kScripts[] = {
    {"start_stop", [](Script& s) { s.start() && s.stop(); }},
    {"open_read_close",
     [](Script& s) {
       if (!s.start()) return;
       s.open();
       s.advanceMs(2);
       s.read();
       s.read();  // parked until a record comes or the handle closes
       s.machine().board().setStatus(0x50);
       s.advanceMs(3);
       s.read(3 * sizeof(EVENT_RECORD));
       s.drain();
       s.close();
       s.stop();
     }},
    {"every_control_code",
     [](Script& s) {
       if (!s.start()) return;
       s.open();
       for (uint32_t code : kCodes) s.ioctl(code, zeros(8), 64);
       s.ioctl(0x80016FFCu, zeros(4), 16);  // a code of the device type the driver does not know
       s.advanceMs(2);
       s.close();
       s.stop();
     }},
    {"sleep_resume",
     [](Script& s) {
       if (!s.start()) return;
       s.open();
       s.advanceMs(2);
       s.read();
       s.read();  // parked across the sleep
       if (!s.sleep()) return;
       if (!s.resume()) return;
       s.machine().board().setStatus(0x50);
       s.advanceMs(3);
       s.drain();
       s.close();
       s.stop();
     }},
    {"digitizer_file_writes",
     [](Script& s) {
       if (!s.start()) return;
       s.open();
       s.startSampling();
       s.advanceMs(20);
       s.stopSampling();
       s.writeFile();
       s.startSampling();
       // Past the idle thread's step, which ends on a 15.625 ms tick.
       s.advanceMs(25);
       s.stopSampling();
       s.writeFile();  // appends: the writer finds the end of the file first
       s.close();
       s.stop();
     }},
    {"stop_restart_rebalance",
     [](Script& s) {
       if (!s.start() || !s.stop() || !s.start()) return;
       s.open();
       s.ioctl(IOCTL_VEK_GET_VERSION, {}, sizeof(VERSION_INFO));
       s.close();
       if (!s.rebalance() || !s.start()) return;
       s.advanceMs(1100);  // a supervision tick after the new start
       s.stop();
     }},
};

// Inside the process's own temporary folder, so that it goes when the sweep
// ends: a machine running CI all day would otherwise keep one per run.
std::string filesDirectory() {
  static const std::string dir = [] {
    const auto d = std::filesystem::path(vek::test::processTempDir()) / "vek-sweep";
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// Steps that answer a failure of their own instead of the failed call's:
// GET_WD_COUNTS completes a failed output fetch with STATUS_UNSUCCESSFUL
// (and its record size, though no data reaches the caller).
bool documentedAnswer(const std::string& step, int32_t status) {
  return step == "ioctl IOCTL_VEK_GET_WD_COUNTS" && status == static_cast<int32_t>(0xC0000001);
}

struct Row {
  std::string function;
  uint64_t occurrence;
  std::string status;
  std::string path;    // the step whose answer changed, or "-"
  std::string result;  // "ok ..." or what broke
  bool ok;
};

// The framework objects a plain start and stop leave: the driver's own.
size_t cleanObjects() {
  static const size_t count = [] {
    sim::Machine m([] {
      sim::MachineOptions o;
      o.platform.dataDirectory = filesDirectory();
      return o;
    }());
    m.start();
    m.stop();
    return m.platform().liveCounts().objects;
  }();
  return count;
}

// The run with one fault armed; the row says what changed and what broke.
struct CleanRun {
  std::vector<std::pair<std::string, int32_t>> answers;
  std::vector<Script::Write> writes;
  uint64_t delivered = 0;
  bool drained = false;
};

Row runOne(const ScriptCase& sc, const CleanRun& cleanRun, const std::string& function, uint64_t occurrence,
           int32_t status) {
  const auto& clean = cleanRun.answers;
  Row row{function, occurrence, statusText(status), "-", "", true};
  auto broke = [&](const std::string& what) {
    row.ok = false;
    if (!row.result.empty()) row.result += "; ";
    row.result += what;
  };
  try {
    Script s(filesDirectory());
    s.platform().injectFault(function, static_cast<unsigned>(occurrence), status);
    sc.body(s);
    s.windDown();

    // The first answer that differs from the clean run is the path the
    // fault took; the status it shows must be the injected one, or the
    // step must have absorbed it.
    const auto& got = s.answers();
    bool passedUp = false;
    for (size_t i = 0; i < got.size(); ++i) {
      const bool same = i < clean.size() && clean[i] == got[i];
      if (same) continue;
      row.path = got[i].first + " -> " + statusText(got[i].second);
      passedUp = got[i].second == status || documentedAnswer(got[i].first, got[i].second);
      if (!passedUp && got[i].second < 0) broke("answered " + statusText(got[i].second) + ", not the injected status");
      break;
    }
    if (row.path == "-" && got.size() < clean.size()) row.path = "script ended early";
    size_t firstDifference = 0;
    while (firstDifference < got.size() && firstDifference < clean.size() && got[firstDifference] == clean[firstDifference]) {
      ++firstDifference;
    }
    // A write that everything before it went as in the clean run reports
    // success only with every sample the clean write wrote.
    for (size_t w = 0; w < s.writes().size() && w < cleanRun.writes.size(); ++w) {
      const Script::Write& fw = s.writes()[w];
      if (fw.answerIndex > firstDifference || fw.status < 0) continue;
      if (fw.count != cleanRun.writes[w].count) {
        broke("write " + std::to_string(w + 1) + " answered success with " + std::to_string(fw.count) +
              " bytes, the clean run's " + std::to_string(cleanRun.writes[w].count));
      }
    }
    for (const std::string& p : s.problems()) broke(p);
    // A run that got as far as the clean one's drain has every record the
    // clean run read: a failed request may not take one with it.
    if (cleanRun.drained && s.drained() && s.delivered() != cleanRun.delivered) {
      broke(std::to_string(s.delivered()) + " records read, " + std::to_string(cleanRun.delivered) +
            " in the clean run");
    }
    if (!s.platform().armedFaults().empty()) broke("the fault was never reached");

    // A failed ZwClose leaves its handle open: nothing the driver can do
    // closes it, so only the other functions' rows count handles.
    const host::Platform::LiveCounts after = s.platform().liveCounts();
    const size_t keptHandles = function == "ZwClose" ? 1 : 0;
    if (after.systemThreads || after.kernelHandles > keptHandles || after.hostFiles > keptHandles) {
      broke("left " + std::to_string(after.systemThreads) + " threads, " + std::to_string(after.kernelHandles) +
            " kernel handles, " + std::to_string(after.hostFiles) + " files");
    }

    // The next start brings the device up.
    if (s.machine().start() != kSuccess) {
      broke("the next start failed");
    } else {
      const host::OpenResult o = s.platform().open(u"\\\\.\\Vek0", host::Access::ReadWrite);
      if (o.status != kSuccess) {
        broke("open after the next start answered " + statusText(o.status));
      } else {
        const host::IoResult v = s.platform().deviceIoControl(o.handle, IOCTL_VEK_GET_VERSION, {}, 16);
        if (v.pending || v.completion.status != kSuccess) broke("GET_VERSION after the next start failed");
        s.platform().close(o.handle);
      }
      s.platform().advance(2'000'000);
      s.machine().stop();
      const host::Platform::LiveCounts end = s.platform().liveCounts();
      if (end.objects != cleanObjects()) {
        std::string names;
        for (const std::string& n : s.platform().liveObjects()) names += " " + n;
        broke(std::to_string(end.objects) + " framework objects alive after the last stop:" + names);
      }
      if (end.systemThreads || end.kernelHandles > keptHandles || end.hostFiles > keptHandles) {
        broke("left threads, handles or files after the last stop");
      }
    }
    if (row.ok) row.result = row.path == "-" ? "ok, absorbed" : (passedUp ? "ok, passed up" : "ok, handled");
  } catch (const host::VerifierViolation& v) {
    broke(std::string("verifier: ") + v.what());
  }
  return row;
}

class FaultSweep : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(FaultSweep, EveryCallOfEveryFaultableFunctionFailsCleanly) {
  const ScriptCase& sc = GetParam();

  // The clean run: what each step answers, and how often each function is called.
  CleanRun clean;
  std::map<std::string, uint64_t> calls;
  {
    Script s(filesDirectory());
    sc.body(s);
    s.windDown();
    clean.answers = s.answers();
    clean.delivered = s.delivered();
    clean.drained = s.drained();
    clean.writes = s.writes();
    for (const Script::Write& w : clean.writes) {
      EXPECT_GT(w.count, 0u) << "a clean write wrote nothing";
    }
    if (clean.drained) {
      EXPECT_GT(clean.delivered, 0u) << "the clean run read no record";
    }
    ASSERT_TRUE(s.problems().empty()) << s.problems().front();
    for (const std::string& f : host::Platform::faultableFunctions()) calls[f] = s.platform().callCount(f);
  }

  std::vector<Row> rows;
  for (const auto& [function, count] : calls) {
    for (uint64_t k = 1; k <= count; ++k) {
      for (const host::Platform::FaultStatus& st : host::Platform::faultStatuses(function)) {
        rows.push_back(runOne(sc, clean, function, k, st.status));
      }
    }
  }

  std::ostringstream table;
  table << "fault sweep: " << sc.name << "\n";
  table << "function | occurrence | status | path | result\n";
  size_t bad = 0;
  for (const Row& r : rows) {
    table << r.function << " | " << r.occurrence << " | " << r.status << " | " << r.path << " | " << r.result << "\n";
    if (!r.ok) {
      ++bad;
      ADD_FAILURE() << r.function << " call " << r.occurrence << " failing with " << r.status << ": " << r.result;
    }
  }
  table << rows.size() << " runs, " << bad << " broke\n";
  std::fputs(table.str().c_str(), stdout);
  if (const char* file = std::getenv("VEK_SWEEP_TABLE")) {
    std::ofstream(file, std::ios::app) << table.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, FaultSweep, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
