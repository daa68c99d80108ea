// A folder of the test's own under the system's temporary directory,
// removed with everything in it when the object goes: tests run in
// parallel, and many write files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vek::test {

class TempDir {
 public:
  // The folder's name starts with prefix (a name for whoever looks in the
  // temporary directory), followed by random characters.
  explicit TempDir(const std::string& prefix = "vek-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder from " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder of this test process's own, made at first use and removed at
// exit, spelt as ::testing::TempDir() spells the shared one (with a trailing
// slash): a test that names its folders inside it never meets another test
// process's files, whether ctest runs them side by side or two checkouts
// test on one machine.
inline const std::string& processTempDir() {
  static const TempDir dir("vek-test-process");
  static const std::string spelt = dir.path().string() + "/";
  return spelt;
}

}  // namespace vek::test
