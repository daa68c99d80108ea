/*
 * A minimal application on the VEK library: open the device, show the
 * versions, turn wheel records on, arm the next train, print every event
 * until two seconds pass without one, close. The same source runs on
 * Windows against the board and here against the simulator:
 *
 *   minimal_client                 $VEK_DEVICE, else the default device
 *   minimal_client sim:            a simulated machine in this process
 *   minimal_client unix:PATH       a running `vek-sim serve --socket PATH`
 */
#include <stdio.h>

#include "public/vek_client.h"

static int fail(const char* what, int error, vek_device* device) {
    fprintf(stderr, "%s: %s (status 0x%08lx)\n", what, vek_strerror(error),
            (unsigned long)(uint32_t)vek_last_status(device));
    vek_close(device);
    return 1;
}

int main(int argc, char** argv) {
    vek_device* device = NULL;
    VERSION_INFO version;
    EVENT_RECORD event;
    int32_t status = 0;
    int error = vek_open_ex(argc > 1 ? argv[1] : NULL, VEK_ACCESS_READ_WRITE, &device, &status, NULL);
    if (error != VEK_OK) {
        fprintf(stderr, "open: %s (status 0x%08lx)\n", vek_strerror(error), (unsigned long)(uint32_t)status);
        return 1;
    }
    if ((error = vek_get_version(device, &version)) != VEK_OK) return fail("version", error, device);
    printf("board version %ld, driver %u.%u.%u, over %s\n", (long)version.boardVersion,
           version.driverVersionMajor, version.driverVersionMinor, version.driverVersionBuild,
           vek_transport_name(device));
    /* Every open starts with wheel records off and nothing armed. */
    if ((error = vek_set_irq_records_disabled(device, 0)) != VEK_OK) return fail("wheel records", error, device);
    if ((error = vek_set_ready(device, 1)) != VEK_OK) return fail("arm", error, device);
    while ((error = vek_read_event(device, &event, 2000)) == VEK_OK) {
        printf("event kind %lu at %lu: %08lx %08lx %08lx\n", (unsigned long)event.kind,
               (unsigned long)event.timestamp, (unsigned long)event.data1, (unsigned long)event.data2,
               (unsigned long)event.data3);
    }
    if (error != VEK_E_TIMEOUT) return fail("read", error, device);
    printf("no event for 2 s\n");
    return vek_close(device) == VEK_OK ? 0 : 1;
}
