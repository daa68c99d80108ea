// Generic get and set handlers for single fields, and the potentiometer
// position queries.
#include "control/control.h"
#include "digitizer/potentiometers.h"

void HandleByteGet(UCHAR value, WDFREQUEST request)
{
    PUCHAR buffer;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(UCHAR), (PVOID*)&buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    *buffer = value;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(UCHAR));
}

// Any byte value is stored; the byte fields have no range.
void HandleByteSet(PUCHAR field, WDFREQUEST request)
{
    PUCHAR buffer;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(UCHAR), (PVOID*)&buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    WriteUCharNoFence(field, *buffer);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void HandleInt32Get(LONG value, WDFREQUEST request)
{
    PLONG buffer;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(LONG), (PVOID*)&buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    *buffer = value;
    DbgPrint("HandleInt32Get: getting value %d\n", value);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(LONG));
}

void HandleUInt32Get(ULONG value, WDFREQUEST request)
{
    PULONG buffer;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), (PVOID*)&buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    *buffer = value;
    DbgPrint("HandleUInt32Get: getting value %u\n", value);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(ULONG));
}

void HandleInt32Set(PLONG field, WDFREQUEST request, LONG minimum, LONG maximum)
{
    PLONG buffer;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(LONG), (PVOID*)&buffer, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    LONG value = *buffer;
    if (value < minimum || value > maximum) {
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }
    WriteLongNoFence(field, value);
    DbgPrint("HandleInt32Set: setting value to %d\n", value);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

static ULONG PotOfQuery(ULONG ioControlCode)
{
    switch (ioControlCode) {
    case IOCTL_VEK_GET_GAIN:
        return POT_GAIN;
    case IOCTL_VEK_GET_THRESHOLD:
        return POT_THRESHOLD;
    default:
        return POT_NULL;
    }
}

void HandleGetPotPositionRequest(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength,
                                 size_t inputLength, ULONG ioControlCode)
{
    PPOT_POSITION output;
    PPOT_POSITION input;
    ULONG pot = PotOfQuery(ioControlCode);
    NTSTATUS status;

    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(inputLength);

    status = WdfRequestRetrieveOutputBuffer(request, sizeof(POT_POSITION), (PVOID*)&output, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    status = WdfRequestRetrieveInputBuffer(request, sizeof(POT_POSITION), (PVOID*)&input, NULL);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }

    USHORT segment = input->segment;
    if (segment >= 2) {
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return;
    }

    // Boards before 2015 have one segment; the null query needs a later board.
    if (fdoData->boardVersion < 1) {
        if (pot == POT_NULL) {
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            return;
        }
        segment = 0;
    }

    // The position goes in before the segment word, which shares the buffer.
    output->position = (USHORT)fdoData->potPosition[pot][segment];
    output->segment = segment;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(POT_POSITION));
}
