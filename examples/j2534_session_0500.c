/*
 * A minimal J2534 05.00 session: find the box, open it, read the versions,
 * connect CAN at 500 kbit/s on J1962 pins 6 and 14, put an ISO 15765 logical
 * channel on it for the engine ECU (tester 7E0, ECU 7E8), send one UDS
 * request (22 F1 90, read the VIN), print the ECU's answer, disconnect and
 * close the box.
 *
 *   j2534_session_0500 <path to libPelloran32_5.0.so>
 *
 * The library finds the box through its settings file (TransferType, Addr).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534/j2534_v0500.h"

/* Check reads this pointer, so main fills it before the first PassThru call. */
static PTGETLASTERROR GetLastError;

/* Reports one step and returns 1 only for STATUS_NOERROR, which lets main nest each step inside
   the success of the one before. */
static int Check(const char* step, long status) {
    char text[80] = "";
    if (status == STATUS_NOERROR) {
        printf("%-24s ok\n", step);
        return 1;
    }
    if (GetLastError)
        GetLastError(text);
    fprintf(stderr, "%-24s failed: %ld (%s)\n", step, status, text);
    return 0;
}

/* Only reports a missing export and returns NULL, so main can look up the whole set and name every
   missing function in one run before it gives up. */
static void* Resolve(void* library, const char* name) {
    void* fn = dlsym(library, name);
    if (fn == NULL)
        fprintf(stderr, "%s is not exported\n", name);
    return fn;
}

/* Sends the request on the logical channel and prints the first message the
 * ECU answers with; the channel's own transmit indications are skipped. */
