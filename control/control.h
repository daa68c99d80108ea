// The device-control interface: the dispatcher and every handler.
//
// Handlers complete their request exactly once on every path. With
// METHOD_BUFFERED the input and the output share one system buffer, so a
// handler reads every input field before it writes its reply. No field and
// no register changes before all checks of a handler have passed.
#pragma once

#include "driver/fdo_data.h"

// A callback of the default queue, at or below dispatch level; every
// handler runs in it and holds no driver lock when it completes.
extern "C" _IRQL_requires_max_(DISPATCH_LEVEL)
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Vek310EvtIoDeviceControl;

// Generic value handlers over single FDO_DATA fields.
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleByteGet(UCHAR value, WDFREQUEST request);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleByteSet(PUCHAR field, WDFREQUEST request);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleInt32Get(LONG value, WDFREQUEST request);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleUInt32Get(ULONG value, WDFREQUEST request);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleInt32Set(PLONG field, WDFREQUEST request, LONG minimum, LONG maximum);

typedef _Function_class_(VEK_CONTROL_HANDLER) _IRQL_requires_max_(DISPATCH_LEVEL)
void VEK_CONTROL_HANDLER(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength, size_t inputLength,
                         ULONG ioControlCode);

VEK_CONTROL_HANDLER HandleGetPotPositionRequest;
VEK_CONTROL_HANDLER HandleGetRfControlMaskValueRequest;
VEK_CONTROL_HANDLER HandleSetRfStateRequest;
VEK_CONTROL_HANDLER HandleGetRfStateRequest;
VEK_CONTROL_HANDLER HandleGetWdCounts;
VEK_CONTROL_HANDLER HandleReadyRequest;
VEK_CONTROL_HANDLER HandleRecordFlagRequest;
VEK_CONTROL_HANDLER HandleCEventModeRequest;
VEK_CONTROL_HANDLER HandleLedControl;
VEK_CONTROL_HANDLER ReadFuses;
VEK_CONTROL_HANDLER HandleQueryEntryRequest;
VEK_CONTROL_HANDLER HandleGetPortShadowRequest;
VEK_CONTROL_HANDLER HandleWriteRegisterRequest;
VEK_CONTROL_HANDLER HandleReadClockRequest;
VEK_CONTROL_HANDLER HandleSetClockModeRequest;
VEK_CONTROL_HANDLER HandleSetReg17Bit1Request;
VEK_CONTROL_HANDLER HandleSegmentLevelRequest;
VEK_CONTROL_HANDLER HandleGetRegisters10And11Request;
VEK_CONTROL_HANDLER HandleGetBoardCounterRequest;

_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleGetVersionControlRequest(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength,
                                    size_t inputLength);
_IRQL_requires_max_(DISPATCH_LEVEL)
void HandleStallMicroSeconds(WDFREQUEST request, ULONG ioControlCode);
// Takes the interrupt lock (on interruptA).
_IRQL_requires_max_(DISPATCH_LEVEL)
void ResetWdCounts(PFDO_DATA fdoData);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ReadBoardCounter(PFDO_DATA fdoData);
