// A PNG of the analog signal from the sample file with the wheel events
// marked. Built with cairo; the Windows build has no plot.
#pragma once

#include <string>

#include "monitor.h"
#include "sample_file.h"

namespace vek::monitor {

bool plotAvailable();
// Returns an empty string on success, else why no picture was made.
std::string plotPng(const std::string& path, const Samples& samples, const Recording& recording,
                    const std::string& title, int width = 1400, int height = 520);

}  // namespace vek::monitor
