// No-fence and ordered accessors for kernel headers that lack them. Same
// names and contracts as the kernel's: relaxed / acquire / release atomics.
#pragma once

// Stamps out four inline accessors per integer or pointer type, so one macro body fixes the memory
// ordering for them all. The NoFence pair makes the single load or store atomic but orders nothing
// around it; to hand over other data, pair a Release write with an Acquire read of the same
// variable.
#define VEK_NOFENCE_ACCESSORS(Name, Type)                                        \
  FORCEINLINE Type Read##Name##NoFence(Type const volatile* Source) {            \
    return __atomic_load_n(Source, __ATOMIC_RELAXED);                            \
  }                                                                              \
  FORCEINLINE void Write##Name##NoFence(Type volatile* Destination, Type Value) { \
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                      \
  }                                                                              \
  FORCEINLINE Type Read##Name##Acquire(Type const volatile* Source) {            \
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);                            \
  }                                                                              \
  FORCEINLINE void Write##Name##Release(Type volatile* Destination, Type Value) { \
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);                      \
  }

// The first argument is pasted into the names, so this line yields ReadBooleanNoFence,
// WriteBooleanNoFence, ReadBooleanAcquire and WriteBooleanRelease. FORCEINLINE and these types
// must be defined before inclusion, as nothing is included here.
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
// The unsuffixed name covers LONG only and relies on the Long expansion above.
FORCEINLINE void WriteNoFence(LONG volatile* Destination, LONG Value) {
  WriteLongNoFence(Destination, Value);
}
