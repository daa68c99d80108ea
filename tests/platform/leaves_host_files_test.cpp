#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "../../platform/host/src/host_files.h"

namespace vek::host {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSuccess = 0;
constexpr int32_t kInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0xC0000022);
constexpr int32_t kNameInvalid = static_cast<int32_t>(0xC0000033);
constexpr int32_t kNameNotFound = static_cast<int32_t>(0xC0000034);
constexpr int32_t kNameCollision = static_cast<int32_t>(0xC0000035);
constexpr int32_t kPathNotFound = static_cast<int32_t>(0xC000003A);
constexpr int32_t kPathSyntaxBad = static_cast<int32_t>(0xC000003B);
constexpr int32_t kSharingViolation = static_cast<int32_t>(0xC0000043);
constexpr int32_t kFileIsADirectory = static_cast<int32_t>(0xC00000BA);

constexpr uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;
constexpr uint64_t kSuperseded = 0, kOpened = 1, kCreated = 2, kOverwritten = 3, kExists = 4, kDoesNotExist = 5;

constexpr uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kSynchronize = 0x100000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kShareRead = 1, kShareWrite = 2;
constexpr uint32_t kSyncNonAlert = 0x20, kNonDirectory = 0x40;

// What the sample file writer asks for.
constexpr uint32_t kWriterAccess = kSynchronize | kWriteData;
constexpr uint32_t kWriterShare = kShareRead | kShareWrite;
constexpr uint32_t kWriterOptions = kSyncNonAlert | kNonDirectory;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// For traces: the name with everything outside printable ASCII as '?'.
std::string ascii(std::u16string_view name) {
  std::string out;
  for (const char16_t c : name) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vek-leaves-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    data_ = base_ / "data";  // not there yet: made on first use
    files_.emplace(data_);
  }
  void TearDown() override {
    files_.reset();
    fs::remove_all(base_);
  }

  HostFiles::Open openWriter(std::u16string_view name, uint32_t disposition = kOpenIf) {
    return files_->create(name, kWriterAccess, kWriterShare, disposition, kWriterOptions);
  }

  int32_t writeAt(uint32_t id, const std::string& s, std::optional<int64_t> offset, uint64_t* written = nullptr) {
    uint64_t n = 0;
    const int32_t status =
        files_->write(id, s.data(), static_cast<uint32_t>(s.size()), offset ? &*offset : nullptr, &n);
    if (written) *written = n;
    return status;
  }

  int64_t position(uint32_t id) {
    int64_t p = -1;
    EXPECT_EQ(files_->queryPosition(id, &p), kSuccess);
    return p;
  }

  fs::path base_;
  fs::path data_;
  std::optional<HostFiles> files_;
};

