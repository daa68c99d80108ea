// The leak queries the fuzzer and the fault sweep rely on: what is alive
// (framework objects, kernel handles, host files) and how often each
// faultable function was called, failed calls included.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace {

using harness::Driver;

// Takes one driver through start, a successful open, a second open that fails by injection, close
// and stop, and reads the counts after each step. The count taken after start is the baseline that
// stop is later measured against.
TEST(Platform, LiveCountsFollowAFileAndTheDeviceAndCallCountsIncludeFailedCalls) {
  Driver d;
  vek::host::PlatformOptions o;
  o.dataDirectory = (std::filesystem::path(testing::TempDir()) / "vek-live-counts").string();
  d.makePlatform(o);
  vek::host::Platform& p = d.platform();
  EXPECT_EQ(p.liveCounts().objects, 0u);
  ASSERT_EQ(d.start(), STATUS_SUCCESS);
  const size_t started = p.liveCounts().objects;
  EXPECT_GT(started, 1u);
  EXPECT_EQ(p.liveObjects().size(), started);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p.liveObjects().front().rfind("WDFDRIVER #1", 0), 0u) << p.liveObjects().front();

  // Ordinal 2 lets the first open through, so the failure happens while one file is live and a
  // host file left behind would raise the count to 2.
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
  // One success and one injected failure make 2. A name that cannot be faulted throws instead of
  // reporting 0.
  EXPECT_EQ(p.callCount("ZwCreateFile"), 2u);
  EXPECT_EQ(p.callCount("ZwClose"), 1u);
  EXPECT_THROW(p.callCount("KeStallExecutionProcessor"), std::invalid_argument);

  ASSERT_EQ(p.stop(), STATUS_SUCCESS);
  EXPECT_LT(p.liveCounts().objects, started);
  EXPECT_EQ(p.liveCounts().systemThreads, 0u);
  std::filesystem::remove_all(o.dataDirectory);
}

}  // namespace
