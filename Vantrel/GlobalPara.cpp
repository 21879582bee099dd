// Settings application and transport choice of the 04.04 library.
#include <arpa/inet.h>

#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Vantrel/Vantrel.h"
#include "common/SettingsStore.h"
#include "common/LogLine.h"
#include "common/TimeStamp.h"
#include "common/UsbFinder.h"
#include "platform/DataRoot.h"

namespace pelloran32 {
namespace {

// The stored numbers are a numbering of their own, so a new transport needs a case here as well as
// a constant. An unlisted value such as 7 ends as kTransportTcp.
int TransportFromTransferType(int32_t transferType) {
    switch (transferType) {
        case 0:
            return kTransportSerial;
        case 1:
            return kTransportTcp;
        case 2:
            return kTransportUsb;
        case 3:
            return kTransportTcpQuiet;
        case 4:
            return kTransportBluetooth;
        default:
            return kTransportTcp;  // -1 (absent) included
    }
}

// Replaces the stored address and transport but leaves PortName alone. ProbeBoxSerialNumber
// compares BoxAddress with this same constant to choose the port it tries first.
void UseUsbNetworkBox() {
    BoxAddress.store(common::kUsbBoxAddress);
    BoxAddressEx.store(0);
    TransportCode.store(kTransportTcp);
}

}  // namespace

std::string Ipv4Text(uint32_t networkOrderAddress) {
    in_addr addr{};
    addr.s_addr = networkOrderAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// Stored settings are published first and USB detection runs last, because detection overwrites
// some of them. ProbeBoxSerialNumber calls this before it reads the address or transport, so each
// probe sees current values.
void GetGlobalParaFromRegister() {
    common::InitConfigFile();
    common::GlobalPara para;
    common::LoadGlobalPara(para);

    // An absent Addr reads 0xFFFFFFFF and stays "no address": the TCP
    // transport refuses it rather than connecting to the broadcast address.
    BoxAddress.store(para.Addr);
    BoxAddressEx.store(para.AddrEx);
    PortName.Set(para.serial);

    LOG_PRINT("Address=%x, IP=%s\n", BoxAddress.load(), Ipv4Text(BoxAddress.load()).c_str());
    LOG_PRINT("Device type : %d", para.TransferType);
    LOG_PRINT("Device name : %s", para.Name.c_str());

    TransportCode.store(TransportFromTransferType(para.TransferType));
    LogToFile.store(para.LogFile != 0);
    ConsoleOutput.store(para.Printf != 0);
    // Only the path is stored, with a name derived from the current time; no file is opened here.
    RotatingLogPath.Set((platform::MapPath("C:\\Kestrune\\log") / "rotate_log" /
                         common::RotatingLogFileName(common::GetTimeStamp().ToString()))
                            .string());

    // A box plugged in on USB overrides the stored transport.
    const common::UsbBoxDetection usb = common::DetectUsbBox();
    // There is no return here, so a serial box found as well still switches the transport to
    // serial and sets PortName. The second network box returns early and thereby wins over a
    // serial one.
    if (usb.firstNetworkBox) {
        UseUsbNetworkBox();
        LOG_PRINT("find usb Morvik");
    }
    if (usb.secondNetworkBox) {
        UseUsbNetworkBox();
        LOG_PRINT("find usb Ulmera");
        LOG_PRINT("end GetGlobalParaFromRegister");
        return;
    }
    if (usb.serialBox) {
        TransportCode.store(kTransportSerial);
        PortName.Set(usb.serialPort);
        LOG_PRINT("find Serial Dev");
    } else if (usb.knownBox) {
        // Reached only without a serial box, which takes precedence over this more general match.
        UseUsbNetworkBox();
        LOG_PRINT("find usb Ulmera");
    }
    LOG_PRINT("end GetGlobalParaFromRegister");
}

}  // namespace pelloran32
