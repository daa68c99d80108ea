#include <csignal>
#include <iostream>

#include "vek/ctl/vekctl.h"

namespace {

std::atomic<bool> gInterrupted{false};

extern "C" void onInterrupt(int) { gInterrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends `watch` (and the wait of `record`, `leds --hold`) cleanly:
  // the handle is closed and what was seen is reported.
  std::signal(SIGINT, onInterrupt);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vek::ctl::run(args, std::cout, std::cerr, &gInterrupted);
}
