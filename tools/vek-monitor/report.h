// vek-monitor's report: readable or JSON, and the event log that
// `vek-file plot --events` reads.
#pragma once

#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "analysis.h"
#include "truth.h"

namespace vek::monitor {

struct Report {
  const Recording& recording;
  const Analysis& analysis;
  const std::optional<Truth>& truth;
  std::string plotPath;   // empty: no plot made
  std::string plotError;
  std::string eventsPath; // empty: no event log written
};

nlohmann::json reportJson(const Report& report);
void writeText(std::ostream& out, const Report& report);
// One JSON object a line: "kind" and "timeMs" (board ms) and what the kind has.
void writeEventLog(std::ostream& out, const Recording& recording);

}  // namespace vek::monitor
