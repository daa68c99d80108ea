#include "plot.h"

#ifdef VEK_MONITOR_PLOT
#include <sstream>

#include "vek/samplefile/commands.h"
#endif

namespace vek::monitor {

#ifdef VEK_MONITOR_PLOT
bool plotAvailable() { return true; }

std::string plotPng(const std::string& png, const std::string& sampleFile, const std::string& eventLog) {
  samplefile::PlotOptions options;
  options.png = png;
  options.events = eventLog;
  options.width = 1400;
  options.height = 520;
  std::ostringstream err;
  if (samplefile::runPlot(sampleFile, options, err) == 0) return {};
  std::string why = err.str();
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why.empty() ? "the plot failed" : why;
}
#else
bool plotAvailable() { return false; }
std::string plotPng(const std::string&, const std::string&, const std::string&) { return "this build has no plot"; }
#endif

}  // namespace vek::monitor
