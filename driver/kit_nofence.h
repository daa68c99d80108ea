// The kernel's no-fence and ordered accessors (ReadUCharNoFence,
// WriteULongRelease, ReadNoFence, ...) came with newer kits. A build against
// a kit that lacks them defines VEK_KIT_WITHOUT_NOFENCE and gets these
// instead: exactly the names and signatures a current kit's wdm.h declares
// (the UChar, Boolean, UShort, ULong, ULong64 and Pointer forms; the LONG
// forms ReadNoFence, ReadAcquire, WriteNoFence, WriteRelease; the SHORT
// write WriteNoFence16), so that the driver uses nothing a current kit lacks
// and a kit that has them must not define the switch. Each is a volatile
// access of a naturally aligned field, which the processor performs whole
// (ULONG64 too: x64 only). The ordered forms add a compiler barrier; on x64
// the processor itself keeps loads and stores in the order acquire and
// release need, which is why the fallback is limited to that processor.
#pragma once

#include <ntddk.h>

#if defined(VEK_KIT_WITHOUT_NOFENCE)

#if !defined(_M_AMD64) && !defined(__x86_64__)
#error "the no-fence fallback relies on x64 ordering and whole 64-bit accesses; use a kit with the accessors"
#endif

#if defined(KeMemoryBarrierWithoutFence)
#define VEK_COMPILER_BARRIER() KeMemoryBarrierWithoutFence()
#elif defined(_MSC_VER)
#define VEK_COMPILER_BARRIER() _ReadWriteBarrier()
#else
#define VEK_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#endif

#define VEK_KIT_NOFENCE_READ(Name, Type)                                                                     \
    FORCEINLINE Type Name(Type const volatile* Source)                                                       \
    {                                                                                                        \
        return *Source;                                                                                      \
    }
#define VEK_KIT_NOFENCE_WRITE(Name, Type)                                                                    \
    FORCEINLINE VOID Name(Type volatile* Destination, Type Value)                                            \
    {                                                                                                        \
        *Destination = Value;                                                                                \
    }
#define VEK_KIT_ACQUIRE_READ(Name, Type)                                                                     \
    FORCEINLINE Type Name(Type const volatile* Source)                                                       \
    {                                                                                                        \
        Type value = *Source;                                                                                \
        VEK_COMPILER_BARRIER();                                                                              \
        return value;                                                                                        \
    }
#define VEK_KIT_RELEASE_WRITE(Name, Type)                                                                    \
    FORCEINLINE VOID Name(Type volatile* Destination, Type Value)                                            \
    {                                                                                                        \
        VEK_COMPILER_BARRIER();                                                                              \
        *Destination = Value;                                                                                \
    }
#define VEK_KIT_NOFENCE_ACCESSORS(Name, Type)                                                                \
    VEK_KIT_NOFENCE_READ(Read##Name##NoFence, Type)                                                          \
    VEK_KIT_ACQUIRE_READ(Read##Name##Acquire, Type)                                                          \
    VEK_KIT_NOFENCE_WRITE(Write##Name##NoFence, Type)                                                        \
    VEK_KIT_RELEASE_WRITE(Write##Name##Release, Type)

VEK_KIT_NOFENCE_ACCESSORS(UChar, UCHAR)
VEK_KIT_NOFENCE_ACCESSORS(Boolean, BOOLEAN)
VEK_KIT_NOFENCE_ACCESSORS(UShort, USHORT)
VEK_KIT_NOFENCE_ACCESSORS(ULong, ULONG)
VEK_KIT_NOFENCE_ACCESSORS(ULong64, ULONG64)
VEK_KIT_NOFENCE_ACCESSORS(Pointer, PVOID)

VEK_KIT_NOFENCE_READ(ReadNoFence, LONG)
VEK_KIT_ACQUIRE_READ(ReadAcquire, LONG)
VEK_KIT_NOFENCE_WRITE(WriteNoFence, LONG)
VEK_KIT_RELEASE_WRITE(WriteRelease, LONG)
VEK_KIT_NOFENCE_WRITE(WriteNoFence16, SHORT)

#undef VEK_KIT_NOFENCE_ACCESSORS
#undef VEK_KIT_RELEASE_WRITE
#undef VEK_KIT_ACQUIRE_READ
#undef VEK_KIT_NOFENCE_WRITE
#undef VEK_KIT_NOFENCE_READ

// Such kits may lack the 8-bit exchange, or and and too (the WDK defines
// them as macros for its intrinsics).
#if !defined(InterlockedExchange8)
FORCEINLINE CHAR InterlockedExchange8(CHAR volatile* Target, CHAR Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
#endif
#if !defined(InterlockedOr8)
FORCEINLINE CHAR InterlockedOr8(CHAR volatile* Destination, CHAR Value)
{
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
#endif
#if !defined(InterlockedAnd8)
FORCEINLINE CHAR InterlockedAnd8(CHAR volatile* Destination, CHAR Value)
{
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
#endif

#endif  // VEK_KIT_WITHOUT_NOFENCE