TEST_F(HostFilesTest, ObjectNamesMapIntoTheDataDirectoryOrFailAsTheIoManagerWould) {
  fs::create_directories(data_ / "C" / "dir");
  fs::create_directories(data_ / "D");
  spit(data_ / "C" / "plain.bin", "x");

  const std::u16string longest(255, u'n');
  const std::u16string tooLong(256, u'n');
  struct Case {
    std::u16string name;
    int32_t status;
    const char* hostPath;  // below the data directory, for accepted names
  };
  const Case cases[] = {
      {u"\\??\\C:\\samples.bin", kSuccess, "C/samples.bin"},
      {u"\\DosDevices\\C:\\dir\\file.bin", kSuccess, "C/dir/file.bin"},
      {u"\\dosdevices\\c:\\dir\\lower.bin", kSuccess, "C/dir/lower.bin"},
      {u"\\GLOBAL??\\D:\\g.bin", kSuccess, "D/g.bin"},
      {u"\\??\\e:\\new-drive.bin", kSuccess, "E/new-drive.bin"},
      {u"\\??\\C:\\dir\\Wei\u00dfe \u00c4ste.bin", kSuccess, "C/dir/Wei\u00dfe \u00c4ste.bin"},
      {u"\\??\\C:\\" + longest, kSuccess, nullptr},
      {u"\\??\\C:\\" + tooLong, kNameInvalid, nullptr},
      {u"", kNameInvalid, nullptr},
      {u"C:\\samples.bin", kPathSyntaxBad, nullptr},
      {u"samples.bin", kPathSyntaxBad, nullptr},
      {u"\\Device\\HarddiskVolume1\\samples.bin", kPathNotFound, nullptr},
      {u"\\samples.bin", kNameNotFound, nullptr},
      {u"\\??\\Vek0", kNameNotFound, nullptr},
      {u"\\??\\CC:\\samples.bin", kPathNotFound, nullptr},
      {u"\\??\\1:\\samples.bin", kPathNotFound, nullptr},
      {u"\\??\\C:samples.bin", kNameNotFound, nullptr},
      {u"\\??\\", kNameInvalid, nullptr},
      {u"\\??\\C:", kNameInvalid, nullptr},
      {u"\\??\\C:\\", kNameInvalid, nullptr},
      {u"\\??\\C:\\dir\\", kNameInvalid, nullptr},
      {u"\\??\\C:\\dir\\\\file.bin", kNameInvalid, nullptr},
      {u"\\??\\C:\\..\\escape.bin", kNameInvalid, nullptr},
      {u"\\??\\C:\\dir\\..\\..\\escape.bin", kNameInvalid, nullptr},
      {u"\\??\\C:\\.\\dot.bin", kNameInvalid, nullptr},
      {u"\\??\\C:\\a/b.bin", kNameInvalid, nullptr},
      {u"\\??\\C:\\a<b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a>b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a:b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a\"b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a|b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a?b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a*b", kNameInvalid, nullptr},
      {u"\\??\\C:\\a\tb", kNameInvalid, nullptr},
      {std::u16string(u"\\??\\C:\\a\0b", 10), kNameInvalid, nullptr},
      {u"\\??\\C:\\lone\xD800surrogate", kNameInvalid, nullptr},
      {u"\\??\\C:\\missing\\file.bin", kPathNotFound, nullptr},
      {u"\\??\\C:\\plain.bin\\file.bin", kPathNotFound, nullptr},
      {u"\\??\\C:\\dir", kFileIsADirectory, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ascii(c.name));
    const auto open = openWriter(c.name);
    EXPECT_EQ(open.status, c.status);
    if (c.status == kSuccess) {
      EXPECT_NE(open.id, 0u);
      EXPECT_EQ(open.information, kCreated);
      if (c.hostPath) {
        EXPECT_TRUE(fs::is_regular_file(data_ / c.hostPath));  // narrow paths are UTF-8 bytes here
      }
      EXPECT_EQ(files_->close(open.id), kSuccess);
    } else {
      EXPECT_EQ(open.id, 0u);
    }
  }
  // Refused names left nothing behind, inside the data directory or beside it.
  EXPECT_FALSE(fs::exists(data_ / "escape.bin"));
  EXPECT_FALSE(fs::exists(base_ / "escape.bin"));
  EXPECT_FALSE(fs::exists(data_ / "C" / "missing"));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
}

TEST_F(HostFilesTest, DataDirectoryAndDriveFolderAreMadeButNoOtherFolder) {
  ASSERT_FALSE(fs::exists(data_));
  EXPECT_EQ(openWriter(u"\\??\\C:\\sub\\x.bin").status, kPathNotFound);
  const auto open = openWriter(u"\\??\\C:\\samples.bin");
  EXPECT_EQ(open.status, kSuccess);
  EXPECT_TRUE(fs::is_regular_file(data_ / "C" / "samples.bin"));
  EXPECT_FALSE(fs::exists(data_ / "C" / "sub"));
}

