#pragma once

// The exports of libPelloran32.so (J2534 04.04 and the library's own),
// resolved from the loaded library as a diagnostic application resolves them
// after dlopen. Each is named after its export without the "PassThru" prefix.

#include <string>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/LoadedLibrary.h"

namespace api0404 {

struct Api {
    // Throws std::runtime_error when the library lacks one of them.
    explicit Api(const testsupport::LoadedLibrary& lib);

    PTOPEN Open;
    PTCLOSE Close;
    PTCONNECT Connect;
    PTDISCONNECT Disconnect;
    PTREADMSGS ReadMsgs;
    PTWRITEMSGS WriteMsgs;
    PTQUEUEMSGS QueueMsgs;
    PTSTARTPERIODICMSG StartPeriodicMsg;
    PTSTOPPERIODICMSG StopPeriodicMsg;
    PTSTARTMSGFILTER StartMsgFilter;
    PTSTOPMSGFILTER StopMsgFilter;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
    PTREADVERSION ReadVersion;
    PTGETLASTERROR GetLastError;
    PTIOCTL Ioctl;
    PTSCANFORDEVICES ScanForDevices;
    PTGETNEXTDEVICE GetNextDevice;
    PTLOGICALCONNECT LogicalConnect;
    PTLOGICALDISCONNECT LogicalDisconnect;
    PTSELECT Select;
    PTFIRMWAREUPDATE FirmwareUpdate;
    PTREADINFO ReadInfo;                      // read_info
    PTUPDATEALPHANUMERIC UpdateAlphanumeric;  // update_alphanumeric

    // The text PassThruGetLastError gives now.
    std::string LastErrorText() const;
};

}  // namespace api0404
