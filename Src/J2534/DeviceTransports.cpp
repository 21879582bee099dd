// The transport of each connection type of a device object.
#include "Src/J2534/DeviceIo.h"
#include "Src/Nio/CTcpSocket.h"
#include "Vantrel/LibraryState.h"

namespace pelloran32 {

std::unique_ptr<NioBase> CreateTransport(int32_t connectionType, INioCallback* owner) {
    switch (connectionType) {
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
