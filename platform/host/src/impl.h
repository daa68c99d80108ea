// The host platform's machine: the composition of its parts, each owning
// its state (scheduler.h, interrupts.h, verifier.h, objects.h, ports.h,
// io_manager.h, pnp_power.h, host_files.h). The files that implement the
// kernel calls, the framework calls and the facade reach the parts through
// it.
#pragma once

#include "dbgprint_format.h"
#include "host_files.h"
#include "interrupts.h"
#include "io_manager.h"
#include "locks.h"
#include "objects.h"
#include "pnp_power.h"
#include "ports.h"
#include "scheduler.h"
#include "tsan.h"
#include "verifier.h"
#include "vek/host/platform.h"

struct vek::host::Platform::Impl final : vek::host::ObjectTeardown {
  explicit Impl(const PlatformOptions& options);
  ~Impl();

  PlatformOptions options;
  Scheduler sched;
  Interrupts interrupts;
  Verifier verifier;
  Objects objects;
  PortBus ports;
  IoManager io;
  PnpPower pnp;
  HostFiles files;
  LogCapture log;
  int facadeDepth = 0;
  std::function<void(bool powered)> devicePowerHook;

  // What deleting an object releases in the parts.
  void beforeTree(Object* obj) override;
  void teardown(Object* obj) override;
  void objectCallback(Object* obj, const char* what, PFN_WDF_OBJECT_CONTEXT_CLEANUP fn) override;
};

namespace vek::host {

using Impl = Platform::Impl;

namespace detail {
extern constinit thread_local Impl* tlImpl;
Impl& currentOutside();
}  // namespace detail

// The machine the calling host thread belongs to. Inline: every port
// access and framework call asks.
inline Impl& current() {
  if (Impl* i = detail::tlImpl) return *i;
  return detail::currentOutside();
}
inline Impl* currentOrNull() { return detail::tlImpl; }  // the machine this thread entered, if any
// The same, at the entry of a framework or kernel call: a switch point,
// where another processor may go on first.
inline Impl& enter() {
  Impl& I = current();
  if (I.sched.multi()) I.sched.interleave();
  return I;
}
void setCurrent(Impl* impl);

// Marks a facade call for the duration of a scope: nested calls (a board
// model reacting to a port access) do not run the machine themselves.
class FacadeScope {
 public:
  explicit FacadeScope(Impl& impl);
  ~FacadeScope();
  bool outermost() const { return outermost_; }

 private:
  Impl& impl_;
  Impl* previous_;
  bool outermost_;
  bool tsanWas_;
};

}  // namespace vek::host
