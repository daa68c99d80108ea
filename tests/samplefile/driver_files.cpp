#include "tests/samplefile/driver_files.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/driver_session.h"

namespace vek::test {

namespace {

constexpr ULONG kAll = VEK_DIG_WRITE_ALL_MS;

// Fails the scenario (and so the test or the example writer) loudly.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("driver scenario: " + what);
}

template <class T>
std::span<const uint8_t> asBytes(const T& value) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof(T));
}

class Recorder {
 public:
  explicit Recorder(DriverFile& file) : file_(file) {
    require(session_.start() == STATUS_SUCCESS, "start");
    open();
  }

  void open() { require(session_.open() == STATUS_SUCCESS, "open"); }
  void close() { require(session_.close() == STATUS_SUCCESS, "close"); }

  // Enable, rate, mode: the order the driver takes them in.
  void sample(ULONG rateReg) {
    const uint8_t on = 1;
    const LONG running = VEK_DIG_MODE_RUNNING;
    control(IOCTL_VEK_SET_DIG_ENABLE, asBytes(on));
    control(IOCTL_VEK_SET_DIG_SAMPLE_RATE, asBytes(rateReg));
    control(IOCTL_VEK_SET_DIG_MODE, asBytes(running));
    session_.advanceMs(1);
  }
  void stop() {
    const LONG stopped = VEK_DIG_MODE_STOPPED;
    control(IOCTL_VEK_SET_DIG_MODE, asBytes(stopped));
    session_.advanceMs(10);  // a tick stops the board; the thread's last pass ends
  }
  void advanceMs(uint64_t ms) { session_.advanceMs(ms); }
  void boardClock(uint32_t value) { session_.board().setClock(value); }
  void resetBoardClock() { control(IOCTL_VEK_RESET_WD_COUNTS, {}); }

  // Puts the empty ring at `position`, as if that many samples had passed
  // through it: only while nothing samples.
  void ringAt(ULONG position) {
    session_.fdo()->digitizer.readIndex = position;
    session_.fdo()->digitizer.writeIndex = position;
  }

  // Writes everything held. The blocks the file must gain follow from where
  // the ring's oldest sample was and how far the write moved it (samples
  // may still arrive while the request runs): at most 16,384 samples each,
  // never across the ring's end.
  void write() {
    const DIGITIZER_DATA& d = session_.fdo()->digitizer;
    const ULONG before = d.readIndex & (VEK_DIG_RING_SLOTS - 1);
    const uint8_t rateReg = d.rateReg;
    DIG_WRITE_FILE_REQUEST request{};
    const std::u16string name = u"\\??\\C:\\" + std::u16string(file_.name.begin(), file_.name.end());
    std::copy(name.begin(), name.end(), request.fileName);
    request.requestedTimeMs = kAll;
    const Reply reply = session_.ioctl(IOCTL_VEK_DIG_WRITE_TO_FILE, asBytes(request), sizeof(ULONG));
    require(reply.status == STATUS_SUCCESS, "write to file: " + statusText(reply.status));
    file_.bytesReported += reply.as<ULONG>();

    ULONG at = before;
    ULONG left = ((d.readIndex & (VEK_DIG_RING_SLOTS - 1)) - before) & (VEK_DIG_RING_SLOTS - 1);
    require(left > 0, "nothing written");
    while (left > 0) {
      const ULONG chunk = std::min<ULONG>({16384, VEK_DIG_RING_SLOTS - at, left});
      file_.blocks.push_back({chunk, rateReg});
      at = (at + chunk) & (VEK_DIG_RING_SLOTS - 1);
      left -= chunk;
    }
  }

  // The driver printed a line holding `text` since the last call.
  void expectLogged(const std::string& text) {
    const std::vector<std::string> log = session_.log();
    require(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }),
            "the driver did not print \"" + text + "\"" + [&] {
              std::string all;
              for (const auto& l : log) all += "\n  " + l;
              return all;
            }());
  }

  std::string hostPath() const { return session_.filesDirectory() + "/C/" + file_.name; }

  // Someone removes the file between two requests: what it held is gone.
  void deleteFile() {
    require(std::filesystem::remove(hostPath()), "delete " + hostPath());
    file_.blocks.clear();
    file_.bytesReported = 0;
  }

 private:
  void control(ULONG code, std::span<const uint8_t> input) {
    const Reply reply = session_.ioctl(code, input);
    require(reply.status == STATUS_SUCCESS, controlCodeName(code) + ": " + statusText(reply.status));
  }

  DriverSession session_;
  DriverFile& file_;
};

