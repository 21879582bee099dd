/*
 * A minimal J2534 04.04 session: open the box, read the versions, connect an
 * ISO 15765 channel at 500 kbit/s, set a flow-control filter for the engine
 * ECU (request 7E0, response 7E8), ask it for its supported OBD PIDs
 * (service 01 PID 00), print its answer, disconnect and close the box.
 *
 *   j2534_session <path to libPelloran32.so>
 *
 * The library finds the box through its settings file (TransferType, Addr).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534/j2534_v0404.h"

/* Set by main after the other exports and allowed to stay NULL, in which case Check prints a
   failure without its text. */
static PTGETLASTERROR GetLastError;

/* Turns a status code into 1 for success or 0 for failure, so that calls can stand directly in
   conditions. The error text is fetched at once, before another library call can replace it. */
static int Check(const char* step, long status) {
    char text[80] = "";
    if (status == STATUS_NOERROR) {
        printf("%-22s ok\n", step);
        return 1;
    }
    if (GetLastError)
        GetLastError(text);
    fprintf(stderr, "%-22s failed: %ld (%s)\n", step, status, text);
    return 0;
}

/* Clearing the whole record leaves RxStatus and TxFlags at 0. `size` must not exceed
   PASSTHRU_MSG_DATA_SIZE, since memcpy does not check it. */
static PASSTHRU_MSG Message(unsigned long protocolId, const unsigned char* bytes, unsigned long size) {
    PASSTHRU_MSG msg;
    memset(&msg, 0, sizeof msg);
    msg.ProtocolID = protocolId;
    msg.DataSize = size;
    memcpy(msg.Data, bytes, size);
    return msg;
}

static void PrintBytes(const char* label, const PASSTHRU_MSG* msg) {
    printf("  %s", label);
    for (unsigned long i = 0; i < msg->DataSize; ++i)
        printf(" %02X", msg->Data[i]);
    printf("\n");
}

/* Sends one diagnostic request on the ISO 15765 channel and prints the ECU's
 * answer. The channel also returns the confirmation of the request's
 * transmission: it is skipped. */
static int Diagnose(PTSTARTMSGFILTER PassThruStartMsgFilter, PTWRITEMSGS PassThruWriteMsgs,
                    PTREADMSGS PassThruReadMsgs, unsigned long channelId) {
    /* The first four data bytes of an ISO 15765 message hold the CAN id, high byte first: 00 00 07
       E8 is 7E8. A mask of all ones makes the filter compare every id bit. */
    static const unsigned char mask[] = {0xFF, 0xFF, 0xFF, 0xFF};
    static const unsigned char response[] = {0x00, 0x00, 0x07, 0xE8};
    static const unsigned char request[] = {0x00, 0x00, 0x07, 0xE0};
    static const unsigned char obdRequest[] = {0x00, 0x00, 0x07, 0xE0, 0x01, 0x00};
    PASSTHRU_MSG maskMsg = Message(ISO15765, mask, sizeof mask);
    PASSTHRU_MSG patternMsg = Message(ISO15765, response, sizeof response);
    PASSTHRU_MSG flowControlMsg = Message(ISO15765, request, sizeof request);
    unsigned long filterId = 0;
    if (!Check("PassThruStartMsgFilter", PassThruStartMsgFilter(channelId, FLOW_CONTROL_FILTER, &maskMsg,
                                                                &patternMsg, &flowControlMsg, &filterId))) {
        return 0;
    }
    PASSTHRU_MSG msg = Message(ISO15765, obdRequest, sizeof obdRequest);
    /* The count is read and written by the call: messages offered on entry, messages handled on
       return. */
    unsigned long count = 1;
    if (!Check("PassThruWriteMsgs", PassThruWriteMsgs(channelId, &msg, &count, 1000)))
        return 0;
    PrintBytes("request", &msg);
    /* Indications use up tries too, so up to four messages are looked at, each awaited for at most
       1000 ms. */
    for (int tries = 0; tries < 4; ++tries) {
        count = 1;
        const long status = PassThruReadMsgs(channelId, &msg, &count, 1000);
        if (status != STATUS_NOERROR)
            return Check("PassThruReadMsgs", status);
        /* An answer has neither bit set. A transmit confirmation with RxStatus 0x09 gives 0x09 &
           0x03 = 0x01 and is skipped, as is a start-of-message notice with 0x02. */
        if ((msg.RxStatus & (TX_MSG_TYPE | START_OF_MESSAGE)) == 0) {
            Check("PassThruReadMsgs", status);
            PrintBytes("answer ", &msg);
            return 1;
        }
    }
    /* Reached when all four reads succeeded but brought only indications; Check reports this as an
       empty buffer and returns 0. */
    return Check("PassThruReadMsgs", ERR_BUFFER_EMPTY);
}

/* Declares a local pointer named after the export and leaves the calling function with 2 if it is
   missing. It needs a variable called `library` in scope. */
#define RESOLVE(type, name)                                         \
    type name = (type)dlsym(library, #name);                        \
    if (name == NULL) {                                             \
        fprintf(stderr, "the library does not export %s\n", #name); \
        return 2;                                                   \
    }

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path to libPelloran32.so>\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    RESOLVE(PTOPEN, PassThruOpen)
    RESOLVE(PTCLOSE, PassThruClose)
    RESOLVE(PTCONNECT, PassThruConnect)
    RESOLVE(PTDISCONNECT, PassThruDisconnect)
    RESOLVE(PTREADVERSION, PassThruReadVersion)
    RESOLVE(PTSTARTMSGFILTER, PassThruStartMsgFilter)
    RESOLVE(PTWRITEMSGS, PassThruWriteMsgs)
    RESOLVE(PTREADMSGS, PassThruReadMsgs)
    GetLastError = (PTGETLASTERROR)dlsym(library, "PassThruGetLastError");

    /* Stays 0 unless Diagnose runs and succeeds, so a failed open or connect ends in exit code 1. */
    int ok = 0;
    unsigned long deviceId = 0;
    if (Check("PassThruOpen", PassThruOpen(NULL, &deviceId))) {
        printf("  DeviceID %lu\n", deviceId);
        char firmware[80] = "", dll[80] = "", api[80] = "";
        /* A failure here is printed but neither stops the session nor changes the exit code. */
        if (Check("PassThruReadVersion", PassThruReadVersion(deviceId, firmware, dll, api))) {
            printf("  firmware %s, library %s, API %s\n", firmware, dll, api);
        }
        unsigned long channelId = 0;
        if (Check("PassThruConnect ISO15765", PassThruConnect(deviceId, ISO15765, 0, 500000, &channelId))) {
            printf("  ChannelID 0x%08lx\n", channelId);
            ok = Diagnose(PassThruStartMsgFilter, PassThruWriteMsgs, PassThruReadMsgs, channelId);
            /* Check stands left of && so that the disconnect runs even after a failed Diagnose;
               `&& ok` then keeps that failure: 1 && 0 is 0. */
            ok = Check("PassThruDisconnect", PassThruDisconnect(channelId)) && ok;
        }
        ok = Check("PassThruClose", PassThruClose(deviceId)) && ok;
    }
    /* Unloading comes last because every resolved pointer, GetLastError included, points into the
       library. */
    dlclose(library);
    return ok ? 0 : 1;
}
