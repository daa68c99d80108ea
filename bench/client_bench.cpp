// What a request costs an application through the library: the in-process
// transport (the I/O manager and the driver's handler, nothing else) and
// the socket transport to a device server on its own thread (two frames
// over a Unix socket and the server's loop on top). Also a wheel read that
// waits: the machine run forward 1 ms a slice until the record comes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "public/vek_client.h"
#include "vek/client/sim.h"
#include "vek/server/server.h"

namespace {

std::filesystem::path scratch(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
}

void requestInProcess(benchmark::State& state) {
  vek::sim::MachineOptions o;
  o.filesDirectory = scratch("vek-bench-files").string();
  vek::sim::Machine machine(o);
  machine.start();
  vek_device* d = nullptr;
  if (vek::client::openOnMachine(machine, VEK_ACCESS_READ_WRITE, &d) != VEK_OK) {
    state.SkipWithError("open failed");
    return;
  }
  VERSION_INFO v;
  for (auto _ : state) benchmark::DoNotOptimize(vek_get_version(d, &v));
  vek_close(d);
}
BENCHMARK(requestInProcess);

void requestOverSocket(benchmark::State& state) {
  vek::server::ServerOptions o;
  o.socketPath = scratch("vek-bench").string() + ".sock";
  o.console.machine.filesDirectory = scratch("vek-bench-files").string();
  std::ostringstream out, err;
  vek::server::Server server(o, out, err);
  std::thread thread([&] { server.run(-1); });
  vek_device* d = nullptr;
  if (vek_open(("unix:" + o.socketPath).c_str(), VEK_ACCESS_READ_WRITE, &d) != VEK_OK) {
    state.SkipWithError("open failed");
  } else {
    VERSION_INFO v;
    for (auto _ : state) benchmark::DoNotOptimize(vek_get_version(d, &v));
    vek_close(d);
  }
  server.stop();
  thread.join();
}
BENCHMARK(requestOverSocket);

void wheelReadInProcess(benchmark::State& state) {
  vek::sim::MachineOptions o;
  o.filesDirectory = scratch("vek-bench-files").string();
  vek::sim::Machine machine(o);
  machine.start();
  vek_device* d = nullptr;
  if (vek::client::openOnMachine(machine, VEK_ACCESS_READ_WRITE, &d) != VEK_OK) {
    state.SkipWithError("open failed");
    return;
  }
  vek_set_irq_records_disabled(d, 0);
  EVENT_RECORD r;
  while (vek_read_event(d, &r, 20) == VEK_OK) {
  }
  for (auto _ : state) {
    machine.raiseAt(vek::sim::InterruptLine::A, machine.platform().now() + 10'000'000);
    benchmark::DoNotOptimize(vek_read_event(d, &r, 100));
  }
  vek_close(d);
}
BENCHMARK(wheelReadInProcess);

}  // namespace
