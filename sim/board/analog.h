// The digitizer's analog front: one 16-bit sample value per sample instant.
#pragma once

#include <cstdint>

#include "vek/sim/board_model.h"

namespace vek::sim::detail {

// Mid-scale of the converter: sine and noise swing around it.
inline constexpr double kMidScale = 32768.0;

// The value of sample number `index` (counted over every sample the board
// has taken, lost ones included), taken at virtual time `tNs`.
uint16_t analogSample(const Waveform& wave, uint64_t tNs, uint64_t index, uint64_t seed);

}  // namespace vek::sim::detail
