// The verifier's reporting: the rule, the object, the stack of contexts and
// the virtual time; the machine stops at the first report. And the fault
// injection counters.
#include "verifier.h"

#include "objects.h"
#include "scheduler.h"
#include "vek/host/platform.h"

namespace vek::host {

std::string Verifier::contextStack() const {
  std::string s = sched_.current()->name;
  for (const Frame& f : sched_.current()->frames) {
    s += " > ";
    s += Scheduler::routineName(f.kind, f.fn);
    s += " (IRQL ";
    s += std::to_string(int(f.irql));
    s += ")";
  }
  s += " at IRQL " + std::to_string(int(sched_.irql()));
  return s;
}

Verifier::Warning& Verifier::nextWarning(uint64_t t_ns) {
  Warning* w;
  if (warnings_.size() < kMaxWarnings) {
    w = &warnings_.emplace_back();
  } else {
    w = &warnings_[warningsHead_];
    warningsHead_ = (warningsHead_ + 1) % kMaxWarnings;
    w->text.clear();
    w->in = nullptr;
  }
  w->t_ns = t_ns;
  return *w;
}

void Verifier::warn(uint64_t t_ns, std::string text) { nextWarning(t_ns).text = std::move(text); }

void Verifier::warnStall(uint64_t t_ns, ULONG microSeconds, KIRQL irql, uint64_t limitUs, const char* kind,
                         const void* fn) {
  if (fn != lastRoutine_ || kind != lastKind_ || lastRoutineName_ == nullptr) {
    auto it = routineNames_.find({kind, fn});
    if (it == routineNames_.end()) it = routineNames_.emplace(std::pair{kind, fn}, Scheduler::routineName(kind, fn)).first;
    lastKind_ = kind;
    lastRoutine_ = fn;
    lastRoutineName_ = &it->second;
  }
  Warning& w = nextWarning(t_ns);
  w.in = lastRoutineName_;
  w.microSeconds = microSeconds;
  w.irql = irql;
  w.limitUs = limitUs;
}

std::string Verifier::stallWarningText(ULONG microSeconds, KIRQL irql, const std::string& in, uint64_t limitUs) {
  return "KeStallExecutionProcessor(" + std::to_string(microSeconds) + ") at IRQL " + std::to_string(int(irql)) +
         " in " + in + ": beyond the " + std::to_string(limitUs) + " us the documentation advises";
}

std::vector<LogLine> Verifier::takeWarnings() {
  std::vector<LogLine> out;
  out.reserve(warnings_.size());
  for (size_t i = 0; i < warnings_.size(); ++i) {
    Warning& w = warnings_[(warningsHead_ + i) % warnings_.size()];
    if (w.in == nullptr) {
      out.push_back(LogLine{w.t_ns, std::move(w.text)});
      continue;
    }
    out.push_back(LogLine{w.t_ns, stallWarningText(w.microSeconds, w.irql, *w.in, w.limitUs)});
  }
  warnings_.clear();
  warningsHead_ = 0;
  return out;
}

void Verifier::violation(const std::string& rule, const std::string& object) {
  // The exception's type says it is the verifier's; whoever shows the text
  // adds its own label (the console writes "verifier: " before it).
  std::string msg = rule;
  if (!object.empty()) msg += "; object: " + object;
  msg += "; contexts: " + contextStack();
  msg += "; t=" + std::to_string(sched_.now()) + " ns";
  stopped_ = true;
  violationText_ = msg;
  throw VerifierViolation(msg);
}

void Verifier::checkStopped() {
  if (pendingViolation_) std::rethrow_exception(takePending());
  if (stopped_) throw VerifierViolation(violationText_);
}

void Verifier::requireBelowDispatch(const char* function) {
  if (sched_.irql() >= DISPATCH_LEVEL) {
    violation(std::string(function) + " called at IRQL " + std::to_string(int(sched_.irql())) +
                  " (only below DISPATCH_LEVEL" +
                  (sched_.heldSpinLocks() > 0 ? ", and never while holding a spin lock)" : ")"),
              "");
  }
}

void Verifier::requireAtMostDispatch(const char* function) {
  if (sched_.irql() > DISPATCH_LEVEL) {
    violation(std::string(function) + " called at IRQL " + std::to_string(int(sched_.irql())) +
                  " (at most DISPATCH_LEVEL)",
              "");
  }
}

void Verifier::requirePassive(const char* function) {
  if (sched_.irql() != PASSIVE_LEVEL) {
    violation(std::string(function) + " called at IRQL " + std::to_string(int(sched_.irql())) +
                  " (only at PASSIVE_LEVEL)",
              "");
  }
}

void Verifier::requireNoDriverLock(const char* function, const Object* obj) {
  if (sched_.heldSpinLocks() > 0 || sched_.heldInterruptLocks() > 0) {
    violation(std::string(function) + " called while the driver holds a lock",
              obj != nullptr ? obj->describe() : "");
  }
}

std::optional<NTSTATUS> Verifier::fault(Fault f, std::optional<uint32_t> objectAttributes) {
  FaultState& s = faults[static_cast<size_t>(f)];
  if (s.hook && !s.hookRunning) {
    // A copy: the hook may replace or clear itself.
    const std::function<void(std::optional<uint32_t>)> hook = s.hook;
    s.hookRunning = true;
    try {
      hook(objectAttributes);
    } catch (...) {
      s.hookRunning = false;
      throw;
    }
    s.hookRunning = false;
  }
  ++s.calls;
  if (s.at.empty()) return std::nullopt;
  auto it = s.at.find(s.calls);
  if (it == s.at.end()) return std::nullopt;
  NTSTATUS st = it->second;
  s.at.erase(it);
  return st;
}

}  // namespace vek::host
