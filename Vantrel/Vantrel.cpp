#include "Vantrel/Vantrel.h"

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/SyncQueue.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CUSBDevice.h"
#include "Src/update/LocalInfoServer.h"
#include "Vantrel/DeviceTable.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/LogLine.h"

namespace pelloran32 {

Vantrel::Vantrel() {
    GetGlobalParaFromRegister();
    // The key must be fixed before the first line reaches the file: one log
    // file is scrambled with one key.
    const bool keyAccepted = common::ApplyLogScrambleKeySetting();

    // With console output on, LogPrint writes every line to standard error.
    if (LogToFile.load())
        OpenRotatingLog(RotatingLogPath.Get());
    if (!keyAccepted)
        LOG_PRINT("LogScrambleKey ignored: a key must hold 20 characters");

    LOG_PRINT("Current Version is V1.16--- by---2024-12-10");
    LOG_PRINT("Address=%x\n", BoxAddress.load());
    LOG_PRINT("AddressEx=%x\n", BoxAddressEx.load());

    BoxModelFlag.store(false);
    BoxModelText.Clear();
    FirmwareVersionCache.Clear();

    SetLoaderFlag(1);
    LOG_PRINT("-- Vantrel() -- %d", 0);
    GlobalStop.store(false);

    if (TransportCode.load() == kTransportUsb) {
        UsbEnumerator = new CUSBDevice();
        UsbEnumerator->SetReceiveCallback(&UsbReceiveRouter);
        LOG_PRINT("-- Vantrel() -- %d", 0);
    }
}

Vantrel::~Vantrel() {
    LibraryOpen.store(false);
    GlobalStop.store(true);
    SyncQueue::WakeAllWaiters();
    TransformProtocol::WakeTransmitWaiters();
    LOG_PRINT("-- ~Vantrel() --");

    // The responder's thread runs the library's code: it ends before the
    // library leaves.
    StopLocalInfoServer();
    ClearDeviceCache();
    // After the device objects are gone: their transports hold the enumerator's records.
    if (UsbEnumerator != nullptr) {
        delete UsbEnumerator;
        UsbEnumerator = nullptr;
        LOG_PRINT("--delete CUSBDevice() --finish");
    }

    LogToFile.store(false);
    ConsoleOutput.store(false);
    SetLoaderFlag(0);
    BoxModelFlag.store(false);
    // The rotating logger stays open, so this line still reaches the file.
    LOG_PRINT("-- ~Vantrel() --finish");
    ClearConnectTables();
}

}  // namespace pelloran32
