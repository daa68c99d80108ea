// The host platform's machine: objects, execution contexts, the executor in
// virtual time, and the verifier's bookkeeping. Shared by the files that
// implement the kernel calls, the framework calls and the facade.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dbgprint_format.h"
#include "host_files.h"
#include "vek/host/platform.h"

#include <ntddk.h>
#include <wdf.h>

// Opaque kernel and framework types the seam headers only name.
struct _DRIVER_OBJECT {
  int unused;
};
struct _OBJECT_TYPE {
  const char* name;
};

struct WDFDEVICE_INIT {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool hasPnp = false;
  WDF_FILEOBJECT_CONFIG fileConfig{};
  bool hasFileConfig = false;
  std::u16string name;
  DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
  bool exclusive = false;
};

namespace vek::host {

// Thrown into a system thread's stack to end it (PsTerminateSystemThread,
// platform shutdown); caught by the thread's trampoline only.
struct ThreadExit {};

enum class ObjKind : uint8_t {
  Driver,
  Device,
  SpinLock,
  Interrupt,
  Queue,
  Request,
  WorkItem,
  Timer,
  Memory,
  FileObject,
  ResList,
};
const char* kindName(ObjKind kind);

struct Ctx;
struct DeviceObj;
struct QueueObj;
struct RequestObj;
struct FileObj;

struct Object {
  explicit Object(ObjKind k) : kind(k) {}
  virtual ~Object() = default;
  ObjKind kind;
  uint64_t serial = 0;
  bool alive = true;
  Object* parent = nullptr;
  std::vector<Object*> children;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
  std::unique_ptr<std::byte[]> context;
  size_t contextSize = 0;
  std::string describe() const;
};

struct DriverObj : Object {
  DriverObj() : Object(ObjKind::Driver) {}
  WDF_DRIVER_CONFIG config{};
};

// The lock an interrupt's service routine runs under, shared by every
// interrupt created with the same spin lock.
struct LockGroup {
  KIRQL syncIrql = 5;
  bool held = false;
  Ctx* holder = nullptr;
  size_t holderDepth = 0;
  KIRQL savedIrql = 0;
  std::vector<struct InterruptObj*> members;
};

struct SpinLockObj : Object {
  SpinLockObj() : Object(ObjKind::SpinLock) {}
  bool held = false;
  Ctx* holder = nullptr;
  size_t holderDepth = 0;
  KIRQL savedIrql = 0;
  LockGroup* interruptGroup = nullptr;  // set when handed to interrupts
};

struct InterruptObj : Object {
  InterruptObj() : Object(ObjKind::Interrupt) {}
  DeviceObj* device = nullptr;
  WDF_INTERRUPT_CONFIG config{};
  LockGroup* group = nullptr;
  KIRQL dirql = 5;
  bool connected = false;
  bool dpcQueued = false;
  int line = -1;
};

struct QueueObj : Object {
  QueueObj() : Object(ObjKind::Queue) {}
  DeviceObj* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  bool powerManaged = true;  // WdfUseDefault means TRUE for a function driver
  std::deque<RequestObj*> waiting;
  RequestObj* presented = nullptr;  // sequential: the one request in flight
};

struct MemoryObj : Object {
  MemoryObj() : Object(ObjKind::Memory) {}
  uint8_t* buffer = nullptr;
  size_t size = 0;
};

struct RequestObj : Object {
  RequestObj() : Object(ObjKind::Request) {}
  enum class Type : uint8_t { Create, Read, DeviceControl } type = Type::Read;
  enum class State : uint8_t { Framework, Queued, Driver, Completed } state = State::Framework;
  QueueObj* queue = nullptr;        // where it waits, or the queue that presented it
  QueueObj* presentedBy = nullptr;  // sequential queue whose slot it occupies
  FileObj* file = nullptr;
  ULONG code = 0;
  size_t inLength = 0;
  size_t outLength = 0;
  std::vector<uint8_t> systemBuffer;  // buffered: max(in, out); direct: the input
  std::vector<uint8_t> directOutput;  // direct methods: the caller's output buffer
  bool directOut = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  RequestId appId = 0;
  bool reportAsync = false;
  uint64_t ownedSince = 0;   // when the driver last received it
  uint64_t ownedToken = 0;   // tells one ownership from the next
  bool inHandler = false;    // its queue's callback is still running
  std::optional<Completion> result;
  uint8_t* outputPointer();
  uint8_t* inputPointer();
};

struct WorkItemObj : Object {
  WorkItemObj() : Object(ObjKind::WorkItem) {}
  WDF_WORKITEM_CONFIG config{};
  bool queued = false;
  bool running = false;
  std::vector<Ctx*> flushers;
};

struct TimerObj : Object {
  TimerObj() : Object(ObjKind::Timer) {}
  WDF_TIMER_CONFIG config{};
  uint64_t token = 0;      // stale expirations carry an older token
  bool scheduled = false;  // an expiration is in the event queue
  bool dpcQueued = false;
  bool running = false;
  uint64_t dueAt = 0;
};

struct FileObj : Object {
  FileObj() : Object(ObjKind::FileObject) {}
  DeviceObj* device = nullptr;
  Handle handle = 0;
  uint32_t granted = 0;
  bool cleanedUp = false;  // the handle is closed; EvtFileClose waits for its requests
};

struct ResListObj : Object {
  ResListObj() : Object(ObjKind::ResList) {}
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> entries;
  std::vector<bool> present;
};

struct DeviceObj : Object {
  DeviceObj() : Object(ObjKind::Device) {}
  WDFDEVICE_INIT init;
  enum class Pnp : uint8_t { Added, Started, Sleeping, Stopped } pnp = Pnp::Added;
  std::vector<std::u16string> links;
  std::vector<std::u16string> interfaces;
  std::vector<InterruptObj*> interrupts;
  std::vector<QueueObj*> queues;
  QueueObj* defaultQueue = nullptr;
  ResListObj* raw = nullptr;
  ResListObj* translated = nullptr;
  uint32_t openCount = 0;
  bool queuesStopped = false;  // leaving D0: power-managed queues deliver nothing
};

struct Frame {
  const char* kind;  // "ISR", "DPC", "timer", "work item", callback names
  const void* fn;
  KIRQL irql;
  uint64_t start;
  uint64_t nested = 0;
};

struct ThreadObj;

// One execution context with a host stack: the caller (outside world, PnP
// and application calls), the system worker, or a system thread.
struct Ctx {
  enum class Kind : uint8_t { Caller, Worker, System } kind = Kind::Caller;
  enum class State : uint8_t { Running, Ready, Blocked, Idle, Done } state = State::Ready;
  std::string name;
  std::atomic<uint32_t> baton{0};
  std::thread thread;
  bool kill = false;
  bool started = false;
  uint64_t idleTarget = 0;
  uint64_t waitToken = 0;
  uint64_t blockedSince = 0;
  uint64_t runningSince = 0;  // its outermost routine started, or its last wait ended
  std::vector<Frame> frames;
  PKSTART_ROUTINE start = nullptr;
  PVOID startContext = nullptr;
  ThreadObj* threadObj = nullptr;
  bool preempted = false;  // in the ready queue because it was preempted, not woken
};

struct ThreadObj {
  Ctx* ctx = nullptr;
  long refs = 0;
  bool done = false;
  std::vector<Ctx*> waiters;
};

struct KernelHandle {
  enum class Type : uint8_t { Thread, File } type = Type::Thread;
  ThreadObj* thread = nullptr;
  uint32_t fileId = 0;
};

struct Event {
  enum class Kind : uint8_t { Line, Periodic, Timer, Wake, Callback } kind = Kind::Callback;
  unsigned line = 0;
  uint64_t token = 0;
  TimerObj* timer = nullptr;
  Ctx* ctx = nullptr;
  std::function<void()> fn;
};

struct Line {
  InterruptObj* intr = nullptr;
  bool pending = false;
  uint64_t raisedSeq = 0;  // order of raising among pending lines
  uint64_t period = 0;
  uint64_t periodicToken = 0;
};

struct DpcEntry {
  InterruptObj* intr = nullptr;
  TimerObj* timer = nullptr;
};

// Functions that can be told to fail (faults.cpp has their statuses).
enum class Fault : uint8_t {
  WdfDriverCreate,
  WdfDeviceInitAssignName,
  WdfDeviceCreate,
  WdfDeviceCreateSymbolicLink,
  WdfDeviceCreateDeviceInterface,
  WdfSpinLockCreate,
  WdfInterruptCreate,
  WdfIoQueueCreate,
  WdfWorkItemCreate,
  WdfTimerCreate,
  WdfIoQueueRetrieveNextRequest,
  WdfRequestForwardToIoQueue,
  WdfRequestRetrieveInputBuffer,
  WdfRequestRetrieveOutputBuffer,
  WdfRequestRetrieveOutputMemory,
  WdfMemoryCopyFromBuffer,
  PsCreateSystemThread,
  ObReferenceObjectByHandle,
  ZwCreateFile,
  ZwWriteFile,
  ZwQueryInformationFile,
  ZwSetInformationFile,
  ZwClose,
  ZwWaitForSingleObject,
  Count
};

}  // namespace vek::host

