// A fresh simulated machine with the driver loaded but not started, no
// board attached (device add and the event state touch no port).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/fdo_data.h"
#include "vek/host/platform.h"

namespace vek::test {

class DriverFixture {
 public:
  DriverFixture();
  ~DriverFixture();

  host::Platform& platform() { return *platform_; }
  // The debug output since the last call, one string per line.
  std::vector<std::string> log();
  PFDO_DATA fdo() { return static_cast<PFDO_DATA>(platform_->deviceContext()); }

  // The resource lists of a board found where the PnP manager puts it.
  static host::ResourceLists defaultResources();

 private:
  std::unique_ptr<host::Platform> platform_;
};

}  // namespace vek::test