static int Diagnose(PTQUEUEMSGS PassThruQueueMsgs, PTREADMSGS PassThruReadMsgs, unsigned long channelId) {
    /* Four bytes of CAN id, high byte first (7E0), then the three UDS bytes, which makes
       DataLength 7. */
    unsigned char request[] = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};
    PASSTHRU_MSG msg;
    memset(&msg, 0, sizeof msg);
    msg.ProtocolID = ISO15765_LOGICAL;
    /* The message refers to the bytes through a pointer instead of holding them, so `request` has
       to stay valid during the call. */
    msg.DataBuffer = request;
    msg.DataBufferSize = sizeof request;
    msg.DataLength = sizeof request;
    unsigned long count = 1;
    if (!Check("PassThruQueueMsgs", PassThruQueueMsgs(channelId, &msg, &count)))
        return 0;

    /* An ISO 15765 message with a 12-bit length carries at most 4095 bytes; with the four id bytes
       that is 4099, which fits here. */
    unsigned char answer[4128];
    /* Empty reads and skipped indications both use up a try. With 1000 ms for each read, a silent
       ECU is given up after about ten seconds. */
    for (int tries = 0; tries < 10; ++tries) {
        PASSTHRU_MSG in;
        /* Each round starts from a cleared record, so no RxStatus or DataLength of the previous
           message is left, and the buffer and its capacity are set again. */
        memset(&in, 0, sizeof in);
        in.DataBuffer = answer;
        in.DataBufferSize = sizeof answer;
        count = 1;
        const long status = PassThruReadMsgs(channelId, &in, &count, 1000);
        /* Nothing received yet is not a failure: the ECU may still be working on its answer, so
           the loop reads again. Other errors end it below. */
        if (status == ERR_BUFFER_EMPTY || (status == STATUS_NOERROR && count == 0))
            continue;
        if (!Check("PassThruReadMsgs", status))
            return 0;
        /* Four bytes or fewer hold no more than the id, so there is no payload to print. A
           negative answer such as 7F 22 31 has DataLength 7, passes this test and counts as an
           answer. */
        if ((in.RxStatus & (TX_MSG_TYPE | TX_INDICATION_SUCCESS | TX_FAILED)) != 0 || in.DataLength <= 4)
            continue;
        printf("  ECU answer:");
        for (unsigned long i = 0; i < in.DataLength; ++i)
            printf(" %02X", answer[i]);
        printf("\n");
        return 1;
    }
    fprintf(stderr, "no answer from the ECU\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path to libPelloran32_5.0.so>\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    PTSCANFORDEVICES PassThruScanForDevices = (PTSCANFORDEVICES)Resolve(library, "PassThruScanForDevices");
    PTGETNEXTDEVICE PassThruGetNextDevice = (PTGETNEXTDEVICE)Resolve(library, "PassThruGetNextDevice");
    PTOPEN PassThruOpen = (PTOPEN)Resolve(library, "PassThruOpen");
    PTCLOSE PassThruClose = (PTCLOSE)Resolve(library, "PassThruClose");
    PTREADVERSION PassThruReadVersion = (PTREADVERSION)Resolve(library, "PassThruReadVersion");
    PTCONNECT PassThruConnect = (PTCONNECT)Resolve(library, "PassThruConnect");
    PTDISCONNECT PassThruDisconnect = (PTDISCONNECT)Resolve(library, "PassThruDisconnect");
    PTLOGICALCONNECT PassThruLogicalConnect = (PTLOGICALCONNECT)Resolve(library, "PassThruLogicalConnect");
    PTLOGICALDISCONNECT PassThruLogicalDisconnect =
        (PTLOGICALDISCONNECT)Resolve(library, "PassThruLogicalDisconnect");
    PTQUEUEMSGS PassThruQueueMsgs = (PTQUEUEMSGS)Resolve(library, "PassThruQueueMsgs");
    PTREADMSGS PassThruReadMsgs = (PTREADMSGS)Resolve(library, "PassThruReadMsgs");
    GetLastError = (PTGETLASTERROR)Resolve(library, "PassThruGetLastError");
    /* Tested together after all lookups; from here on every pointer can be called without a check. */
    if (!PassThruScanForDevices || !PassThruGetNextDevice || !PassThruOpen || !PassThruClose ||
        !PassThruReadVersion || !PassThruConnect || !PassThruDisconnect || !PassThruLogicalConnect ||
        !PassThruLogicalDisconnect || !PassThruQueueMsgs || !PassThruReadMsgs || !GetLastError) {
        dlclose(library);
        return 1;
    }

    int ok = 0;
    unsigned long count = 0;
    SDEVICE device;
    memset(&device, 0, sizeof device);
    /* The scan has to come first, as the device is then fetched from its result. Only the first
       device is used, even when count is larger. */
    if (Check("PassThruScanForDevices", PassThruScanForDevices(&count)) &&
        Check("PassThruGetNextDevice", PassThruGetNextDevice(&device))) {
        printf("  %lu device: %s\n", count, device.DeviceName);
        char name[96];
        /* The prefix takes 8 characters and DeviceName at most 79 plus its NUL, 88 in all, so 96
           bytes hold the name without cutting it. */
        snprintf(name, sizeof name, "J2534-1:%s", device.DeviceName);
        unsigned long deviceId = 0;
        if (Check("PassThruOpen", PassThruOpen(name, &deviceId))) {
            char firmware[80] = "", dll[80] = "", api[80] = "";
            if (Check("PassThruReadVersion", PassThruReadVersion(deviceId, firmware, dll, api)))
                printf("  firmware %s, 04.04 library %s, API %s\n", firmware, dll, api);

            /* RESOURCE_STRUCT is passed by value but only points to the pin list, so the array
               must live through the connect call. The 2 is the number of pins in it. */
            unsigned long pins[] = {6, 14};
            RESOURCE_STRUCT resources = {J1962_CONNECTOR, 2, pins};
            unsigned long canId = 0;
            if (Check("PassThruConnect", PassThruConnect(deviceId, CAN, 0, 500000, resources, &canId))) {
                ISO15765_CHANNEL_DESCRIPTOR descriptor;
                /* Fields not set below stay 0. Local is the tester's side and remote the ECU's,
                   both with the id's high byte first. */
                memset(&descriptor, 0, sizeof descriptor);
                const unsigned char tester[] = {0x00, 0x00, 0x07, 0xE0};
                const unsigned char ecu[] = {0x00, 0x00, 0x07, 0xE8};
                memcpy(descriptor.LocalAddress, tester, sizeof tester);
                memcpy(descriptor.RemoteAddress, ecu, sizeof ecu);
                unsigned long isoId = 0;
                if (Check("PassThruLogicalConnect",
                          PassThruLogicalConnect(canId, ISO15765_LOGICAL, 0, &descriptor, &isoId))) {
                    ok = Diagnose(PassThruQueueMsgs, PassThruReadMsgs, isoId);
                    /* Teardown runs in reverse order: the logical channel goes before the CAN
                       channel that carries it, then the device. Each step runs whatever Diagnose
                       returned, and `&& ok` keeps an earlier failure. */
                    ok = Check("PassThruLogicalDisconnect", PassThruLogicalDisconnect(isoId)) && ok;
                }
                ok = Check("PassThruDisconnect", PassThruDisconnect(canId)) && ok;
            }
            ok = Check("PassThruClose", PassThruClose(deviceId)) && ok;
        }
    }
    dlclose(library);
    /* A failed scan, open or connect leaves ok at 0 and so gives 1 as well; 2 is kept for wrong
       usage. */
    return ok ? 0 : 1;
}
