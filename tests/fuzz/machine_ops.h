// The machine fuzz target's engine: a byte string decoded into operations
// on a started simulated machine, and the checks every run must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek::fuzz {

// Totals over every run of this process, for the long run's figures.
struct MachineTotals {
  uint64_t runs = 0;
  uint64_t ops = 0;
  uint64_t requests = 0;
  uint64_t virtualNs = 0;
};
MachineTotals& machineTotals();

// Runs one input. A broken rule (verifier report, a request completed
// twice or never, a device that no longer answers, something left alive
// after stop) aborts the process with a message, so that libFuzzer keeps
// the input; the ordinary replay test sees the abort as a failure.
void runMachine(const uint8_t* data, size_t size);

// Runs console command lines from the input (one per line) on a fresh
// console; every line must give an answer or a clear error.
void runConsole(const uint8_t* data, size_t size);

// The bytes as a sample file, through the reader, the scan and the
// vek-file commands info and verify.
void runSampleFile(const uint8_t* data, size_t size);

}  // namespace vek::fuzz
