// The vek-sim console: the command language of a person or a script acting
// on the simulated machine as the application and the outside world would.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "vek/sim/machine.h"

namespace vek::console {

struct ConsoleOptions {
  bool json = false;
  sim::MachineOptions machine;
  // Another user of the machine collects the completions of application
  // requests (the device server's clients): answers list none.
  bool leaveCompletions = false;
};

class Console {
 public:
  Console(const ConsoleOptions& options, std::ostream& out);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Runs one command line and prints its answer; blank and comment lines
  // print nothing. Returns false when the line asks to end the session.
  bool execute(std::string_view line);

  // 0 when every command was understood, 1 when one was malformed or unknown.
  int exitStatus() const;

  sim::Machine& machine();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct ScriptResult {
  std::string output;
  int exitStatus = 0;
};

// Runs every line of `script` in one fresh machine.
ScriptResult runScript(std::string_view script, const ConsoleOptions& options);

// The vek-sim command line: `console [options]` or `run SCRIPT [options]`.
// Returns the process exit status (2 for bad options).
int vekSimMain(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
               bool stdinIsTerminal);

}  // namespace vek::console
