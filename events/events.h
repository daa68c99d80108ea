// Event acquisition and delivery: service and deferred routines, the read
// path, the supervision timer, event-state initialisation, VIO counters.
#pragma once

#include "driver/fdo_data.h"

// Service routines: device IRQL, holding irqLock.
extern "C" _IRQL_requires_min_(DISPATCH_LEVEL + 1)
EVT_WDF_INTERRUPT_ISR Vek310ISR;
extern "C" _IRQL_requires_(DISPATCH_LEVEL)
EVT_WDF_INTERRUPT_DPC Vek310DPC;
extern "C" _IRQL_requires_min_(DISPATCH_LEVEL + 1)
EVT_WDF_INTERRUPT_ISR Vek310PollISR;
extern "C" _IRQL_requires_(DISPATCH_LEVEL)
EVT_WDF_INTERRUPT_DPC Vek310PollDPC;

// A callback of the default queue, at or below dispatch level.
extern "C" _IRQL_requires_max_(DISPATCH_LEVEL)
EVT_WDF_IO_QUEUE_IO_READ Vek310EvtIoRead;
extern "C" _IRQL_requires_(PASSIVE_LEVEL)
EVT_WDF_WORKITEM ReadWorkItem;
extern "C" _IRQL_requires_(DISPATCH_LEVEL)
EVT_WDF_TIMER Vek310EvtTimerFunc;

// Puts every event counter, ring index and flag back to its start value and
// reinitialises the digitizer and the VIO counters. Runs only while no handle
// is open (device add, file open before deviceOpen is set), so the service
// routines do no event work on the state being reset.
_IRQL_requires_max_(DISPATCH_LEVEL)
void InitializeEventState(PFDO_DATA fdoData);

_IRQL_requires_max_(DISPATCH_LEVEL)
void InitializeVioCounters(PFDO_DATA fdoData);

// IOCTL_VEK_CREATE_COUNTER: adds one counter from the request's 8-byte
// input. Returns the status the dispatcher completes the request with.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS CreateVioCounter(PFDO_DATA fdoData, WDFREQUEST request);
