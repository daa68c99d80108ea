// The kernel's no-fence and ordered accessors (ReadUCharNoFence,
// WriteULongRelease, ...) came with newer kits. A build against a kit that
// lacks them defines VEK_KIT_WITHOUT_NOFENCE and gets these instead, with
// the same names and contracts: a volatile access of a naturally aligned
// field, which the processor performs whole. The ordered forms add a
// compiler barrier; on x86 and x64 the processor itself keeps loads and
// stores in the order acquire and release need, which is why the fallback
// is limited to those processors.
#pragma once

#include <ntddk.h>

#if defined(VEK_KIT_WITHOUT_NOFENCE)

#if !defined(_M_AMD64) && !defined(_M_IX86) && !defined(__x86_64__) && !defined(__i386__)
#error "the no-fence fallback relies on x86/x64 ordering; use a kit with the accessors"
#endif

#if defined(KeMemoryBarrierWithoutFence)
#define VEK_COMPILER_BARRIER() KeMemoryBarrierWithoutFence()
#elif defined(_MSC_VER)
#define VEK_COMPILER_BARRIER() _ReadWriteBarrier()
#else
#define VEK_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#endif

#define VEK_KIT_NOFENCE_ACCESSORS(Name, Type)                                                                \
    FORCEINLINE Type Read##Name##NoFence(Type const volatile* Source)                                        \
    {                                                                                                        \
        return *Source;                                                                                      \
    }                                                                                                        \
    FORCEINLINE VOID Write##Name##NoFence(Type volatile* Destination, Type Value)                            \
    {                                                                                                        \
        *Destination = Value;                                                                                \
    }                                                                                                        \
    FORCEINLINE Type Read##Name##Acquire(Type const volatile* Source)                                        \
    {                                                                                                        \
        Type value = *Source;                                                                                \
        VEK_COMPILER_BARRIER();                                                                              \
        return value;                                                                                        \
    }                                                                                                        \
    FORCEINLINE VOID Write##Name##Release(Type volatile* Destination, Type Value)                            \
    {                                                                                                        \
        VEK_COMPILER_BARRIER();                                                                              \
        *Destination = Value;                                                                                \
    }

VEK_KIT_NOFENCE_ACCESSORS(Boolean, BOOLEAN)
VEK_KIT_NOFENCE_ACCESSORS(UChar, UCHAR)
VEK_KIT_NOFENCE_ACCESSORS(Char, CHAR)
VEK_KIT_NOFENCE_ACCESSORS(UShort, USHORT)
VEK_KIT_NOFENCE_ACCESSORS(Short, SHORT)
VEK_KIT_NOFENCE_ACCESSORS(ULong, ULONG)
VEK_KIT_NOFENCE_ACCESSORS(Long, LONG)
#undef VEK_KIT_NOFENCE_ACCESSORS

// Such kits may lack the 8-bit exchange too (the WDK defines it as a macro).
#if !defined(InterlockedExchange8)
FORCEINLINE CHAR InterlockedExchange8(CHAR volatile* Target, CHAR Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
#endif

#endif  // VEK_KIT_WITHOUT_NOFENCE
