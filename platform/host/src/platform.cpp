// The facade: the Plug and Play and power manager, the I/O manager, the
// interrupt lines and the clock as the simulated machine drives them. Each
// call enters the machine and hands the work to the part that owns it.
#include <algorithm>
#include <stdexcept>

#include "impl.h"

namespace vek::host {

// --- the facade --------------------------------------------------------------------------

// Under the thread sanitizer the thread that owns a machine is the outside
// world, which looks at the driver's memory as a debugger does, with the
// machine stopped: only the driver routines it runs are checked.
Platform::Platform(const PlatformOptions& options) {
  tsanIgnore(true);
  impl_ = std::make_unique<Impl>(options);
}

Platform::~Platform() {
  tsanIgnore(true);
  tsanAcquire(&tsanWorld);
  Impl* previous = currentOrNull();
  setCurrent(impl_.get());
  ++impl_->facadeDepth;
  impl_.reset();
  setCurrent(previous == impl_.get() ? nullptr : previous);
  tsanIgnore(false);
}

void Platform::mapPorts(uint16_t base, uint16_t length, std::string name, PortWindow* window) {
  const uint32_t end = uint32_t(base) + length;
  for (const PortBus::Window& w : impl_->ports.windows) {
    if (base < uint32_t(w.base) + w.length && w.base < end)
      throw std::invalid_argument("mapPorts: window '" + name + "' overlaps window '" + w.name + "'");
  }
  impl_->ports.map(base, length, std::move(name), window);
}

std::vector<PortAccess> Platform::takePortTrace(uint64_t* dropped) {
  PortBus& bus = impl_->ports;
  std::vector<PortAccess> out = bus.takeTrace();
  if (dropped != nullptr) *dropped = bus.portTraceDropped;
  bus.portTraceDropped = 0;
  return out;
}

void Platform::setDriverEntry(DriverEntryFn entry) { impl_->pnp.driverEntry = entry; }
void Platform::setResources(const ResourceLists& lists) { impl_->pnp.resources = lists; }
void Platform::setDevicePowerHook(std::function<void(bool powered)> hook) { impl_->devicePowerHook = std::move(hook); }

NtStatus Platform::addDevice() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.addDevice();
}

NtStatus Platform::start() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.start();
}

void Platform::runAtPassive(const std::function<void()>& fn) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  I.sched.callPassive("test routine", nullptr, fn);
  I.sched.settle(I.sched.now());
}

void Platform::runWithInterruptLock(unsigned line, const std::function<void()>& fn) {
  Impl& I = *impl_;
  if (I.objects.device == nullptr || line >= I.objects.device->interrupts.size()) {
    throw std::invalid_argument("runWithInterruptLock: the device has no interrupt for that line");
  }
  auto interrupt = reinterpret_cast<WDFINTERRUPT>(I.objects.device->interrupts[line]);
  runAtPassive([&] {
    WdfInterruptAcquireLock(interrupt);
    fn();
    WdfInterruptReleaseLock(interrupt);
  });
}

void Platform::duringNextTransition(std::function<void()> application) {
  Impl& I = *impl_;
  if (I.sched.transitionRunning()) {
    throw std::logic_error("duringNextTransition: a PnP or power transition is running");
  }
  I.pnp.application = std::move(application);
}

NtStatus Platform::sleep() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.sleep();
}

NtStatus Platform::resume() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.resume();
}

NtStatus Platform::stop() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.stop();
}

NtStatus Platform::rebalance() {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.pnp.rebalance();
}

bool Platform::deviceExists() const { return impl_->objects.device != nullptr; }

Platform::LiveCounts Platform::liveCounts() const {
  LiveCounts c;
  for (const auto& [handle, obj] : impl_->objects.known) {
    c.objects += obj->alive ? 1 : 0;
    c.deletedKept += obj->alive ? 0 : 1;
  }
  c.systemThreads = impl_->sched.liveSystemThreads();
  c.kernelHandles = impl_->objects.kernelHandles.size();
  c.hostFiles = impl_->files.openCount();
  return c;
}

std::vector<std::string> Platform::liveObjects() const {
  std::vector<const Object*> alive;
  for (const auto& [handle, obj] : impl_->objects.known) {
    if (obj->alive) alive.push_back(obj.get());
  }
  std::sort(alive.begin(), alive.end(), [](const Object* a, const Object* b) { return a->serial < b->serial; });
  std::vector<std::string> out;
  for (const Object* o : alive) out.push_back(o->describe());
  return out;
}

void* Platform::deviceContext() {
  if (impl_->objects.device == nullptr) return nullptr;
  return impl_->objects.device->context.get();
}

