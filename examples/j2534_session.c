/*
 * A minimal J2534 04.04 session: open the box, read the versions, connect a
 * CAN channel at 500 kbit/s, disconnect it and close the box.
 *
 *   j2534_session <path to libPelloran32.so>
 *
 * The library finds the box through its settings file (TransferType, Addr).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "j2534/j2534_v0404.h"

static PTGETLASTERROR GetLastError;

static int Check(const char* step, long status) {
    char text[80] = "";
    if (status == STATUS_NOERROR) {
        printf("%-22s ok\n", step);
        return 1;
    }
    if (GetLastError) GetLastError(text);
    fprintf(stderr, "%-22s failed: %ld (%s)\n", step, status, text);
    return 0;
}

#define RESOLVE(type, name)                                              \
    type name = (type)dlsym(library, #name);                             \
    if (name == NULL) {                                                  \
        fprintf(stderr, "the library does not export %s\n", #name);     \
        return 2;                                                        \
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
    GetLastError = (PTGETLASTERROR)dlsym(library, "PassThruGetLastError");

    int ok = 0;
    unsigned long deviceId = 0;
    if (Check("PassThruOpen", PassThruOpen(NULL, &deviceId))) {
        printf("  DeviceID %lu\n", deviceId);
        char firmware[80] = "", dll[80] = "", api[80] = "";
        if (Check("PassThruReadVersion", PassThruReadVersion(deviceId, firmware, dll, api))) {
            printf("  firmware %s, library %s, API %s\n", firmware, dll, api);
        }
        unsigned long channelId = 0;
        if (Check("PassThruConnect CAN", PassThruConnect(deviceId, CAN, 0, 500000, &channelId))) {
            printf("  ChannelID 0x%08lx\n", channelId);
            ok = Check("PassThruDisconnect", PassThruDisconnect(channelId));
        }
        ok = Check("PassThruClose", PassThruClose(deviceId)) && ok;
    }
    dlclose(library);
    return ok ? 0 : 1;
}