struct vek::host::Platform::Impl {
  explicit Impl(const PlatformOptions& options);
  ~Impl();

  PlatformOptions options;

  // --- contexts and the baton -------------------------------------------------
  Ctx caller;
  Ctx* current = nullptr;
  std::deque<Ctx*> ready;
  std::vector<std::unique_ptr<Ctx>> threads;  // worker and system threads
  Ctx* worker = nullptr;
  std::deque<WorkItemObj*> workQueue;
  int facadeDepth = 0;
  bool stopped = false;
  std::string violationText;
  std::exception_ptr pendingViolation;
  bool shuttingDown = false;

  void passBaton(Ctx* self, Ctx* next);  // returns when self holds it again
  void handOff(Ctx* next);              // the calling thread gives it away for good
  void reschedule();
  void idleStep();
  void makeReady(Ctx* ctx);
  void blockCurrent();
  void startWorker();
  void workerMain(Ctx* self);
  void systemThreadMain(Ctx* self);
  void exitThread(Ctx* self);
  void killThreads();

  // --- time and events --------------------------------------------------------
  uint64_t now = 0;
  uint64_t eventSeq = 0;
  std::map<std::pair<uint64_t, uint64_t>, Event> events;
  std::vector<std::function<void(uint64_t)>> timeHooks;
  std::chrono::steady_clock::time_point paceStartWall{};
  uint64_t paceStartVirtual = 0;
  bool paceStarted = false;

