// The one entry of every IOCTL into the protocol layer, and the table of
// IOCTL handlers it routes by.
#include <array>

#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// Turns an IOCTL number into a call. PassThruIoctl asks FindIoctlHandler for the function
// registered under the number and calls it with its own arguments, so the handler's result becomes
// the result of the IOCTL. The table is built at compile time and stays constant, so lookups share
// no mutable state. Supporting another IOCTL takes a handler with the common signature and one
// more entry.
struct IoctlTableEntry {
    uint32_t IoctlId;
    IoctlHandler Handler;
};

// READ_PIN_VOLTAGE (0x800E) and 6 have no handler.
constexpr std::array kIoctlTable = {
    IoctlTableEntry{GET_CONFIG, &IOCTLGetConfig},
    IoctlTableEntry{SET_CONFIG, &IOCTLSetConfig},
    IoctlTableEntry{READ_VBATT, &IOCTLReadVbatt},
    IoctlTableEntry{FIVE_BAUD_INIT, &IOCTLFiveBaudInit},
    IoctlTableEntry{FAST_INIT, &IOCTLFastInit},
    IoctlTableEntry{CLEAR_TX_BUFFER, &IOCTLClearTxBuffer},
    IoctlTableEntry{CLEAR_RX_BUFFER, &IOCTLClearRxBuffer},
    IoctlTableEntry{CLEAR_PERIODIC_MSGS, &IOCTLClearPeriodicMsgs},
    IoctlTableEntry{CLEAR_MSG_FILTERS, &IOCTLClearMsgFilters},
    IoctlTableEntry{CLEAR_FUNCT_MSG_LOOKUP_TABLE, &IOCTLClearFunctMsgLookupTable},
    IoctlTableEntry{ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &IOCTLAddToFunctMsgLookupTable},
    IoctlTableEntry{DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &IOCTLDeleteFromFunctMsgLookupTable},
    IoctlTableEntry{READ_PROG_VOLTAGE, &IOCTLReadProgVoltage},
    IoctlTableEntry{BUS_ON, &IOCTLBusOn},
    IoctlTableEntry{SW_CAN_HS, &IOCTLSwCanHs},
    IoctlTableEntry{SW_CAN_NS, &IOCTLSwCanNs},
    IoctlTableEntry{SET_POLL_RESPONSE, &IOCTLSetPollRespose},
    IoctlTableEntry{BECOME_MASTER, &IOCTLBecomeMaster},
    // Repeat messages, device configuration and J1939 address protection,
    // device and protocol information, TP2.0 connections.
    IoctlTableEntry{START_REPEAT_MESSAGE, &IOCTLStartRepeatMessage},
    IoctlTableEntry{QUERY_REPEAT_MESSAGE, &IOCTLQueryRepeatMessage},
    IoctlTableEntry{STOP_REPEAT_MESSAGE, &IOCTLStopRepeatMessage},
    IoctlTableEntry{GET_DEVICE_CONFIG, &IOCTLGetDeviceConfig},
    IoctlTableEntry{SET_DEVICE_CONFIG, &IOCTLSetDeviceConfig},
    IoctlTableEntry{PROTECT_J1939_ADDR, &IOCTLProtectJ1939Addr},
    IoctlTableEntry{REQUEST_CONNECTION, &IOCTLRequestConnection},
    IoctlTableEntry{TEARDOWN_CONNECTION, &IOCTLTeardownConnection},
    IoctlTableEntry{GET_DEVICE_INFO, &IOCTLGetDeviceInfo},
    IoctlTableEntry{GET_PROTOCOL_INFO, &IOCTLGetProtocolInfo},
    IoctlTableEntry{GET_NDIS_ADAPTER_INFO, &IOCTLGetEthernetInfo},
    IoctlTableEntry{GET_VCI_SERIAL_NO, &IOCTLGetVciSN},
    IoctlTableEntry{GET_VCI_TYPE, &IOCTLGetVciType},
};

}  // namespace

// Scans the table from the front, so if an id were entered twice the earlier entry would win and
// the later one would never run.
IoctlHandler FindIoctlHandler(uint32_t ioctlId) {
    for (const IoctlTableEntry& entry : kIoctlTable) {
        if (entry.IoctlId == ioctlId)
            return entry.Handler;
    }
    // Every entry holds a function's address, so null can only mean that the id has no entry.
    return nullptr;
}

// Neither the channel nor the pointers are checked here; each handler has to do that for the
// arguments it uses. IOCTLProtectJ1939Addr, for example, looks up the channel's module and tests
// input for null itself.
int32_t TransformProtocol::PassThruIoctl(uint8_t channel, uint32_t protocolId, uint32_t ioctlId, void* input,
                                         void* output) {
    const IoctlHandler handler = FindIoctlHandler(ioctlId);
    // READ_PIN_VOLTAGE, for instance, matches no entry and ends here, before anything has used the
    // channel or the buffers.
    if (handler == nullptr)
        return ERR_INVALID_IOCTL_VALUE;
    // The id is passed on too, so one function could serve several entries and tell them apart.
    return handler(*this, channel, protocolId, ioctlId, input, output);
}

}  // namespace pelloran32
