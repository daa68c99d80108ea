// The machine as a whole: its parts wired together, the machine a host
// thread belongs to, and what deleting an object releases in each part.
#include "impl.h"

#include <cstdio>
#include <cstdlib>

namespace vek::host {

namespace {

// The newest machine: a test thread may call driver code directly, outside
// any facade call, as the caller's context of that machine.
std::atomic<Impl*> newestImpl{nullptr};

}  // namespace

namespace detail {
constinit thread_local Impl* tlImpl = nullptr;

Impl& currentOutside() {
  if (Impl* i = newestImpl.load(std::memory_order_acquire)) return *i;
  std::fprintf(stderr, "vek platform: kernel or framework call on a thread without a machine\n");
  std::abort();
}
}  // namespace detail

using detail::tlImpl;

void setCurrent(Impl* impl) { tlImpl = impl; }

FacadeScope::FacadeScope(Impl& impl)
    : impl_(impl), previous_(tlImpl), outermost_(impl.facadeDepth == 0), tsanWas_(tsanIgnore(true)) {
  tlImpl = &impl;
  ++impl_.facadeDepth;
}
// The host thread that owns the machine is both the outside world and the
// caller's context, which runs PnP, power, file and request callbacks: its
// accesses are checked only inside those routines, and it acquires nothing
// when a facade call returns. So a work item's plain write in one call and a
// handler's unlocked write in the next are a race the sanitizer reports, as
// it does within one call (tsan.h).
FacadeScope::~FacadeScope() {
  tsanIgnore(tsanWas_);
  --impl_.facadeDepth;
  tlImpl = previous_;
}

}  // namespace vek::host

using namespace vek::host;

Platform::Impl::Impl(const PlatformOptions& o)
    : options(o),
      sched(options, interrupts, verifier),
      interrupts(sched, verifier),
      verifier(sched),
      objects(verifier, *this),
      ports(options, sched),
      io(sched, verifier, objects),
      pnp(sched, interrupts, verifier, objects, io),
      files(o.dataDirectory),
      log(o.logLineLimit, o.logByteLimit) {
  if (options.busNs8 == 0) options.busNs8 = 1;
  if (options.counterFrequencyHz == 0) options.counterFrequencyHz = 10000000;
  sched.setCallerWork([this] { return io.runDueCloses() || io.dispatchQueues(); });
  sched.setOnThreadStart([this] { setCurrent(this); });
  sched.setCallbackEnded([this](Object* o) { objects.deleteIfIdle(o); });
  pnp.powerChanged = [this](bool powered) {
    ports.devicePowered = powered;
    if (devicePowerHook) devicePowerHook(powered);
  };
  ports.unpoweredAccess = [this](USHORT port) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "port 0x%x", unsigned(port));
    verifier.violation("port access while the device has no power (after D0 exit and before the next D0 "
                       "entry, or after release hardware)",
                       buf);
  };
  interrupts.setCallbackEnded([this](Object* o) { objects.deleteIfIdle(o); });
  newestImpl.store(this, std::memory_order_release);
}

Platform::Impl::~Impl() {
  Impl* self = this;
  newestImpl.compare_exchange_strong(self, nullptr);
  sched.killThreads();
}

// The framework stops a timer and flushes its callback before deleting it:
// a callback already queued runs, while all of the tree is still alive. At
// DISPATCH_LEVEL nothing can wait; there the queued callback is dropped.
void Platform::Impl::beforeTree(Object* obj) {
  tsanAcquire(&tsanWorld);
  if (interrupts.stopTimers(obj) && sched.irql() < DISPATCH_LEVEL) interrupts.runDpcs(true);
}

void Platform::Impl::objectCallback(Object* obj, const char* what, PFN_WDF_OBJECT_CONTEXT_CLEANUP fn) {
  sched.pushFrame(what, reinterpret_cast<const void*>(fn));
  fn(reinterpret_cast<WDFOBJECT>(obj));
  sched.popFrame(true);
}

void Platform::Impl::teardown(Object* obj) {
  switch (obj->kind) {
    case ObjKind::Timer: interrupts.forgetTimer(static_cast<TimerObj*>(obj)); break;
    case ObjKind::WorkItem: sched.flushWorkItem(static_cast<WorkItemObj*>(obj)); break;
    case ObjKind::Interrupt: interrupts.forgetInterrupt(static_cast<InterruptObj*>(obj)); break;
    case ObjKind::Queue: io.cancelQueue(static_cast<QueueObj*>(obj)); break;
    case ObjKind::SpinLock:
      if (static_cast<SpinLockObj*>(obj)->lock.held()) {
        verifier.violation("spin lock deleted while held", obj->describe());
      }
      break;
    default: break;
  }
}
