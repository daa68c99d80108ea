// A PNG of the analog signal in the sample file with the events of the
// event log marked: the sample-file tools' plot (`vek-file plot`), reused.
// The Windows build has none.
#pragma once

#include <string>

namespace vek::monitor {

bool plotAvailable();
// Returns an empty string on success, else why no picture was made.
std::string plotPng(const std::string& png, const std::string& sampleFile, const std::string& eventLog);

}  // namespace vek::monitor
