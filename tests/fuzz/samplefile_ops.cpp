// Any bytes as a sample file: the streaming reader, the scan behind `info`
// and `verify`, and the commands themselves either read the file or say
// clearly what is wrong with it; nothing throws, and verify's verdict is
// the scan's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fuzz/machine_ops.h"
#include "vek/samplefile/commands.h"
#include "vek/samplefile/reader.h"
#include "vek/samplefile/scan.h"

namespace vek::fuzz {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vek fuzz samplefile: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// One scratch file per process, removed at exit; the name is never freed,
// so the exit handler can still read it.
const std::string& scratchFile() {
  static const std::string& path = *[] {
    char tmpl[] = "/tmp/vek-fuzz-samples-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) fail("cannot make a scratch file");
    ::close(fd);
    auto* p = new std::string(tmpl);
    std::atexit([] { std::remove(scratchFile().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

void runSampleFile(const uint8_t* data, size_t size) {
  const std::string& path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write the scratch file");
  }
  try {
    samplefile::Reader reader(path);
    samplefile::Entry entry;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    while (reader.next(entry, true)) {
      if (entry.index != entries) fail("entries out of order");
      if (entry.samples.size() != entry.samplesPresent()) fail("samples handed out differ from those present");
      bytes += entry.headerBytes + entry.bodyBytes;
      ++entries;
    }
    if (bytes > size) fail("entries cover more bytes than the file has");

    const samplefile::Summary summary = samplefile::scan(path);
    if (summary.fileSize != size) fail("scan saw another size");

    std::ostringstream out;
    std::ostringstream err;
    const int verify = samplefile::runVerify(path, out, err);
    if ((verify == 0) != summary.sound()) fail("verify's verdict is not the scan's");
    if (verify != 0 && out.str().empty() && err.str().empty()) fail("verify failed without a word");
    for (bool json : {false, true}) {
      std::ostringstream infoOut;
      std::ostringstream infoErr;
      const int info = samplefile::runInfo(path, samplefile::InfoOptions{json, true}, infoOut, infoErr);
      if (info != 0 && infoErr.str().empty()) fail("info failed without a word");
      if (info == 0 && infoOut.str().empty()) fail("info answered nothing");
    }
  } catch (const samplefile::FileError& e) {
    fail(std::string("a regular file refused: ") + e.what());
  } catch (const std::exception& e) {
    fail(std::string("exception: ") + e.what());
  }
}

}  // namespace vek::fuzz
