// libFuzzer entry point of the console target (and of its replay test).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/machine_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vek::fuzz::runConsole(data, size);
  return 0;
}