std::vector<std::u16string> Platform::deviceInterfaces() const { return impl_->pnp.interfacePaths(); }

Platform::HostPath Platform::hostPathOf(std::u16string_view objectName) const {
  const HostFiles::Mapped m = impl_->files.shownPath(objectName);
  return {m.status, m.status >= 0 ? m.path.string() : std::string()};
}

void Platform::raiseInterrupt(unsigned line) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.interrupts.raiseLine(line);
  if (scope.outermost()) {
    I.verifier.checkStopped();
    I.sched.settle(I.sched.now());
  }
}

void Platform::holdDeferred(bool hold) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.interrupts.setHoldDeferred(hold);
  if (!hold && scope.outermost()) {
    I.verifier.checkStopped();
    I.sched.settle(I.sched.now());
  }
}

void Platform::setPeriodicInterrupt(unsigned line, uint64_t period_ns) {
  impl_->interrupts.setPeriodic(line, period_ns);
}

OpenResult Platform::open(const std::u16string& name, Access access) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.io.open(name, access);
}

NtStatus Platform::close(Handle handle) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.io.close(handle);
}

IoResult Platform::deviceIoControl(Handle handle, uint32_t code, std::span<const uint8_t> input,
                                   size_t outputLength, CompletionHandler onCompletion) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.io.deviceIoControl(handle, code, input, outputLength, std::move(onCompletion));
}

IoResult Platform::read(Handle handle, size_t length, CompletionHandler onCompletion) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  return I.io.read(handle, length, std::move(onCompletion));
}

bool Platform::cancel(Handle handle, RequestId id) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  const bool cancelled = I.io.cancel(handle, id);
  if (cancelled) I.sched.settle(I.sched.now());
  return cancelled;
}

uint64_t Platform::now() const { return impl_->sched.now(); }
const uint64_t* Platform::clock() const { return impl_->sched.clock(); }

void Platform::advance(uint64_t ns) {
  Impl& I = *impl_;
  FacadeScope scope(I);
  I.verifier.checkStopped();
  I.sched.settle(I.sched.now() + ns);
}

void Platform::onTime(std::function<void(uint64_t)> hook) { impl_->sched.addTimeHook(std::move(hook)); }

void Platform::at(uint64_t t_ns, std::function<void()> fn) {
  Event ev;
  ev.kind = Event::Kind::Callback;
  ev.fn = std::move(fn);
  impl_->sched.schedule(t_ns, std::move(ev));
}

std::vector<LogLine> Platform::takeLog(uint64_t* dropped) { return impl_->log.takeLines(dropped); }
std::vector<LogLine> Platform::takeWarnings() {
  return impl_->verifier.takeWarnings();
}

Platform::ProcessorStats Platform::processorStats() const {
  const Scheduler& s = impl_->sched;
  ProcessorStats p;
  p.switches = s.counters().cpuSwitches;
  for (const Cpu& c : s.processors()) {
    p.isrs.push_back(c.isrs);
    p.deferred.push_back(c.deferred);
  }
  p.overlappingDeferred = s.counters().overlappingDeferred;
  p.overlappingWorkItemRuns = s.counters().overlappingWorkItemRuns;
  p.spinTurns = s.counters().spinTurns;
  return p;
}

namespace {

Platform::RoutineTimes routineTimesOf(const Scheduler::Stat& s) {
  Platform::RoutineTimes r;
  if (s.name.empty()) s.name = Scheduler::routineName(s.kind, s.fn);
  r.routine = s.name;
  r.irql = s.irql;
  r.count = s.count;
  r.max_ns = s.max_ns;
  r.total_ns = s.total_ns;
  r.histogram = s.histogram;
  r.median_ns = s.runs.percentile(50);
  r.p99_ns = s.runs.percentile(99);
  r.host_total_ns = s.host_total_ns;
  r.host_max_ns = s.host_max_ns;
  return r;
}

bool byRoutine(const Platform::RoutineTimes& a, const Platform::RoutineTimes& b) {
  return a.routine != b.routine ? a.routine < b.routine : a.irql < b.irql;
}

}  // namespace

std::vector<Platform::RoutineTimes> Platform::routineTimes() const {
  std::vector<RoutineTimes> out;
  for (const auto& [key, s] : impl_->sched.stats()) out.push_back(routineTimesOf(s));
  std::sort(out.begin(), out.end(), byRoutine);
  return out;
}

std::vector<Platform::RoutineTimes> Platform::passiveRoutineTimes() const {
  std::vector<RoutineTimes> out;
  for (const auto& [key, s] : impl_->sched.passiveStats()) out.push_back(routineTimesOf(s));
  std::sort(out.begin(), out.end(), byRoutine);
  return out;
}

}  // namespace vek::host
