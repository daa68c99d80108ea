// Kernel, HAL and port calls of the seam: debug output, IRQL, system
// threads and waits, files, busy waits, the performance counter and the
// processor's I/O-port instructions.
#include <cstdio>
#include <cstring>
#include <string>

#include <ntifs.h>  // ZwWaitForSingleObject

#include "impl.h"

using namespace vek::host;

namespace {

_OBJECT_TYPE threadType{"Thread"};
POBJECT_TYPE threadTypePointer = &threadType;

// A handle opened without OBJ_KERNEL_HANDLE goes into the handle table of
// whatever process the driver runs in (an application's, in a request
// handler), where that process can use or close it.
void requireKernelHandle(Impl& I, POBJECT_ATTRIBUTES attributes, const char* function) {
  VEK_SEAM_SCOPE();
  if (attributes == nullptr || (attributes->Attributes & OBJ_KERNEL_HANDLE) == 0) {
    I.verifier.violation(std::string(function) +
                    " without OBJ_KERNEL_HANDLE in its object attributes (the handle would "
                    "belong to the calling process)",
                "");
  }
}

// What a call hook sees of a call's object attributes.
std::optional<uint32_t> attributesOf(POBJECT_ATTRIBUTES attributes) {
  if (attributes == nullptr) return std::nullopt;
  return static_cast<uint32_t>(attributes->Attributes);
}

}  // namespace

extern "C" {

POBJECT_TYPE* PsThreadType = &threadTypePointer;

ULONG __cdecl DbgPrint(PCSTR Format, ...) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  if (I.sched.irql() > PASSIVE_LEVEL && usesUnicodeConversion(Format)) {
    I.verifier.violation(std::string("DbgPrint with a Unicode format code above PASSIVE_LEVEL (IRQL ") +
                    std::to_string(int(I.sched.irql())) + "): \"" + (Format != nullptr ? Format : "") + "\"",
                "");
  }
  va_list args;
  va_start(args, Format);
  std::string text = formatWindows(Format, args);
  va_end(args);
  I.log.print(I.sched.now(), text);
  if (I.options.liveTrace) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  return STATUS_SUCCESS;
}

VOID DbgBreakPoint(VOID) {
  VEK_SEAM_SCOPE();
  current().verifier.violation("DbgBreakPoint reached", "");
}

VOID VekAssertionFailed(PCSTR expression, PCSTR file, ULONG line) {
  VEK_SEAM_SCOPE();
  current().verifier.violation(std::string("assertion failed: ") + expression + " at " + file + ":" +
                          std::to_string(line),
                      "");
}

VOID VekPagedCodeCheck(PCSTR function) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  if (I.sched.irql() >= DISPATCH_LEVEL) {
    I.verifier.violation(std::string("pageable code ") + function + " ran at IRQL " +
                    std::to_string(int(I.sched.irql())),
                "");
  }
}

