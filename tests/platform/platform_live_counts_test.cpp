// The leak queries the fuzzer and the fault sweep rely on: what is alive
// (framework objects, kernel handles, host files) and how often each
// faultable function was called, failed calls included.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "tests/support/temp_dir.h"

namespace {

using harness::Driver;

TEST(Platform, LiveCountsFollowAFileAndTheDeviceAndCallCountsIncludeFailedCalls) {
  Driver d;
  vek::host::PlatformOptions o;
  o.dataDirectory = (std::filesystem::path(vek::test::processTempDir()) / "vek-live-counts").string();
  d.makePlatform(o);
  vek::host::Platform& p = d.platform();
  EXPECT_EQ(p.liveCounts().objects, 0u);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  const size_t started = p.liveCounts().objects;
  EXPECT_GT(started, 1u);
  EXPECT_EQ(p.liveObjects().size(), started);
  EXPECT_EQ(p.liveObjects().front().rfind("WDFDRIVER #1", 0), 0u) << p.liveObjects().front();

  p.injectFault("ZwCreateFile", 2, STATUS_DISK_FULL);
  d.inRequest([&] {
    DECLARE_CONST_UNICODE_STRING(name, u"\\??\\C:\\live.bin");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(&name), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io;
    ASSERT_EQ(ZwCreateFile(&h, FILE_WRITE_DATA, &oa, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(p.liveCounts().kernelHandles, 1u);
    EXPECT_EQ(p.liveCounts().hostFiles, 1u);
    HANDLE second = nullptr;
    EXPECT_EQ(ZwCreateFile(&second, FILE_WRITE_DATA, &oa, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
              STATUS_DISK_FULL);
    EXPECT_EQ(p.liveCounts().hostFiles, 1u);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(p.liveCounts().kernelHandles, 0u);
    EXPECT_EQ(p.liveCounts().hostFiles, 0u);
  });
  EXPECT_EQ(p.callCount("ZwCreateFile"), 2u);
  EXPECT_EQ(p.callCount("ZwClose"), 1u);
  EXPECT_THROW(p.callCount("KeStallExecutionProcessor"), std::invalid_argument);

  ASSERT_EQ(p.stop(), STATUS_SUCCESS);
  EXPECT_LT(p.liveCounts().objects, started);
  EXPECT_EQ(p.liveCounts().systemThreads, 0u);
  std::filesystem::remove_all(o.dataDirectory);
}

}  // namespace

namespace {

// The sanitizers hold freed memory back (a quarantine of hundreds of MiB)
// and add their own: there the resident size says nothing about leaks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A server opens and closes the device for months: what the verifier keeps
// of deleted file objects (to report a later use) is a bounded ring of
// recent deletions, so neither the count nor the memory grows with the
// number of opens. Before, each cycle kept about 170 bytes for good.
TEST(Platform, OpenAndCloseForEverKeepsABoundedMemoryOfDeletedObjects) {
  Driver d;
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  vek::host::Platform& p = d.platform();
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      vek::host::Handle h = d.openOk();
      ASSERT_EQ(p.close(h), STATUS_SUCCESS);
      d.calls.clear();  // the harness's own record of the callbacks
    }
  };
  // Past the ring's capacity (an open and a close delete a file object and
  // its create request), then as many again.
  cycles(40'000);
  const size_t kept = p.liveCounts().deletedKept;
  const size_t before = residentBytes();
  cycles(80'000);
  EXPECT_LE(p.liveCounts().deletedKept, kept) << "deleted objects are remembered without bound";
  EXPECT_LE(p.liveCounts().deletedKept, size_t(1) << 16);
  // 80,000 cycles kept 13 MB before; the ring's steady state is flat.
  if (!kSanitized) {
    EXPECT_LT(residentBytes() - std::min(residentBytes(), before), size_t(6) << 20);
  }
}

// A file object used after its close is still recognised as deleted while
// it is among the recent deletions.
TEST(Platform, AFileObjectUsedAfterItsCloseIsReported) {
  Driver d;
  WDFFILEOBJECT closed = nullptr;
  d.onClose = [&](WDFFILEOBJECT f) { closed = f; };
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  ASSERT_EQ(d.platform().close(d.openOk()), STATUS_SUCCESS);
  ASSERT_NE(closed, nullptr);
  d.inRequest([&] {
    EXPECT_THROW(WdfFileObjectGetDevice(closed), vek::host::VerifierViolation);
  });
}

}  // namespace
