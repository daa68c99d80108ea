// The framework's objects as the platform keeps them, and the table that
// owns them: creation with parent and typed context, lookup by handle (a
// stale or wrong handle is a report), deletion of a tree, and the tombs that
// let a use after deletion be recognised. The kernel's handle table (thread
// and file handles) lives here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lock_state.h"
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

#include "tsan.h"

namespace vek::host {

class Verifier;
struct ThreadObj;
class LockGroup;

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
  // The driver's callbacks from the object's attributes.
  PFN_WDF_OBJECT_CONTEXT_CLEANUP evtCleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY evtDestroy = nullptr;
  bool cleanupCalled = false;
  WDF_EXECUTION_LEVEL executionLevel = WdfExecutionLevelInheritFromParent;
  // Deleted by the driver at DISPATCH_LEVEL while its callback was queued
  // or running: the framework deletes it once the callback has returned.
  bool deleteWhenIdle = false;
  std::string describe() const;
};

struct DriverObj : Object {
  DriverObj() : Object(ObjKind::Driver) {}
  WDF_DRIVER_CONFIG config{};
};

struct SpinLockObj : Object {
  SpinLockObj() : Object(ObjKind::SpinLock) {}
  LockState lock;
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
  // Pending when its issuing call returned: the completion goes to
  // onCompletion, the issuer's own handler, rather than into `result`.
  bool reportAsync = false;
  CompletionHandler onCompletion;
  uint64_t ownedSince = 0;  // when the driver last received it
  uint64_t ownedToken = 0;  // tells one ownership from the next
  bool inHandler = false;   // its queue's callback is still running
  std::optional<Completion> result;
  uint8_t* outputPointer();
  uint8_t* inputPointer();
};

struct WorkItemObj : Object {
  WorkItemObj() : Object(ObjKind::WorkItem) {}
  WDF_WORKITEM_CONFIG config{};
  bool queued = false;
  int running = 0;  // runs in progress (two workers may run it at once)
  std::vector<Ctx*> flushers;
};

struct TimerObj : Object {
  TimerObj() : Object(ObjKind::Timer) {}
  WDF_TIMER_CONFIG config{};
  uint64_t token = 0;      // stale expirations carry an older token
  bool scheduled = false;  // an expiration is in the event queue
  bool dpcQueued = false;
  bool running = false;
  bool stopWaiting = false;  // in WdfTimerStop(Wait = TRUE): a restart is ignored
  uint64_t dueAt = 0;    // the instant its expiration is noticed
  uint64_t nominal = 0;  // the instant it is due, before the tick and tolerance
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

// A handle of the kernel's handle table. Every one is a kernel handle: the
// calls that create them require OBJ_KERNEL_HANDLE.
struct KernelHandle {
  enum class Type : uint8_t { Thread, File } type = Type::Thread;
  ThreadObj* thread = nullptr;
  uint32_t fileId = 0;
  ACCESS_MASK grantedAccess = 0;  // what the creating call asked for
};

// What deleting an object means beyond the table: the parts that keep state
// about an object (a timer's queued callback, an interrupt's line, a work
// item's run, a queue's requests) release it here.
class ObjectTeardown {
 public:
  // Before anything of the tree rooted at obj is deleted.
  virtual void beforeTree(Object* obj) = 0;
  // For each object of the tree, children first.
  virtual void teardown(Object* obj) = 0;
  // Runs one of the driver's object callbacks (cleanup, destroy).
  virtual void objectCallback(Object* obj, const char* what, PFN_WDF_OBJECT_CONTEXT_CLEANUP fn) = 0;

 protected:
  ~ObjectTeardown() = default;
};

class Objects {
 public:
  Objects(Verifier& verifier, ObjectTeardown& teardown)
      : verifier_(verifier), teardown_(teardown) {}

  // The framework objects, live and buried.
  std::unordered_map<const void*, std::unique_ptr<Object>> known;
  DriverObj* driver = nullptr;
  DeviceObj* device = nullptr;

  template <class T>
  T* create(Object* parent, PWDF_OBJECT_ATTRIBUTES attributes);
  // Inline for a handle among the last used and alive (nearly every call);
  // the table and the reports otherwise.
  Object* lookup(const void* handle, const char* function) {
    const Recent& r = recent_[recentSlot(handle)];
    if (r.handle == handle && handle != nullptr && r.object->alive) return r.object;
    return lookupFull(handle, function);
  }
  Object* lookupFull(const void* handle, const char* function);
  // The object of a handle among the last used, alive and of `kind`; null
  // otherwise, and the caller takes the full lookup with its reports. For
  // the kinds whose lookup says nothing to the thread sanitizer.
  template <class T>
  T* recentAs(const void* handle, ObjKind kind) const {
    const Recent& r = recent_[recentSlot(handle)];
    if (r.handle != handle || handle == nullptr || !r.object->alive || r.object->kind != kind) return nullptr;
    return static_cast<T*>(r.object);
  }
  template <class T>
  T* as(const void* handle, ObjKind kind, const char* function) {
    Object* o = lookup(handle, function);
    if (o->kind != kind) wrongType(o, kind, function);
    // Requests and queues change hands under the framework's own locks.
    if (kind == ObjKind::Request || kind == ObjKind::Queue) {
      tsanAcquire(o);
      tsanRelease(o);
    }
    return static_cast<T*>(o);
  }
  void deleteObject(Object* obj);
  void bury(Object* obj);
  // What the framework does at a driver's WdfObjectDelete of a timer or a
  // work item at DISPATCH_LEVEL, where it cannot wait for the callback:
  // true when the deletion waits for the callback's end.
  bool deferDeletion(Object* obj, KIRQL irql);
  // The end of a callback of an object whose deletion waits for it.
  void deleteIfIdle(Object* obj);

  // --- kernel objects and handles ---------------------------------------------
  std::map<uint64_t, KernelHandle> kernelHandles;
  std::vector<std::unique_ptr<ThreadObj>> threadObjs;
  uint64_t addKernelHandle(const KernelHandle& handle);
  ThreadObj* findThread(const void* object) const;

 private:
  [[noreturn]] void wrongType(const Object* o, ObjKind kind, const char* function);
  void takeAttributes(Object* obj, PWDF_OBJECT_ATTRIBUTES attributes);
  void runCleanups(Object* obj);
  void deleteTree(Object* obj);

  Verifier& verifier_;
  ObjectTeardown& teardown_;
  uint64_t nextSerial_ = 1;
  std::deque<Object*> tombs_;
  // The handles looked up last, by a few bits of their address: the driver
  // uses a handful of objects over and over (its interrupts, spin locks,
  // device), and a hit saves the hash table. Emptied when an object is
  // finally freed, since its address may come back for a new one.
  struct Recent {
    const void* handle = nullptr;
    Object* object = nullptr;
  };
  static constexpr size_t kRecent = 16;
  Recent recent_[kRecent];
  static size_t recentSlot(const void* handle) {
    return (reinterpret_cast<uintptr_t>(handle) >> 4) % kRecent;
  }
  uint64_t nextKernelHandle_ = 0x100;
};

template <class T>
T* Objects::create(Object* parent, PWDF_OBJECT_ATTRIBUTES attributes) {
  auto owned = std::make_unique<T>();
  T* obj = owned.get();
  obj->serial = nextSerial_++;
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
  takeAttributes(obj, attributes);
  known[obj] = std::move(owned);
  return obj;
}

}  // namespace vek::host
