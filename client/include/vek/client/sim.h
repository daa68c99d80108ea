// The application library's in-process simulator, as C++ tools and tests
// reach it: a handle on a machine they hold, and the machine behind a
// handle, to drive the board's inputs while an application runs.
#pragma once

#include <cstdint>
#include <string>

#include "public/vek_client.h"
#include "vek/sim/machine.h"

namespace vek::client {

// Opens the device of `machine` (started by the caller) through the
// library, as vek_open("sim:...") does with the machine it makes itself.
// The machine must outlive the handle; one handle per machine at a time.
int openOnMachine(sim::Machine& machine, unsigned access, vek_device** device, int32_t* status = nullptr);

// The machine behind an in-process handle; null for other transports.
sim::Machine* machineOf(vek_device* device);

// Why the last request on an in-process handle failed inside the
// simulator (a verifier violation, for one); empty when none did.
std::string simulatorFailure(vek_device* device);

// Virtual time one step of a waiting read runs the machine forward.
inline constexpr uint64_t kWaitSliceNs = 1'000'000;
// A wait without limit ends after this much virtual time with nothing
// completed: twice the 30 s after which an open device reports a
// keep-alive, so only a device that cannot deliver (asleep) reaches it.
inline constexpr uint64_t kForeverNs = 60ull * 1'000'000'000ull;

}  // namespace vek::client
