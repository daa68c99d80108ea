#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string_view>

#include "vek/console/console.h"
#include "vek/console/line_editor.h"
#include "vek/server/server.h"

namespace {

std::atomic<bool> gInterrupt{false};
std::atomic<bool> gWaitingForInput{false};

extern "C" void onInterrupt(int) {
  // Between commands of a session without a terminal nothing could answer:
  // end it. Every answer so far is already flushed.
  if (gWaitingForInput.load()) _exit(130);
  gInterrupt.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  // `serve` has its own command line and signal handling.
  if (argc > 1 && std::string_view(argv[1]) == "serve")
    return vek::server::serveMain(argc - 1, argv + 1, std::cout, std::cerr);
  // Ctrl-C stops the running command, not the process. SA_RESTART: no
  // read or write of the session is cut short by it (at the prompt the
  // line being typed stays).
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  vek::console::Terminal t;
  t.stdinIsTerminal = isatty(0) != 0;
  t.stderrIsTerminal = isatty(2) != 0;
  t.interrupt = &gInterrupt;
  t.waitingForInput = &gWaitingForInput;
  t.editor = [] { return vek::console::editLineSource("vek-sim", "vek> "); };
  return vek::console::vekSimMain(argc, argv, std::cin, std::cout, std::cerr, t);
}
