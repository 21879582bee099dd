/* Built as C only: the public J2534 headers must stay usable from C clients. One version per
 * object, selected by the build. */
#if defined(J2534_CHECK_V0404)
#include "j2534/j2534_v0404.h"
#elif defined(J2534_CHECK_V0500)
#include "j2534/j2534_v0500.h"
#else
#error "define J2534_CHECK_V0404 or J2534_CHECK_V0500"
#endif

PELLORAN_EXPORT long PTAPI J2534HeadersCCheckClose(unsigned long DeviceID) {
    PASSTHRU_MSG msg = {0};
    SCONFIG config = {DATA_RATE, 500000};
    SCONFIG_LIST list = {1, &config};
    PTCLOSE close = &J2534HeadersCCheckClose;
    (void)msg;
    (void)list;
    (void)close;
    return (long)DeviceID;
}
