#include "tests/driver/driver_fixture.h"

#include <filesystem>

#include "sim/machine/driver_loader.h"

namespace vek::test {

DriverFixture::DriverFixture() {
  // The driver under test sees time as Windows keeps it.
  host::PlatformOptions options = host::withWindowsTime();
  options.dataDirectory = (std::filesystem::temp_directory_path() / "vek-driver-tests").string();
  platform_ = std::make_unique<host::Platform>(options);
  platform_->setDriverEntry(&sim::loadDriver);
  platform_->setResources(defaultResources());
}

DriverFixture::~DriverFixture() = default;

std::vector<std::string> DriverFixture::log() {
  std::vector<std::string> lines;
  for (auto& line : platform_->takeLog()) lines.push_back(line.text);
  return lines;
}

host::ResourceLists DriverFixture::defaultResources() {
  using Type = host::ResourceDescriptor::Type;
  host::ResourceLists lists;
  auto add = [&](host::ResourceDescriptor d) {
    lists.raw.push_back(d);
    lists.translated.push_back(d);
  };
  add({Type::Port, 0x310, 32, 0, 0, 0});
  add({Type::Port, 0x1F8, 8, 0, 0, 0});
  add({Type::Interrupt, 0, 0, 5, 0x35, 1});
  add({Type::Interrupt, 0, 0, 6, 0x36, 1});
  add({Type::Interrupt, 0, 0, 7, 0x37, 1});
  return lists;
}

}  // namespace vek::test
