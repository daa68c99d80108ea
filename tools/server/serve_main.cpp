// The `vek-sim serve` command line (CLI11), the signals that end it and the
// console commands it reads from standard input while it serves.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <string>
#include <iostream>
#include <sstream>

#include "vek/client/protocol.h"
#include "vek/server/server.h"
#include "vek/tool/cli.h"
#include "vek/tool/machine_options.h"

namespace vek::server {

namespace {

std::atomic<Server*> gServer{nullptr};

void onStopSignal(int) {
  if (Server* s = gServer.load()) s->stop();
}

}  // namespace

int serveMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ServerOptions options;
  std::string mode = "0600";
  CLI::App app{"The simulated board as a device for applications on this host: they open it with the\n"
               "library's path \"unix:PATH\". Console commands (input, wheel, irq, advance, ...) are read\n"
               "from standard input while serving; `quit`, SIGINT or SIGTERM end it.",
               "vek-sim serve"};
  tool::setUp(app, "vek-sim");
  app.add_option("--socket", options.socketPath, "socket path (default " + wire::defaultSocketPath() + ")");
  app.add_option("--mode", mode, "permissions of the socket file: 0600 (default) or 0660 for the group")
      ->check(CLI::IsMember({"0600", "0660"}));
  // The machine's options, the console's own; --pace paces the server's
  // loop (ServerOptions::pace), not the machine inside it.
  options.console.machine.deriveInterleaveSeed = true;
  tool::addMachineOptions(app, options.console.machine);
  app.add_flag("--json", options.console.json, "commands answer one JSON object each");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "vek-sim serve: " << e.what() << "\n" << app.help();
    return 2;
  }
  options.socketMode = mode == "0660" ? 0660 : 0600;
  options.pace = options.console.machine.platform.pace;
  options.console.machine.platform.pace = 0;

  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(options, out, err);
  } catch (const std::exception& e) {
    err << "vek-sim serve: " << e.what() << "\n";
    return 2;
  }
  err << "vek-sim serve: listening on " << server->socketPath() << " (open it as unix:" << server->socketPath()
      << ")\n";
  gServer = server.get();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int status;
  try {
    status = server->run(0);
  } catch (const std::exception& e) {
    err << "vek-sim serve: " << e.what() << "\n";
    status = 2;
  }
  gServer = nullptr;
  return status;
}

}  // namespace vek::server
