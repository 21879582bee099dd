// The transport factory: the transport of each connection type of a device
// object.
#include "Src/J2534/DeviceIo.h"
#include "Src/Library/LibraryState.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Nio/CUSBDeviceIo.h"
#include "Vantrel/BlueToothDeviceIo.h"
#include "Vantrel/SerialPortDeviceIo.h"

namespace pelloran32 {

// The caller owns the result, which is null for an unknown connection type. Port name and box
// address are read at this moment, so they must be set before the transport is created.
std::unique_ptr<NioBase> CreateTransport(int32_t connectionType, INioCallback* owner) {
    switch (connectionType) {
        case kTransportSerial: {
            auto serial = std::make_unique<SerialPortDeviceIo>(owner);
            serial->SetName(PortName.Get().c_str());
            return serial;
        }
        case kTransportUsb:
            return std::make_unique<CUSBDeviceIo>(owner);
        case kTransportBluetooth: {
            auto bluetooth = std::make_unique<BlueToothDeviceIo>(owner);
            // The high part is widened before the shift, which would not fit in 32 bits: 0x1122
            // and 0x33445566 give 0x112233445566.
            bluetooth->SetIp(uint64_t(BoxAddressEx.load()) << 32 | BoxAddress.load());
            return bluetooth;
        }
        case kTransportTcpQuiet:
        case kTransportTcp: {
            auto tcp = std::make_unique<CTcpSocket>(owner, connectionType);
            tcp->SetIp(BoxAddress.load());
            return tcp;
        }
        default:
            return nullptr;
    }
}

}  // namespace pelloran32
