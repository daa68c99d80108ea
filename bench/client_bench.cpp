// What a request costs an application through the library: the in-process
// transport (the I/O manager and the driver's handler, nothing else) and
// the socket transport to a device server on its own thread (two frames
// over a Unix socket and the server's loop on top). Also a wheel read that
// waits: the machine run forward 1 ms a slice until the record comes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "public/vek_client.h"
#include "vek/client/sim.h"
#include "vek/server/server.h"

namespace {

std::filesystem::path scratch(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
}

// A started machine in this process and the device opened on it; null
// (and the benchmark marked failed) when the open fails.
vek_device* openStarted(vek::sim::Machine& machine, benchmark::State& state) {
  machine.start();
  vek_device* d = nullptr;
  if (vek::client::openOnMachine(machine, VEK_ACCESS_READ_WRITE, &d) != VEK_OK) {
    state.SkipWithError("open failed");
    return nullptr;
  }
  return d;
}

vek::sim::MachineOptions benchMachine() {
  vek::sim::MachineOptions o;
  o.platform.dataDirectory = scratch("vek-bench-files").string();
  return o;
}

void requestInProcess(benchmark::State& state) {
  vek::sim::Machine machine(benchMachine());
  vek_device* d = openStarted(machine, state);
  if (d == nullptr) return;
  VERSION_INFO v;
  for (auto _ : state) benchmark::DoNotOptimize(vek_get_version(d, &v));
  vek_close(d);
}
BENCHMARK(requestInProcess);

void requestOverSocket(benchmark::State& state) {
  vek::server::ServerOptions o;
  o.socketPath = scratch("vek-bench").string() + ".sock";
  o.console.machine.platform.dataDirectory = scratch("vek-bench-files").string();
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
  vek::sim::Machine machine(benchMachine());
  vek_device* d = openStarted(machine, state);
  if (d == nullptr) return;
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

// A read through the device server (an event read that answers at once,
// nothing pending) against the same read in process, alternated request by
// request in one run: requests per second, and the socket's latency at the
// median and the 99th percentile, also as ratios to the in-process read.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(i), v.end());
  return v[i];
}

void readLatencyOverSocket(benchmark::State& state) {
  vek::server::ServerOptions o;
  o.socketPath = scratch("vek-bench-read").string() + ".sock";
  o.console.machine.platform.dataDirectory = scratch("vek-bench-files").string();
  std::ostringstream out, err;
  vek::server::Server server(o, out, err);
  std::thread thread([&] { server.run(-1); });
  vek::sim::MachineOptions mo;
  mo.platform.dataDirectory = scratch("vek-bench-files").string();
  vek::sim::Machine machine(mo);
  machine.start();
  vek_device* remote = nullptr;
  vek_device* local = nullptr;
  if (vek_open(("unix:" + o.socketPath).c_str(), VEK_ACCESS_READ_WRITE, &remote) != VEK_OK ||
      vek::client::openOnMachine(machine, VEK_ACCESS_READ_WRITE, &local) != VEK_OK) {
    state.SkipWithError("open failed");
  } else {
    using Clock = std::chrono::steady_clock;
    std::vector<double> socketUs, localUs;
    EVENT_RECORD r;
    for (auto _ : state) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(vek_read_event(remote, &r, 0));
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(vek_read_event(local, &r, 0));
      auto t2 = Clock::now();
      socketUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      localUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    double socketTotal = 0;
    for (double u : socketUs) socketTotal += u;
    state.counters["socket_reads_per_s"] = double(socketUs.size()) / (socketTotal * 1e-6);
    const double p50 = percentile(socketUs, 0.5), p99 = percentile(socketUs, 0.99);
    const double l50 = percentile(localUs, 0.5), l99 = percentile(localUs, 0.99);
    state.counters["socket_p50_us"] = p50;
    state.counters["socket_p99_us"] = p99;
    state.counters["in_process_p50_us"] = l50;
    state.counters["p50_ratio"] = l50 > 0 ? p50 / l50 : 0;
    state.counters["p99_ratio"] = l99 > 0 ? p99 / l99 : 0;
  }
  if (remote != nullptr) vek_close(remote);
  if (local != nullptr) vek_close(local);
  server.stop();
  thread.join();
}
BENCHMARK(readLatencyOverSocket)->UseRealTime();

}  // namespace