KIRQL KeGetCurrentIrql(VOID) {
  VEK_SEAM_SCOPE();
  return current().sched.irql();
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  VEK_SEAM_SCOPE();
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t n = 0;
  while (SourceString[n] != 0) ++n;
  if (n > 32766) n = 32766;
  DestinationString->Length = USHORT(n * sizeof(WCHAR));
  DestinationString->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  VEK_SEAM_SCOPE();
  const auto* a = static_cast<const uint8_t*>(Source1);
  const auto* b = static_cast<const uint8_t*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// --- system threads -------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  VEK_SEAM_SCOPE();
  (void)ProcessHandle;
  Impl& I = enter();
  I.verifier.requirePassive("PsCreateSystemThread");
  requireKernelHandle(I, ObjectAttributes, "PsCreateSystemThread");
  if (auto f = I.verifier.fault(Fault::PsCreateSystemThread, attributesOf(ObjectAttributes))) return *f;
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  auto obj = std::make_unique<ThreadObj>();
  obj->refs = 1;  // the handle
  ThreadObj* raw = obj.get();
  const std::string name = "system thread " + std::to_string(I.objects.threadObjs.size() + 1);
  I.objects.threadObjs.push_back(std::move(obj));
  raw->ctx = I.sched.createSystemThread(name, StartRoutine, StartContext, raw);
  const uint64_t h = I.objects.addKernelHandle(KernelHandle{KernelHandle::Type::Thread, raw, 0, DesiredAccess});
  *ThreadHandle = reinterpret_cast<HANDLE>(h);
  if (ClientId != nullptr) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(h);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  VEK_SEAM_SCOPE();
  (void)ExitStatus;
  Impl& I = enter();
  if (I.sched.current()->kind != Ctx::Kind::System) {
    I.verifier.violation("PsTerminateSystemThread called outside a system thread", "");
  }
  I.verifier.requirePassive("PsTerminateSystemThread");
  throw ThreadExit{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("ObReferenceObjectByHandle");
  if (AccessMode != KernelMode && AccessMode != UserMode) {
    I.verifier.violation("ObReferenceObjectByHandle with an AccessMode that is neither KernelMode nor "
                         "UserMode (" + std::to_string(int(AccessMode)) + ")",
                         "");
  }
  if (auto f = I.verifier.fault(Fault::ObReferenceObjectByHandle)) return *f;
  auto it = I.objects.kernelHandles.find(reinterpret_cast<uint64_t>(Handle));
  if (it == I.objects.kernelHandles.end()) return STATUS_INVALID_HANDLE;
  // UserMode is for a handle taken from user space: the reference is checked as
  // the calling process would make it, and a kernel handle (every handle here is
  // one) is not valid there. KernelMode checks no access.
  if (AccessMode == UserMode) return STATUS_INVALID_HANDLE;
  if (it->second.type != KernelHandle::Type::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  if (ObjectType != nullptr && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
  (void)DesiredAccess;  // kernel mode: granted whatever was asked
  ++it->second.thread->refs;
  *Object = it->second.thread;
  if (HandleInformation != nullptr) {
    HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
    HandleInformation->GrantedAccess = it->second.grantedAccess;
  }
  return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  ThreadObj* t = I.objects.findThread(Object);
  if (t == nullptr) I.verifier.violation("ObfDereferenceObject of an unknown object", "");
  if (t->refs <= 0) I.verifier.violation("ObfDereferenceObject of an object without references", t->ctx->name);
  return --t->refs;
}

// Waits until a thread has ended; a zero timeout only polls.
static NTSTATUS WaitForThreadEnd(Impl& I, ThreadObj* t, PLARGE_INTEGER Timeout) {
  VEK_SEAM_SCOPE();
  if (t->done) {
    tsanAcquire(t);
    return STATUS_SUCCESS;
  }
  if (Timeout != nullptr && Timeout->QuadPart == 0) return STATUS_TIMEOUT;
  const Ctx* self = I.sched.current();
  if (t->ctx == self) I.verifier.violation("a thread waits for its own end", self->name);
  const uint64_t due = Timeout != nullptr ? I.sched.onTick(I.sched.dueInstant(Timeout->QuadPart)) : 0;
  const bool done = I.sched.waitForThreadEnd(t, Timeout != nullptr ? &due : nullptr);
  if (done) tsanAcquire(t);
  return done ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  VEK_SEAM_SCOPE();
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  Impl& I = enter();
  if (Timeout == nullptr || Timeout->QuadPart != 0) I.verifier.requireBelowDispatch("KeWaitForSingleObject");
  ThreadObj* t = I.objects.findThread(Object);
  if (t == nullptr) I.verifier.violation("KeWaitForSingleObject on an object that is not a thread", "");
  if (t->refs <= 0) I.verifier.violation("KeWaitForSingleObject on a dereferenced thread", t->ctx->name);
  return WaitForThreadEnd(I, t, Timeout);
}

// The same wait through a handle: only thread handles are waitable here.
NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  VEK_SEAM_SCOPE();
  (void)Alertable;
  Impl& I = enter();
  I.verifier.requirePassive("ZwWaitForSingleObject");
  if (auto f = I.verifier.fault(Fault::ZwWaitForSingleObject)) return *f;
  auto it = I.objects.kernelHandles.find(reinterpret_cast<uint64_t>(Handle));
  if (it == I.objects.kernelHandles.end()) return STATUS_INVALID_HANDLE;
  if (it->second.type != KernelHandle::Type::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  return WaitForThreadEnd(I, it->second.thread, Timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
  VEK_SEAM_SCOPE();
  (void)WaitMode;
  (void)Alertable;
  Impl& I = enter();
  I.verifier.requireBelowDispatch("KeDelayExecutionThread");
  if (Interval == nullptr) I.verifier.violation("KeDelayExecutionThread without an interval", "");
  // The wait ends at the clock tick that notices its end: up to a tick
  // late, so that 1,000 waits of 1 ms take 15.6 s at the default tick.
  I.sched.sleepUntil(I.sched.onTick(I.sched.dueInstant(Interval->QuadPart)));
  return STATUS_SUCCESS;
}

// --- files ----------------------------------------------------------------------------

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  VEK_SEAM_SCOPE();
  (void)AllocationSize;
  (void)FileAttributes;
  (void)EaBuffer;
  (void)EaLength;
  Impl& I = enter();
  I.verifier.requirePassive("ZwCreateFile");
  requireKernelHandle(I, ObjectAttributes, "ZwCreateFile");
  if (auto f = I.verifier.fault(Fault::ZwCreateFile, attributesOf(ObjectAttributes))) {
    if (IoStatusBlock != nullptr) {
      IoStatusBlock->Status = *f;
      IoStatusBlock->Information = 0;
    }
    return *f;
  }
  if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr ||
      ObjectAttributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const UNICODE_STRING* name = ObjectAttributes->ObjectName;
  std::u16string_view view(reinterpret_cast<const char16_t*>(name->Buffer),
                           name->Length / sizeof(WCHAR));
  HostFiles::Open r = I.files.create(view, DesiredAccess, ShareAccess, CreateDisposition,
                                     CreateOptions);
  IoStatusBlock->Status = r.status;
  IoStatusBlock->Information = r.information;
  if (!NT_SUCCESS(r.status)) return r.status;
  const uint64_t h = I.objects.addKernelHandle(KernelHandle{KernelHandle::Type::File, nullptr, r.id, DesiredAccess});
  *FileHandle = reinterpret_cast<HANDLE>(h);
  return r.status;
}

static const KernelHandle* fileHandle(Impl& I, HANDLE h) {
  VEK_SEAM_SCOPE();
  auto it = I.objects.kernelHandles.find(reinterpret_cast<uint64_t>(h));
  if (it == I.objects.kernelHandles.end() || it->second.type != KernelHandle::Type::File) return nullptr;
  return &it->second;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  VEK_SEAM_SCOPE();
  (void)Event;
  (void)ApcRoutine;
  (void)ApcContext;
  (void)Key;
  Impl& I = enter();
  I.verifier.requirePassive("ZwWriteFile");
  if (auto f = I.verifier.fault(Fault::ZwWriteFile)) {
    if (IoStatusBlock != nullptr) {
      IoStatusBlock->Status = *f;
      IoStatusBlock->Information = 0;
    }
    return *f;
  }
  const KernelHandle* kh = fileHandle(I, FileHandle);
  if (kh == nullptr) return STATUS_INVALID_HANDLE;
  if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  uint64_t written = 0;
  const int64_t* offset = ByteOffset != nullptr ? &ByteOffset->QuadPart : nullptr;
  NTSTATUS st = I.files.write(kh->fileId, Buffer, Length, offset, &written);
  IoStatusBlock->Status = st;
  IoStatusBlock->Information = written;
  // A slow disk: the writing thread waits for the write to reach it.
  if (const uint64_t late = I.sched.latency(I.options.fileWriteLatencyNs)) {
    I.sched.sleepUntil(I.sched.now() + late);
  }
  return st;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("ZwQueryInformationFile");
  if (auto f = I.verifier.fault(Fault::ZwQueryInformationFile)) {
    if (IoStatusBlock != nullptr) IoStatusBlock->Status = *f;
    return *f;
  }
  const KernelHandle* kh = fileHandle(I, FileHandle);
  if (kh == nullptr) return STATUS_INVALID_HANDLE;
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS st;
  ULONG_PTR info = 0;
  if (FileInformationClass == FileStandardInformation) {
    if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    int64_t alloc = 0, eof = 0;
    st = I.files.queryStandard(kh->fileId, &alloc, &eof);
    if (NT_SUCCESS(st)) {
      auto* out = static_cast<FILE_STANDARD_INFORMATION*>(FileInformation);
      std::memset(out, 0, sizeof *out);
      out->AllocationSize.QuadPart = alloc;
      out->EndOfFile.QuadPart = eof;
      out->NumberOfLinks = 1;
      info = sizeof *out;
    }
  } else if (FileInformationClass == FilePositionInformation) {
    if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    int64_t pos = 0;
    st = I.files.queryPosition(kh->fileId, &pos);
    if (NT_SUCCESS(st)) {
      static_cast<FILE_POSITION_INFORMATION*>(FileInformation)->CurrentByteOffset.QuadPart = pos;
      info = sizeof(FILE_POSITION_INFORMATION);
    }
  } else {
    st = STATUS_INVALID_INFO_CLASS;
  }
  IoStatusBlock->Status = st;
  IoStatusBlock->Information = info;
  return st;
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("ZwSetInformationFile");
  if (auto f = I.verifier.fault(Fault::ZwSetInformationFile)) {
    if (IoStatusBlock != nullptr) IoStatusBlock->Status = *f;
    return *f;
  }
  const KernelHandle* kh = fileHandle(I, FileHandle);
  if (kh == nullptr) return STATUS_INVALID_HANDLE;
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS st;
  if (FileInformationClass == FilePositionInformation) {
    if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    st = I.files.setPosition(
        kh->fileId,
        static_cast<FILE_POSITION_INFORMATION*>(FileInformation)->CurrentByteOffset.QuadPart);
  } else {
    st = STATUS_INVALID_INFO_CLASS;
  }
  IoStatusBlock->Status = st;
  IoStatusBlock->Information = 0;
  return st;
}

NTSTATUS ZwClose(HANDLE Handle) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  I.verifier.requirePassive("ZwClose");
  if (auto f = I.verifier.fault(Fault::ZwClose)) return *f;
  auto it = I.objects.kernelHandles.find(reinterpret_cast<uint64_t>(Handle));
  if (it == I.objects.kernelHandles.end()) I.verifier.violation("ZwClose of a handle that is not open", "");
  KernelHandle kh = it->second;
  I.objects.kernelHandles.erase(it);
  if (kh.type == KernelHandle::Type::Thread) {
    --kh.thread->refs;
    return STATUS_SUCCESS;
  }
  return I.files.close(kh.fileId);
}

// --- HAL ---------------------------------------------------------------------------------

// A busy wait: interrupts and DPCs come at their own instants inside it, and
// at passive level another ready context may have the processor.
// A stall beyond the documented guidance (under 50 us) is a warning; one at
// DISPATCH_LEVEL or above longer than the DPC watchdog's limit would stop
// Windows (the watchdog's bug check), and is a report.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  VEK_SEAM_SCOPE();
  Impl& I = current();
  const uint64_t ns = uint64_t(MicroSeconds) * 1000;
  const KIRQL irql = I.sched.irql();
  if (I.options.stallWarningUs != 0 && MicroSeconds > I.options.stallWarningUs) {
    const Ctx* self = I.sched.current();
    // Live beside the debug output, as the console's log shows it.
    if (I.options.liveTrace) {
      const std::string in = self->frames.empty()
                                 ? self->name
                                 : Scheduler::routineName(self->frames.back().kind, self->frames.back().fn);
      std::fprintf(stderr, "warning: %s\n",
                   Verifier::stallWarningText(MicroSeconds, irql, in, I.options.stallWarningUs).c_str());
    }
    if (!self->frames.empty()) {
      I.verifier.warnStall(I.sched.now(), MicroSeconds, irql, I.options.stallWarningUs, self->frames.back().kind,
                           self->frames.back().fn);
    } else {
      I.verifier.warn(I.sched.now(), Verifier::stallWarningText(MicroSeconds, irql, self->name, I.options.stallWarningUs));
    }
  }
  if (irql >= DISPATCH_LEVEL && I.options.dpcWatchdogNs != 0 && ns > I.options.dpcWatchdogNs) {
    I.verifier.violation("KeStallExecutionProcessor(" + std::to_string(MicroSeconds) + ") at IRQL " +
                             std::to_string(int(irql)) + " would trip the DPC watchdog (limit " +
                             std::to_string(I.options.dpcWatchdogNs / 1000) + " us)",
                         "");
  }
  I.sched.advanceBy(ns, Scheduler::Step::Stall);
}

// Reads the clock, then costs a little time, so that a loop polling the
// counter moves time and, at passive level, lets a ready context run.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  VEK_SEAM_SCOPE();
  Impl& I = enter();
  const uint64_t hz = I.options.counterFrequencyHz;
  if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = LONGLONG(hz);
  LARGE_INTEGER r;
  r.QuadPart = LONGLONG((unsigned __int128)I.sched.now() * hz / 1000000000u);
  I.sched.advanceBy(kPerformanceCounterReadNs, Scheduler::Step::CounterRead);
  return r;
}

// Nonzero while a machine of more than one processor exists (see
// VekInterleavePoint).
volatile LONG VekInterleaving = 0;

// A switch point of the processors, at every no-fence, ordered and
// interlocked access of the driver.
VOID VekInterleave(VOID) {
  VEK_SEAM_SCOPE();
  if (Impl* I = currentOrNull()) I->sched.interleave();
}

// --- port instructions ----------------------------------------------------------------------

UCHAR __inbyte(USHORT Port) {
  VEK_SEAM_SCOPE();
  return current().ports.portIn<UCHAR>(Port, PortOp::In8);
}
USHORT __inword(USHORT Port) {
  VEK_SEAM_SCOPE();
  return current().ports.portIn<USHORT>(Port, PortOp::In16);
}
ULONG __indword(USHORT Port) {
  VEK_SEAM_SCOPE();
  return current().ports.portIn<ULONG>(Port, PortOp::In32);
}
VOID __outbyte(USHORT Port, UCHAR Data) {
  VEK_SEAM_SCOPE();
  current().ports.portOut(Port, Data);
}

}  // extern "C"