TEST_F(HostFilesTest, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    uint32_t disposition;
    bool exists;
    int32_t status;
    uint64_t information;
    std::optional<std::string> contentAfter;  // nullopt: no file
  };
  const Case cases[] = {
      {kSupersede, true, kSuccess, kSuperseded, ""},
      {kSupersede, false, kSuccess, kCreated, ""},
      {kOpen, true, kSuccess, kOpened, "old"},
      {kOpen, false, kNameNotFound, kDoesNotExist, std::nullopt},
      {kCreate, true, kNameCollision, kExists, "old"},
      {kCreate, false, kSuccess, kCreated, ""},
      {kOpenIf, true, kSuccess, kOpened, "old"},
      {kOpenIf, false, kSuccess, kCreated, ""},
      {kOverwrite, true, kSuccess, kOverwritten, ""},
      {kOverwrite, false, kNameNotFound, kDoesNotExist, std::nullopt},
      {kOverwriteIf, true, kSuccess, kOverwritten, ""},
      {kOverwriteIf, false, kSuccess, kCreated, ""},
      {6, true, kInvalidParameter, 0, "old"},
  };
  fs::create_directories(data_ / "C");
  const fs::path host = data_ / "C" / "d.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    fs::remove(host);
    if (c.exists) spit(host, "old");
    const auto open = openWriter(u"\\??\\C:\\d.bin", c.disposition);
    EXPECT_EQ(open.status, c.status);
    EXPECT_EQ(open.information, c.information);
    EXPECT_EQ(open.id != 0, c.status == kSuccess);
    if (c.contentAfter) {
      EXPECT_EQ(slurp(host), *c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(host));
    }
    if (open.id) {
      EXPECT_EQ(position(open.id), 0);
      EXPECT_EQ(files_->close(open.id), kSuccess);
    }
  }
}

TEST_F(HostFilesTest, ReopenedFileAppendsAfterMovingToItsEnd) {
  auto first = openWriter(u"\\??\\C:\\s.bin");
  ASSERT_EQ(first.information, kCreated);
  ASSERT_EQ(writeAt(first.id, "abc", std::nullopt), kSuccess);
  files_->close(first.id);

  const auto again = openWriter(u"\\??\\C:\\s.bin");
  ASSERT_EQ(again.information, kOpened);
  EXPECT_EQ(position(again.id), 0);  // an opened file starts at its beginning
  int64_t allocation = -1, eof = -1;
  ASSERT_EQ(files_->queryStandard(again.id, &allocation, &eof), kSuccess);
  EXPECT_EQ(eof, 3);
  EXPECT_GE(allocation, eof);
  ASSERT_EQ(files_->setPosition(again.id, eof), kSuccess);
  uint64_t written = 0;
  ASSERT_EQ(writeAt(again.id, "defg", std::nullopt, &written), kSuccess);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(position(again.id), 7);
  EXPECT_EQ(slurp(data_ / "C" / "s.bin"), "abcdefg");
  EXPECT_EQ(files_->setPosition(again.id, -1), kInvalidParameter);
}

TEST_F(HostFilesTest, PlacedWriteMovesTheCurrentPositionToItsEnd) {
  const auto open = openWriter(u"\\??\\C:\\blocks.bin");
  ASSERT_EQ(open.status, kSuccess);
  ASSERT_EQ(writeAt(open.id, "HHHHHHHHhhhhhhhh", std::nullopt), kSuccess);  // a 16-byte header
  ASSERT_EQ(writeAt(open.id, "samples!", std::nullopt), kSuccess);
  ASSERT_EQ(position(open.id), 24);

  uint64_t written = 0;
  ASSERT_EQ(writeAt(open.id, "EEEE", int64_t{8}, &written), kSuccess);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(position(open.id), 12);
  ASSERT_EQ(writeAt(open.id, "@@", std::nullopt), kSuccess);  // lands right after the placed write
  EXPECT_EQ(position(open.id), 14);
  EXPECT_EQ(slurp(data_ / "C" / "blocks.bin"), "HHHHHHHHEEEE@@hhsamples!");

  // A placed write beyond the end extends the file with zeros.
  ASSERT_EQ(writeAt(open.id, "Z", int64_t{26}), kSuccess);
  EXPECT_EQ(slurp(data_ / "C" / "blocks.bin"), std::string("HHHHHHHHEEEE@@hhsamples!\0\0Z", 27));
  EXPECT_EQ(position(open.id), 27);
}

