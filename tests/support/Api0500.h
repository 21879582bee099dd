#pragma once

// The 20 exports of libPelloran32_5.0.so, resolved from the loaded library as
// a diagnostic application resolves them after dlopen. Each is named after
// its export without the "PassThru" prefix.

#include "include/j2534/j2534_v0500.h"
#include "tests/support/LoadedLibrary.h"

namespace api0500 {

struct Api {
    // Throws std::runtime_error when the library lacks one of them.
    explicit Api(const testsupport::LoadedLibrary& lib);

    PTSCANFORDEVICES ScanForDevices;
    PTGETNEXTDEVICE GetNextDevice;
    PTOPEN Open;
    PTCLOSE Close;
    PTCONNECT Connect;
    PTDISCONNECT Disconnect;
    PTLOGICALCONNECT LogicalConnect;
    PTLOGICALDISCONNECT LogicalDisconnect;
    PTSTARTMSGFILTER StartMsgFilter;
    PTSTOPMSGFILTER StopMsgFilter;
    PTQUEUEMSGS QueueMsgs;
    PTREADVERSION ReadVersion;
    PTGETLASTERROR GetLastError;
    PTIOCTL Ioctl;
    PTREADMSGS ReadMsgs;
    PTSTARTPERIODICMSG StartPeriodicMsg;
    PTSTOPPERIODICMSG StopPeriodicMsg;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
    PTSELECT Select;
    PTFIRMWAREUPDATE FirmwareUpdate;
};

// The DeviceID the library hands out for its one device.
inline constexpr unsigned long kDeviceId = 0x80000001;

}  // namespace api0500
