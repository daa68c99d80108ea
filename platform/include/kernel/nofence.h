// No-fence and ordered accessors with the kernel's names and contracts:
// relaxed / acquire / release atomics. A field shared between execution
// contexts without a lock is read and written through these; on the host
// they are atomic accesses, so a thread sanitizer checks the same contract
// the kernel relies on. Included by our <ntddk.h>.
#pragma once

// A switch point of the host's processors at every shared access; empty
// where the including kernel header does not define it.
#ifndef VEK_INTERLEAVE
#define VEK_INTERLEAVE()
#endif

#define VEK_NOFENCE_ACCESSORS(Name, Type)                                                  \
  FORCEINLINE Type Read##Name##NoFence(Type const volatile* Source) {                      \
    VEK_INTERLEAVE();\
    return __atomic_load_n(Source, __ATOMIC_RELAXED);                                      \
  }                                                                                        \
  FORCEINLINE VOID Write##Name##NoFence(Type volatile* Destination, Type Value) {          \
    VEK_INTERLEAVE();\
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                                \
  }                                                                                        \
  FORCEINLINE Type Read##Name##Acquire(Type const volatile* Source) {                      \
    VEK_INTERLEAVE();\
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);                                      \
  }                                                                                        \
  FORCEINLINE VOID Write##Name##Release(Type volatile* Destination, Type Value) {          \
    VEK_INTERLEAVE();\
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);                                \
  }                                                                                        \
  FORCEINLINE Type Read##Name##Raw(Type const volatile* Source) {                          \
    VEK_INTERLEAVE();\
    return __atomic_load_n(Source, __ATOMIC_RELAXED);                                      \
  }                                                                                        \
  FORCEINLINE VOID Write##Name##Raw(Type volatile* Destination, Type Value) {              \
    VEK_INTERLEAVE();\
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                                \
  }

VEK_NOFENCE_ACCESSORS(Boolean, BOOLEAN)
VEK_NOFENCE_ACCESSORS(UChar, UCHAR)
VEK_NOFENCE_ACCESSORS(Char, CHAR)
VEK_NOFENCE_ACCESSORS(UShort, USHORT)
VEK_NOFENCE_ACCESSORS(Short, SHORT)
VEK_NOFENCE_ACCESSORS(ULong, ULONG)
VEK_NOFENCE_ACCESSORS(Long, LONG)
VEK_NOFENCE_ACCESSORS(ULong64, ULONG64)
VEK_NOFENCE_ACCESSORS(Long64, LONG64)
VEK_NOFENCE_ACCESSORS(Pointer, PVOID)
#undef VEK_NOFENCE_ACCESSORS

FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) { return ReadLongNoFence(Source); }
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
  WriteLongNoFence(Destination, Value);
}
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) { return ReadLongAcquire(Source); }
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
  WriteLongRelease(Destination, Value);
}
FORCEINLINE CHAR ReadNoFence8(CHAR const volatile* Source) { return ReadCharNoFence(Source); }
FORCEINLINE VOID WriteNoFence8(CHAR volatile* Destination, CHAR Value) {
  WriteCharNoFence(Destination, Value);
}
FORCEINLINE SHORT ReadNoFence16(SHORT const volatile* Source) { return ReadShortNoFence(Source); }
FORCEINLINE VOID WriteNoFence16(SHORT volatile* Destination, SHORT Value) {
  WriteShortNoFence(Destination, Value);
}
FORCEINLINE LONG64 ReadNoFence64(LONG64 const volatile* Source) { return ReadLong64NoFence(Source); }
FORCEINLINE VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) {
  WriteLong64NoFence(Destination, Value);
}
