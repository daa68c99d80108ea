// libFuzzer entry point of the machine target (and of its replay test).
// At exit the process prints its totals: runs, operations, requests and
// virtual time, the figures of a long run.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/machine_ops.h"

namespace {

void printTotals() {
  const vek::fuzz::MachineTotals& t = vek::fuzz::machineTotals();
  std::fprintf(stderr, "vek fuzz machine: %" PRIu64 " runs, %" PRIu64 " operations, %" PRIu64
               " requests, %.1f s of virtual time\n", t.runs, t.ops, t.requests, double(t.virtualNs) / 1e9);
}

const bool kTotalsAtExit = [] {
  vek::fuzz::machineTotals();  // made before the handler, so alive when it runs
  return std::atexit(printTotals) == 0;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vek::fuzz::runMachine(data, size);
  return 0;
}
