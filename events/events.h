// Event acquisition and delivery: service and deferred routines, the read
// path, the supervision timer, event-state initialisation, VIO counters.
#pragma once

#include "driver/fdo_data.h"

extern "C" EVT_WDF_INTERRUPT_ISR Vek310ISR;
extern "C" EVT_WDF_INTERRUPT_DPC Vek310DPC;
extern "C" EVT_WDF_INTERRUPT_ISR Vek310PollISR;
extern "C" EVT_WDF_INTERRUPT_DPC Vek310PollDPC;

extern "C" EVT_WDF_IO_QUEUE_IO_READ Vek310EvtIoRead;
extern "C" EVT_WDF_WORKITEM ReadWorkItem;
extern "C" EVT_WDF_TIMER Vek310EvtTimerFunc;

// Puts every event counter, ring index and flag back to its start value and
// reinitialises the digitizer and the VIO counters. Runs only while no handle
// is open (device add, file open before deviceOpen is set).
void InitializeEventState(PFDO_DATA fdoData);

void InitializeVioCounters(PFDO_DATA fdoData);
