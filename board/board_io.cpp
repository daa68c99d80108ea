#include "board/board_io.h"

UCHAR VekPortReadUchar(USHORT port)
{
    return __inbyte(port);
}

UCHAR VekPortWriteUchar(USHORT port, UCHAR value)
{
    __outbyte(port, value);
    return value;
}

USHORT VekPortReadUshort(USHORT port)
{
    return __inword(port);
}

ULONG VekPortReadUlong(USHORT port)
{
    return __indword(port);
}

static USHORT RegPort(PFDO_DATA fdoData, ULONG offset)
{
    return (USHORT)(fdoData->portBaseAddress + offset);
}

UCHAR VekRegRead8(PFDO_DATA fdoData, ULONG offset)
{
    if (fdoData->portBaseAddress == 0) {
        return 0;
    }
    return VekPortReadUchar(RegPort(fdoData, offset));
}

void VekRegWrite8(PFDO_DATA fdoData, ULONG offset, UCHAR value)
{
    if (fdoData->portBaseAddress == 0) {
        return;
    }
    VekPortWriteUchar(RegPort(fdoData, offset), value);
}

USHORT VekRegRead16(PFDO_DATA fdoData, ULONG offset)
{
    if (fdoData->portBaseAddress == 0) {
        return 0;
    }
    return VekPortReadUshort(RegPort(fdoData, offset));
}

ULONG VekRegRead32(PFDO_DATA fdoData, ULONG offset)
{
    if (fdoData->portBaseAddress == 0) {
        return 0;
    }
    return VekPortReadUlong(RegPort(fdoData, offset));
}

void VekRegWriteShadow(PFDO_DATA fdoData, ULONG offset)
{
    NT_ASSERT(offset < PORT_SHADOW_SIZE);
    VekRegWrite8(fdoData, offset, fdoData->portShadow[offset]);
}

void VekFpgaWrite8(PFDO_DATA fdoData, ULONG offset, UCHAR value)
{
    if (fdoData->fpgaBaseAddress == 0) {
        return;
    }
    VekPortWriteUchar((USHORT)(fdoData->fpgaBaseAddress + offset), value);
}
