// The vek-sim console: the command language of a person or a script acting
// on the simulated machine as the application and the outside world would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "vek/sim/machine.h"

namespace vek::console {

// Long advances run in slices of this much virtual time; between slices the
// console reports progress and looks for an interruption.
inline constexpr uint64_t kAdvanceSliceNs = 10'000'000;

struct ConsoleOptions {
  bool json = false;
  // Readable form only: each answer is preceded by its command ("> start").
  bool echoCommands = false;
  // The console's own machine, when it makes one (host times,
  // platform.hostTimes, are then always on: `times` shows them); not read by
  // a console on a machine its caller owns.
  sim::MachineOptions machine;
  // When set (by a SIGINT handler, or a test), the running command stops at
  // the next slice boundary and answers "interrupted"; the console clears it.
  std::atomic<bool>* interrupt = nullptr;
  // Called after every slice of an advance longer than one slice, with the
  // virtual time done and the whole, and `last` after the final one (also
  // when interrupted).
  std::function<void(uint64_t doneNs, uint64_t totalNs, bool last)> progress;
  // Answers list no completions, and the console's own requests that pend
  // report nowhere: the device server's command stream, beside clients
  // whose completions go to them.
  bool leaveCompletions = false;
  // How a verifier report says to replay the session: this command, then
  // the machine's options (sim::machineOptionsArgs).
  std::string replayCommand = "vek-sim console";
};

class Console {
 public:
  // On a machine of its own, built from options.machine (with host times
  // kept from its start, for `times`).
  Console(const ConsoleOptions& options, std::ostream& out);
  // On a machine its owner built and keeps, which must outlive the console;
  // options.machine is not read. `times` shows host processor time only if
  // the machine was built with PlatformOptions::hostTimes.
  Console(sim::Machine& machine, const ConsoleOptions& options, std::ostream& out);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Runs one command line and prints its answer; blank and comment lines
  // print nothing. `lineNumber` (from 1; 0 for none) is the line's place in
  // a script, named in error answers. Returns false when the line asks to
  // end the session.
  bool execute(std::string_view line, size_t lineNumber = 0);

  // Whether the last command was stopped by the interrupt flag.
  bool lastInterrupted() const;

  // 0 when every command was understood, 1 when one was malformed or unknown.
  int exitStatus() const;

  // The machine it acts on: its own, or the one it was given.
  sim::Machine& machine();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct ScriptResult {
  std::string output;
  int exitStatus = 0;
};

// Runs every line of `script` in one fresh machine; errors name their line.
ScriptResult runScript(std::string_view script, const ConsoleOptions& options);

// Where the command line's lines come from: a terminal with line editing,
// or a stream read a bounded line at a time.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its end, at most kMaxLineBytes + 1 bytes of it
  // (the rest of a longer line is discarded unread); nullopt at the end.
  virtual std::optional<std::string> next() = 0;
};

// Reads `in` a bounded line at a time.
std::unique_ptr<LineSource> streamLines(std::istream& in);

// What the process around the console provides.
struct Terminal {
  bool stdinIsTerminal = false;
  bool stderrIsTerminal = false;
  // Set by the process's SIGINT handler; null when there is none.
  std::atomic<bool>* interrupt = nullptr;
  // Set while a session that reads no terminal waits for its next line: a
  // SIGINT then ends the process (exit status 130), as nothing runs that
  // could answer it.
  std::atomic<bool>* waitingForInput = nullptr;
  // The interactive line source (line editing, history), used when standard
  // input is a terminal and mode is `console`; null for plain reading.
  std::function<std::unique_ptr<LineSource>()> editor;
};

// The vek-sim command line: `console [options]` or `run SCRIPT [options]`.
// Returns the process exit status (2 for bad options, 130 when an
// interruption ended a session that reads no terminal).
int vekSimMain(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
               const Terminal& terminal);

}  // namespace vek::console