TEST_F(HostFilesTest, SpecialByteOffsets) {
  struct Case {
    int64_t offset;
    int32_t status;
    const char* content;
    int64_t positionAfter;
  };
  const Case cases[] = {
      {-2, kSuccess, "01xx456789", 4},  // FILE_USE_FILE_POINTER_POSITION
      {-1, kSuccess, "0123456789xx", 12},  // FILE_WRITE_TO_END_OF_FILE
      {-3, kInvalidParameter, "0123456789", 2},
      {INT64_MIN, kInvalidParameter, "0123456789", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto open = openWriter(u"\\??\\C:\\o.bin", kOverwriteIf);
    ASSERT_EQ(writeAt(open.id, "0123456789", std::nullopt), kSuccess);
    ASSERT_EQ(files_->setPosition(open.id, 2), kSuccess);
    EXPECT_EQ(writeAt(open.id, "xx", c.offset), c.status);
    EXPECT_EQ(slurp(data_ / "C" / "o.bin"), c.content);
    EXPECT_EQ(position(open.id), c.positionAfter);
    files_->close(open.id);
  }
}

TEST_F(HostFilesTest, AccessAndSynchronousModeGovernWrites) {
  fs::create_directories(data_ / "C");
  const fs::path host = data_ / "C" / "a.bin";
  struct Case {
    const char* what;
    uint32_t access;
    uint32_t options;
    int32_t openStatus;
    std::optional<int64_t> offset;
    int32_t writeStatus;
    const char* content;
  };
  const Case cases[] = {
      {"read only", kSynchronize | kReadData, kSyncNonAlert, kSuccess, std::nullopt, kAccessDenied, "base"},
      {"generic write", kSynchronize | kGenericWrite, kSyncNonAlert, kSuccess, std::nullopt, kSuccess, "++se"},
      {"append only ignores the offset", kSynchronize | kAppendData, kSyncNonAlert, kSuccess, int64_t{0}, kSuccess,
       "base++"},
      {"asynchronous handle has no position", kWriteData, 0, kSuccess, std::nullopt, kInvalidParameter, "base"},
      {"asynchronous handle, placed write", kWriteData, 0, kSuccess, int64_t{1}, kSuccess, "b++e"},
      {"synchronous mode needs SYNCHRONIZE", kWriteData, kSyncNonAlert, kInvalidParameter, std::nullopt, 0, "base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(host, "base");
    const auto open = files_->create(u"\\??\\C:\\a.bin", c.access, kWriterShare, kOpen, c.options | kNonDirectory);
    EXPECT_EQ(open.status, c.openStatus);
    if (open.status == kSuccess) {
      uint64_t written = 99;
      EXPECT_EQ(writeAt(open.id, "++", c.offset, &written), c.writeStatus);
      EXPECT_EQ(written, c.writeStatus == kSuccess ? 2u : 0u);
      files_->close(open.id);
    }
    EXPECT_EQ(slurp(host), c.content);
  }
}

TEST_F(HostFilesTest, SharingIsCheckedBeforeAnythingIsTruncated) {
  fs::create_directories(data_ / "C");
  spit(data_ / "C" / "shared.bin", "keep");
  const auto exclusive = files_->create(u"\\??\\C:\\shared.bin", kWriterAccess, kShareRead, kOpen, kWriterOptions);
  ASSERT_EQ(exclusive.status, kSuccess);

  const auto refused = openWriter(u"\\??\\C:\\shared.bin", kOverwriteIf);
  EXPECT_EQ(refused.status, kSharingViolation);
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(slurp(data_ / "C" / "shared.bin"), "keep");
  // A reader is let in: the first handle shares reading.
  const auto reader = files_->create(u"\\??\\C:\\shared.bin", kSynchronize | kReadData, kShareRead | kShareWrite,
                                     kOpen, kWriterOptions);
  EXPECT_EQ(reader.status, kSuccess);

  ASSERT_EQ(files_->close(exclusive.id), kSuccess);
  const auto later = openWriter(u"\\??\\C:\\shared.bin");
  EXPECT_EQ(later.status, kSuccess);
  // Two handles sharing read and write both write.
  const auto second = openWriter(u"\\??\\C:\\shared.bin");
  EXPECT_EQ(second.status, kSuccess);
}

TEST_F(HostFilesTest, UnknownOrClosedHandlesAreInvalid) {
  const auto open = openWriter(u"\\??\\C:\\h.bin");
  ASSERT_EQ(files_->close(open.id), kSuccess);
  for (const uint32_t id : {0u, open.id, open.id + 1000}) {
    SCOPED_TRACE(id);
    int64_t a = 0, e = 0, p = 0;
    uint64_t written = 7;
    EXPECT_EQ(files_->write(id, "x", 1, nullptr, &written), kInvalidHandle);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(files_->queryStandard(id, &a, &e), kInvalidHandle);
    EXPECT_EQ(files_->queryPosition(id, &p), kInvalidHandle);
    EXPECT_EQ(files_->setPosition(id, 0), kInvalidHandle);
    EXPECT_EQ(files_->close(id), kInvalidHandle);
  }
  // A later open never gets the closed handle's id back.
  EXPECT_NE(openWriter(u"\\??\\C:\\h.bin").id, open.id);
}

TEST_F(HostFilesTest, SymbolicLinksCannotLeadOutOfTheDataDirectory) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  spit(outside / "victim.bin", "precious");
  fs::create_directories(data_ / "C" / "inner");
  fs::create_directories(data_ / "D");
  fs::create_directory_symlink(outside, data_ / "C" / "out");
  fs::create_symlink(outside / "victim.bin", data_ / "C" / "victim.bin");
  fs::create_symlink(outside / "planted.bin", data_ / "C" / "dangling.bin");
  fs::create_symlink("../out/chained.bin", data_ / "C" / "inner" / "chain.bin");
  fs::create_directory_symlink(outside, data_ / "E");
  fs::create_directory_symlink(data_ / "C" / "inner", data_ / "C" / "shortcut");
  fs::create_symlink(data_ / "D", data_ / "C" / "todrive");

  struct Case {
    const char16_t* name;
    uint32_t disposition;
    int32_t status;
  };
  const Case cases[] = {
      {u"\\??\\C:\\out\\new.bin", kOpenIf, kAccessDenied},
      {u"\\??\\C:\\victim.bin", kOverwriteIf, kAccessDenied},
      {u"\\??\\C:\\dangling.bin", kOpenIf, kAccessDenied},
      {u"\\??\\C:\\inner\\chain.bin", kOpenIf, kAccessDenied},
      {u"\\??\\E:\\drive.bin", kOpenIf, kAccessDenied},
      {u"\\??\\C:\\shortcut\\ok.bin", kOpenIf, kSuccess},  // a link that stays inside is followed
      {u"\\??\\C:\\todrive\\ok.bin", kOpenIf, kSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ascii(c.name));
    const auto open = openWriter(c.name, c.disposition);
    EXPECT_EQ(open.status, c.status);
    if (open.id) files_->close(open.id);
  }
  EXPECT_EQ(slurp(outside / "victim.bin"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(data_ / "C" / "inner" / "ok.bin"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "D" / "ok.bin"));
}

}  // namespace
}  // namespace vek::host
