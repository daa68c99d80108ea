// Board register access.
//
// The four port primitives take a 16-bit port number and do exactly one
// port access: no lock, no delay, no state. Settle times are explicit
// stalls in the callers. They are resident and may run at any IRQL.
//
// The register helpers add the window base to an offset. While a window's
// base has not been found (zero: before prepare hardware, or a resource list
// without that range) they touch no port: a write is dropped and a read
// answers 0.
#pragma once

#include "driver/fdo_data.h"

UCHAR VekPortReadUchar(USHORT port);
UCHAR VekPortWriteUchar(USHORT port, UCHAR value);
USHORT VekPortReadUshort(USHORT port);
ULONG VekPortReadUlong(USHORT port);

UCHAR VekRegRead8(PFDO_DATA fdoData, ULONG offset);
void VekRegWrite8(PFDO_DATA fdoData, ULONG offset, UCHAR value);
USHORT VekRegRead16(PFDO_DATA fdoData, ULONG offset);
ULONG VekRegRead32(PFDO_DATA fdoData, ULONG offset);
// Writes portShadow[offset] to the register; offset below PORT_SHADOW_SIZE.
void VekRegWriteShadow(PFDO_DATA fdoData, ULONG offset);
void VekFpgaWrite8(PFDO_DATA fdoData, ULONG offset, UCHAR value);
