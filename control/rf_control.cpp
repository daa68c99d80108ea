// RF readers: the control mask and the reader state. Register changes go
// through the write-request ring; the poll deferred routine applies them.
#include "board/registers.h"
#include "control/control.h"
#include "control/request_checks.h"
#include "control/write_requests.h"

#define RF_OUTPUTS_KEEP_MASK 0xF0

// Serves the mask query; any other code given to it is the set.
void HandleGetRfControlMaskValueRequest(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength,
                                        size_t inputLength, ULONG ioControlCode)
{
    PULONG buffer;

    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(inputLength);

    if (ioControlCode == IOCTL_VEK_GET_RF_CONTROL_MASK) {
        if (!RetrieveOutputOrComplete(request, sizeof(ULONG), (PVOID*)&buffer)) {
            return;
        }
        *buffer = fdoData->rfControlMask;
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(ULONG));
        return;
    }

    if (!RetrieveInputOrComplete(request, sizeof(ULONG), (PVOID*)&buffer)) {
        return;
    }
    // Applies at the next switch-on and the next poll sample.
    WriteUCharNoFence(&fdoData->rfControlMask, (UCHAR)(*buffer & 0xFF));
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void HandleSetRfStateRequest(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength, size_t inputLength,
                             ULONG ioControlCode)
{
    PUCHAR buffer;
    WRITE_REQUEST update;

    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(inputLength);
    UNREFERENCED_PARAMETER(ioControlCode);

    if (!RetrieveInputOrComplete(request, sizeof(UCHAR), (PVOID*)&buffer)) {
        return;
    }

    update.registerOffset = VEK_REG_RF_OUTPUTS;
    update.andMask = RF_OUTPUTS_KEEP_MASK;
    if (*buffer != 0) {
        WriteUCharNoFence(&fdoData->readersOn, 1);
        update.orMask = fdoData->rfControlMask;
        DbgPrint("RF ON request: or=0x%02x, and=0x%02x\n", update.orMask, RF_OUTPUTS_KEEP_MASK);
    } else {
        WriteUCharNoFence(&fdoData->readersOn, 0);
        update.orMask = 0x00;
        DbgPrint("RF OFF request: or=0x%02x, and=0x%02x\n", update.orMask, RF_OUTPUTS_KEEP_MASK);
    }
    QueueWriteRequest(fdoData, update);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// Answers from the register image, not from readersOn: the state changes
// only when the poll deferred routine has applied the update.
void HandleGetRfStateRequest(PFDO_DATA fdoData, WDFREQUEST request, size_t outputLength, size_t inputLength,
                             ULONG ioControlCode)
{
    PUCHAR buffer;

    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(inputLength);
    UNREFERENCED_PARAMETER(ioControlCode);

    if (!RetrieveOutputOrComplete(request, sizeof(UCHAR), (PVOID*)&buffer)) {
        return;
    }
    // The service routines switch the readers on in the image at any moment.
    UCHAR outputs = ReadUCharNoFence(&fdoData->portShadow[VEK_REG_RF_OUTPUTS]);
    *buffer = (outputs & fdoData->rfControlMask) != 0 ? 1 : 0;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(UCHAR));
}
