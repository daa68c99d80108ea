#pragma once

#include <cstdint>

namespace vek::sim {

// Calls DriverEntry with the driver object and registry path the platform
// made; matches host::Platform::DriverEntryFn.
int32_t loadDriver(void* driverObject, void* registryPath);

}  // namespace vek::sim