struct Scenario {
  const char* name;
  std::function<void(Recorder&, DriverFile&)> run;
};

const Scenario kScenarios[] = {
    {"one_block", [](Recorder& r, DriverFile&) {
       r.sample(209);
       r.advanceMs(1000);
       r.stop();
       r.write();
     }},
    {"blocks_at_the_cap", [](Recorder& r, DriverFile&) {
       r.sample(5);  // 69,746 Hz: some 35,000 samples in half a second
       r.advanceMs(500);
       r.stop();
       r.write();
     }},
    {"ring_wrap", [](Recorder& r, DriverFile&) {
       r.ringAt(1040000);
       r.sample(5);
       r.advanceMs(300);  // some 20,900 samples, across the ring's end
       r.stop();
       r.write();
     }},
    {"linked_requests", [](Recorder& r, DriverFile&) {
       r.sample(209);
       r.advanceMs(400);
       r.write();  // while sampling: the next samples are harvested a few ms on
       r.advanceMs(400);
       r.stop();
       r.write();
     }},
    {"linked_across_a_pause", [](Recorder& r, DriverFile&) {
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
       r.advanceMs(200);  // the next block starts well after this one ends
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
     }},
    {"appended_requests", [](Recorder& r, DriverFile& f) {
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
       r.close();  // a new open forgets the linking: the file is appended to
       r.advanceMs(100);
       r.open();
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
       f.gaps = 1;
     }},
    {"written_again_after_deletion", [](Recorder& r, DriverFile&) {
       r.sample(209);
       r.advanceMs(300);
       r.write();
       r.deleteFile();  // the next request creates the file anew, unlinked
       r.advanceMs(300);
       r.stop();
       r.write();
     }},
    {"overlap_correction", [](Recorder& r, DriverFile& f) {
       r.sample(5);
       r.advanceMs(100);
       r.write();
       r.advanceMs(1);  // samples stamped with the tick the last ones had
       r.stop();
       r.write();
       r.expectLogged("Truncation overlap corrected");
       // The idle thread sees the mode when its 5 ms step ends, on the
       // 15.625 ms clock tick: its first burst finds up to a tick of
       // samples in the FIFO, all stamped with one poll's clock, and at this
       // rate the first block's span falls short of its samples.
       f.shortSpans = 1;
     }},
    {"board_clock_wrap", [](Recorder& r, DriverFile&) {
       r.boardClock(0xFFFFFFFFu - 50 * 150);  // the 32-bit board clock wraps 150 ms on
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
     }},
    {"clock_reset_inside_a_block", [](Recorder& r, DriverFile& f) {
       r.sample(209);
       r.advanceMs(50);
       r.resetBoardClock();  // as a train start does: stamps restart near 0
       r.advanceMs(300);
       r.stop();
       r.write();
       f.shortSpans = 1;
     }},
    {"rate_change", [](Recorder& r, DriverFile&) {
       r.sample(209);
       r.advanceMs(300);
       r.stop();
       r.write();
       r.sample(20);  // 24,625 Hz
       r.advanceMs(300);
       r.stop();
       r.write();
     }},
};

}  // namespace

std::vector<DriverFile> writeDriverFiles(const std::string& directory) {
  std::vector<DriverFile> files;
  std::filesystem::create_directories(directory);
  for (const Scenario& s : kScenarios) {
    DriverFile f;
    f.name = std::string(s.name) + ".vks";
    {
      Recorder recorder(f);
      s.run(recorder, f);
      f.path = (std::filesystem::path(directory) / f.name).string();
      std::filesystem::copy_file(recorder.hostPath(), f.path, std::filesystem::copy_options::overwrite_existing);
    }
    files.push_back(f);
  }
  return files;
}

}  // namespace vek::test