  void schedule(uint64_t t, Event ev);
  void setNow(uint64_t t);
  void processEventsUpTo(uint64_t t);
  void handleEvent(Event& ev);
  // A time-advance point of running code. A stall takes interrupts, DPCs
  // and a newly ready context at the instant each event falls due inside it;
  // an instruction (a port access, a counter read) is indivisible and takes
  // them at its end. A stall or a counter read at passive level is a busy
  // wait: there the processor goes to any ready passive context, also one
  // preempted earlier, so that what a spinning context waits for can end.
  enum class Step : uint8_t { Stall, CounterRead, PortAccess };
  void advanceBy(uint64_t ns, Step step);
  // Kernel time (100 ns units; negative: relative, positive: absolute system
  // time) to an instant of virtual time.
  uint64_t dueInstant(int64_t t100) const;
  void maybePreempt(bool busyWait);
  void pace(uint64_t t);

  // --- IRQL, interrupts, DPCs ------------------------------------------------
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<Line> lines;
  std::deque<DpcEntry> dpcs;
  bool holdDeferred = false;
  int heldSpinLocks = 0;
  int heldInterruptLocks = 0;
  bool dispatchPending = false;
  uint64_t raiseSeq = 0;

  void raiseLine(unsigned line);
  bool deliverInterrupts();
  bool runDpcs(bool flush = false);  // flush: also while deferred routines are held
  void serviceNow();
  void lowerIrql(KIRQL to);
  void queueDpc(DpcEntry entry);
  void connectInterrupts(DeviceObj* dev);
  void disconnectInterrupts(DeviceObj* dev);

  // --- routine timing ----------------------------------------------------------
  struct Stat {
    std::string name;
    int irql = 0;
    uint64_t count = 0, max_ns = 0, total_ns = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(9, 0);
  };
  std::map<std::pair<const void*, int>, Stat> stats;
  void pushFrame(const char* kind, const void* fn);
  void popFrame(bool record);
  static std::string routineName(const char* kind, const void* fn);

  // --- verifier ------------------------------------------------------------------
  [[noreturn]] void violation(const std::string& rule, const std::string& object);
  std::string contextStack() const;
  void requireBelowDispatch(const char* function);
  void requirePassive(const char* function);
  void requireNoDriverLock(const char* function, const Object* obj);
  void checkStopped();

  // --- objects -------------------------------------------------------------------
  uint64_t nextSerial = 1;
  std::unordered_map<const void*, std::unique_ptr<Object>> known;  // live and buried
  std::deque<Object*> tombs;
  DriverObj* driver = nullptr;
  DeviceObj* device = nullptr;
  std::vector<std::unique_ptr<LockGroup>> lockGroups;

  template <class T>
  T* create(Object* parent, PWDF_OBJECT_ATTRIBUTES attributes);
  Object* lookup(const void* handle, const char* function);
  template <class T>
  T* as(const void* handle, ObjKind kind, const char* function) {
    Object* o = lookup(handle, function);
    if (o->kind != kind) {
      violation(std::string(function) + ": handle of the wrong type (expected " + kindName(kind) +
                    ")",
                o->describe());
    }
    return static_cast<T*>(o);
  }
  void deleteObject(Object* obj);
  void bury(Object* obj);

  // --- fault injection -------------------------------------------------------------
  struct FaultState {
    uint64_t calls = 0;
    std::multimap<uint64_t, NTSTATUS> at;
  };
  FaultState faults[static_cast<size_t>(Fault::Count)];
  std::optional<NTSTATUS> fault(Fault f);

