// The vek-monitor command line, callable from tests.
#pragma once

#include <ostream>

namespace vek::monitor {

// Exit status: 0 a train was reported; 1 no train came, or the device or a
// file failed; 2 the command line is wrong.
int monitorMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal = false);

}  // namespace vek::monitor
