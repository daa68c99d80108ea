// The loader's call of the driver's entry point, with the entry point's own
// types: the only source of the machine that sees the kernel headers.
#include "driver_loader.h"

#include "driver/driver.h"

namespace vek::sim {

int32_t loadDriver(void* driverObject, void* registryPath) {
  return DriverEntry(static_cast<PDRIVER_OBJECT>(driverObject), static_cast<PUNICODE_STRING>(registryPath));
}

}  // namespace vek::sim
