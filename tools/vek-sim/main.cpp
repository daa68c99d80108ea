#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "vek/console/console.h"
#include "vek/console/line_editor.h"

namespace {

std::atomic<bool> gInterrupt{false};

extern "C" void onInterrupt(int) { gInterrupt.store(true); }

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C stops the running command, not the process. No SA_RESTART: a
  // read waiting for input returns, so a session that reads no terminal
  // ends there.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);

  vek::console::Terminal t;
  t.stdinIsTerminal = isatty(0) != 0;
  t.stderrIsTerminal = isatty(2) != 0;
  t.interrupt = &gInterrupt;
  t.editor = [] { return vek::console::editLineSource("vek-sim", "vek> "); };
  return vek::console::vekSimMain(argc, argv, std::cin, std::cout, std::cerr, t);
}
