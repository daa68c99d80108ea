// The device-control interface.
#pragma once

#include "driver/fdo_data.h"

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL Vek310EvtIoDeviceControl;