  // --- port bus -----------------------------------------------------------------
  struct Window {
    uint16_t base, length;
    std::string name;
    PortWindow* window;
  };
  std::vector<Window> windows;
  std::deque<PortAccess> portTrace;
  uint64_t portTraceDropped = 0;  // since the last takePortTrace
  uint32_t portIn(USHORT port, unsigned width, PortOp op);
  void portOut(USHORT port, UCHAR value);
  void tracePort(const PortAccess& access);

  // --- kernel handles, threads, files ------------------------------------------
  std::map<uint64_t, KernelHandle> kernelHandles;
  uint64_t nextKernelHandle = 0x100;
  std::vector<std::unique_ptr<ThreadObj>> threadObjs;
  HostFiles files;
  LogCapture log;
  void sleepUntil(uint64_t t);

  // --- PnP and I/O manager ----------------------------------------------------------
  DriverEntryFn driverEntry = nullptr;
  bool inDeviceAdd = false;  // EvtDriverDeviceAdd is running
  bool driverLoaded = false;
  ResourceLists resources;
  std::map<Handle, FileObj*> handles;
  std::set<Handle> orphanHandles;
  Handle nextHandle = 1;
  RequestId nextRequestId = 1;
  std::vector<Completion> completions;
  std::vector<std::u16string> interfacePaths() const;

  // Requests the driver owns (presented or retrieved, not yet completed,
  // forwarded or requeued), and the watchdog on each.
  // Keyed by ownership token, which grows with time: the first is the
  // oldest. One watchdog event at a time looks at the oldest.
  std::map<uint64_t, RequestObj*> owned;
  uint64_t ownershipCount = 0;
  bool requestWatchdogScheduled = false;
  void takeOwnership(RequestObj* r);
  void releaseOwnership(RequestObj* r);
  void scheduleRequestWatchdog(uint64_t at);
  bool fileHasOwnedRequests(const FileObj* f) const;
  // Files whose handle is closed and whose last request has completed:
  // their EvtFileClose is due at the next passive point of the caller.
  std::vector<FileObj*> closesDue;
  bool runDueCloses();
  void closeFile(FileObj* f);

  void settle(uint64_t target);
  bool dispatchQueues();
  void dispatchQueue(QueueObj* q);
  void present(QueueObj* q, RequestObj* r);
  void enqueue(QueueObj* q, RequestObj* r);
  void complete(RequestObj* r, NTSTATUS status, ULONG_PTR information, const char* function);
  void cancelFileRequests(FileObj* file);
  void purgeQueues(DeviceObj* dev);
  bool powered(const DeviceObj* dev) const { return dev->pnp == DeviceObj::Pnp::Started; }
  // Whether a queue hands requests to the driver now: a power-managed one
  // only in D0 (and not while D0 is being left).
  bool queueDelivers(const QueueObj* q) const;
  void drainPowerManagedQueues(DeviceObj* dev);
  NTSTATUS callPnp(const char* what, const void* fn, const std::function<NTSTATUS()>& call);
  void callPassive(const char* what, const void* fn, const std::function<void()>& call);
  NTSTATUS prepareAndPowerUp(DeviceObj* dev);
  void releaseHardware(DeviceObj* dev);
  void removeDevice(DeviceObj* dev);
  void checkNoThreadOutlives(DeviceObj* dev);
  IoResult issue(RequestObj* r);
};

namespace vek::host {

using Impl = Platform::Impl;

// The machine the calling host thread belongs to.
Impl& current();
Impl* currentOrNull();  // the machine this thread entered, if any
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
};

template <class T>
T* Impl::create(Object* parent, PWDF_OBJECT_ATTRIBUTES attributes) {
  auto owned = std::make_unique<T>();
  T* obj = owned.get();
  obj->serial = nextSerial++;
  if (attributes != nullptr && attributes->ParentObject != nullptr) {
    parent = lookup(attributes->ParentObject, "object attributes ParentObject");
  }
  obj->parent = parent;
  if (parent != nullptr) parent->children.push_back(obj);
  if (attributes != nullptr && attributes->ContextTypeInfo != nullptr) {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info = attributes->ContextTypeInfo->UniqueType != nullptr
                                              ? attributes->ContextTypeInfo->UniqueType
                                              : attributes->ContextTypeInfo;
    size_t size = info->ContextSize;
    if (attributes->ContextSizeOverride > size) size = attributes->ContextSizeOverride;
    obj->contextType = info;
    obj->contextSize = size;
    obj->context = std::make_unique<std::byte[]>(size == 0 ? 1 : size);  // zero-filled
  }
  known[obj] = std::move(owned);
  return obj;
}

}  // namespace vek::host
