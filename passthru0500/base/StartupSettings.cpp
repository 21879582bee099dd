#include "passthru0500/base/StartupSettings.h"

#include <atomic>

#include "common/SettingsStore.h"
#include "common/SharedText.h"
#include "common/LogLine.h"
#include "common/TimeStamp.h"
#include "common/UsbFinder.h"
#include "passthru0500/base/LogWrite.h"
#include "platform/DataRoot.h"

namespace pelloran50 {
namespace {

// Where the log goes when the setting "LogFilePath" is empty: its default
// folder. Windows would take the root of the current drive, which here would
// be the root of the file system.
constexpr const char* kDefaultLogFolder = "C:\\Kestrune\\Log";

std::atomic<int32_t> TransferTypeSetting{1};
std::atomic<int32_t> UsbRxTimeoutComp{50};
std::atomic<int32_t> WifiRxTimeoutComp{100};
std::atomic<int32_t> BtRxTimeoutComp{100};
// Kept as read; no part of this library uses it.
std::atomic<int32_t> CommTxTimeoutComp{500};
std::atomic<uint32_t> AddrSetting{common::kUsbBoxAddress};
std::atomic<uint32_t> AddrExSetting{0};
// Set by the load hook, whose turn among the dynamic initialisers of the
// library's files is not fixed: constant-initialised.
constinit common::SharedText SerialPortSetting;
constinit common::SharedText LogFilePathSetting;

std::string LogFileName(const std::string& folderSetting) {
    const std::string folder = folderSetting.empty() ? kDefaultLogFolder : folderSetting;
    return platform::MapPath(folder + "\\" + common::RotatingLogFileName(common::GetTimeStamp().ToString()))
        .string();
}

}  // namespace

int32_t TransferTypeFromSetting(int32_t storedTransferType) {
    switch (static_cast<uint32_t>(storedTransferType)) {
        case 0:
            return kTransferSerial;
        case 1:
            return kTransferTcp;
        case 2:
            return kTransferBluetooth;
        case 3:
            return kTransferNone;
        case 4:
            return kTransferBluetooth;
        default:
            return kTransferTcp;
    }
}

void LoadStartupSettings() {
    common::InitConfigFile();
    common::GlobalPara para;
    // Absent integers read -1; absent compensations take their defaults.
    common::LoadGlobalPara(para);

    UsbRxTimeoutComp.store(para.usbRxTimeoutComp);
    WifiRxTimeoutComp.store(para.wifiRxTimeoutComp);
    BtRxTimeoutComp.store(para.btRxTimeoutComp);
    CommTxTimeoutComp.store(para.commTxTimeoutComp);

    SetFileLogOn(para.LogFile != 0);
    SetConsoleLogOn(para.Printf != 0);
    LogFilePathSetting.Set(LogFileName(para.LogFilePath));

    uint32_t addr = para.Addr;
    uint32_t addrEx = para.AddrEx;
    int32_t transfer = TransferTypeFromSetting(para.TransferType);
    std::string port = para.serial;

    // A box plugged in on USB wins over the stored transport.
    const common::UsbBoxDetection usb = common::DetectUsbBox();
    if (usb.firstNetworkBox || usb.secondNetworkBox || usb.knownBox) {
        addr = common::kUsbBoxAddress;
        addrEx = 0;
        transfer = kTransferTcp;
    }
    if (usb.serialBox) {
        transfer = kTransferSerial;
        port = usb.serialPort;
    }

    AddrSetting.store(addr);
    AddrExSetting.store(addrEx);
    SerialPortSetting.Set(std::move(port));
    TransferTypeSetting.store(transfer);
}

int32_t GetTransferType() {
    return TransferTypeSetting.load();
}

int32_t GetUsbRxTimeoutComp() {
    return UsbRxTimeoutComp.load();
}

int32_t GetWifiRxTimeoutComp() {
    return WifiRxTimeoutComp.load();
}

int32_t GetBtRxTimeoutComp() {
    return BtRxTimeoutComp.load();
}

uint32_t GetAddrSetting() {
    return AddrSetting.load();
}

uint32_t GetAddrExSetting() {
    return AddrExSetting.load();
}

std::string GetSerialPortSetting() {
    return SerialPortSetting.Get();
}

std::string GetLogFilePath() {
    return LogFilePathSetting.Get();
}

}  // namespace pelloran50
