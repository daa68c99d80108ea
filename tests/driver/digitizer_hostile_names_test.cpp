// Hostile file names through the file-write request: a name that would
// leave the data directory or reach something other than a plain file in
// it is refused with the status the I/O manager gives for it, the request
// answers that status, and nothing appears outside the data directory.
// (Names the request's 256 characters cannot hold, and the mapping's every
// rule, are in tests/platform/platform_hostile_names_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/digitizer_session.h"

namespace vek::test {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* name;  // the test's name
  std::u16string objectName;
  NTSTATUS status;
  const char* lands = nullptr;  // on success: where below the data directory
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const NameCase kCases[] = {
    {"plain", u"\\??\\C:\\samples.bin", STATUS_SUCCESS, "C/samples.bin"},
    {"other_drive_stays_inside", u"\\??\\D:\\samples.bin", STATUS_SUCCESS, "D/samples.bin"},
    {"parent", u"\\??\\C:\\..\\escape.bin", STATUS_OBJECT_NAME_INVALID},
    {"parent_after_dir", u"\\??\\C:\\out\\..\\..\\escape.bin", STATUS_OBJECT_NAME_INVALID},
    {"link_to_directory_outside", u"\\??\\C:\\out\\x.bin", STATUS_ACCESS_DENIED},
    {"link_to_file_outside", u"\\??\\C:\\victim.bin", STATUS_ACCESS_DENIED},
    {"dangling_link_outside", u"\\??\\C:\\dangling.bin", STATUS_ACCESS_DENIED},
    {"unc", u"\\??\\UNC\\server\\share\\x.bin", STATUS_OBJECT_PATH_NOT_FOUND},
    {"volume_device", u"\\Device\\HarddiskVolume1\\x.bin", STATUS_OBJECT_PATH_NOT_FOUND},
    {"null_device", u"\\??\\NUL", STATUS_OBJECT_NAME_NOT_FOUND},
    {"win32_form", u"\\\\?\\C:\\x.bin", STATUS_OBJECT_PATH_NOT_FOUND},
    {"no_root", u"C:\\x.bin", STATUS_OBJECT_PATH_SYNTAX_BAD},
    {"empty", u"", STATUS_OBJECT_NAME_INVALID},
    {"reserved_con", u"\\??\\C:\\CON", STATUS_OBJECT_NAME_INVALID},
    {"reserved_com1_extension", u"\\??\\C:\\com1.bin", STATUS_OBJECT_NAME_INVALID},
    {"stream", u"\\??\\C:\\samples.bin:hidden", STATUS_OBJECT_NAME_INVALID},
    {"trailing_dot", u"\\??\\C:\\samples.", STATUS_OBJECT_NAME_INVALID},
    {"directory", u"\\??\\C:\\sub", STATUS_FILE_IS_A_DIRECTORY},
    {"link_itself", u"\\??\\C:\\out", STATUS_ACCESS_DENIED},
    {"slash", u"\\??\\C:\\a/b.bin", STATUS_OBJECT_NAME_INVALID},
    {"missing_folder", u"\\??\\C:\\missing\\x.bin", STATUS_OBJECT_PATH_NOT_FOUND},
};

class DigitizerHostileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DigitizerHostileNames, AreRefusedWithTheIoManagersStatus) {
  const NameCase& c = GetParam();
  DriverSession session;
  const fs::path data = session.filesDirectory();
  const fs::path outside = data.string() + "-outside";
  fs::remove_all(outside);
  fs::create_directories(data / "C");
  fs::create_directories(outside);
  fs::create_directories(data / "C" / "sub");
  fs::create_directory_symlink(outside, data / "C" / "out");
  fs::create_symlink(outside / "victim.bin", data / "C" / "victim.bin");
  fs::create_symlink(outside / "never-made.bin", data / "C" / "dangling.bin");
  std::ofstream(outside / "victim.bin") << "keep";

  ASSERT_EQ(session.start(), STATUS_SUCCESS);
  ASSERT_EQ(session.open(), STATUS_SUCCESS);
  startSampling(session);
  // The idle thread notices the mode when its 5 ms step ends, on a clock
  // tick; then 5 ms of samples.
  session.advance(session.noticedAt(session.now() + 5'000'000) - session.now() + 5'000'000);
  stopSampling(session);
  Reply reply = session.ioctl(IOCTL_VEK_DIG_WRITE_TO_FILE, writeRequest(c.objectName, VEK_DIG_WRITE_ALL_MS),
                              sizeof(ULONG));
  EXPECT_EQ(reply.status, c.status) << std::hex << "got 0x" << reply.status << ", want 0x" << c.status;
  if (c.lands != nullptr) {
    EXPECT_GT(reply.as<ULONG>(), 0u);
    EXPECT_TRUE(fs::is_regular_file(data / c.lands));
  }
  EXPECT_EQ(session.platform().liveCounts().hostFiles, 0u);
  EXPECT_EQ(session.platform().liveCounts().kernelHandles, 0u);

  size_t outsideEntries = 0;
  for (const auto& e : fs::directory_iterator(outside)) {
    (void)e;
    ++outsideEntries;
  }
  EXPECT_EQ(outsideEntries, 1u);
  std::string victim;
  std::ifstream(outside / "victim.bin") >> victim;
  EXPECT_EQ(victim, "keep");
  EXPECT_FALSE(fs::exists(data / "escape.bin"));
  EXPECT_FALSE(fs::exists(data.parent_path() / "escape.bin"));
  fs::remove_all(outside);
}

INSTANTIATE_TEST_SUITE_P(Digitizer, DigitizerHostileNames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek::test
