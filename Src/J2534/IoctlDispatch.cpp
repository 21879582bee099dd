// The one entry of every IOCTL into the protocol layer.
#include "Src/J2534/TransformProtocol.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {

int32_t TransformProtocol::PassThruIoctl(uint8_t channel, uint32_t protocolId, uint32_t ioctlId, void* input,
                                         void* output) {
    switch (ioctlId) {
        case GET_CONFIG:
            return IOCTLGetConfig(channel, protocolId, ioctlId, input, output);
        case SET_CONFIG:
            return IOCTLSetConfig(channel, protocolId, ioctlId, input, output);
        case READ_VBATT:
            return IOCTLReadVbatt(channel, protocolId, ioctlId, input, output);
        case FIVE_BAUD_INIT:
            return IOCTLFiveBaudInit(channel, protocolId, ioctlId, input, output);
        case FAST_INIT:
            return IOCTLFastInit(channel, protocolId, ioctlId, input, output);
        case CLEAR_TX_BUFFER:
            return IOCTLClearTxBuffer(channel, protocolId, ioctlId, input, output);
        case CLEAR_RX_BUFFER:
            return IOCTLClearRxBuffer(channel, protocolId, ioctlId, input, output);
        case CLEAR_PERIODIC_MSGS:
            return IOCTLClearPeriodicMsgs(channel, protocolId, ioctlId, input, output);
        case CLEAR_MSG_FILTERS:
            return IOCTLClearMsgFilters(channel, protocolId, ioctlId, input, output);
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
            return IOCTLClearFunctMsgLookupTable(channel, protocolId, ioctlId, input, output);
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
            return IOCTLAddToFunctMsgLookupTable(channel, protocolId, ioctlId, input, output);
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
            return IOCTLDeleteFromFunctMsgLookupTable(channel, protocolId, ioctlId, input, output);
        case READ_PROG_VOLTAGE:
            return IOCTLReadProgVoltage(channel, protocolId, ioctlId, input, output);
        case BUS_ON:
            return IOCTLBusOn(channel, protocolId, ioctlId, input, output);
        case SW_CAN_HS:
            return IOCTLSwCanHs(channel, protocolId, ioctlId, input, output);
        case SW_CAN_NS:
            return IOCTLSwCanNs(channel, protocolId, ioctlId, input, output);
        case SET_POLL_RESPONSE:
            return IOCTLSetPollRespose(channel, protocolId, ioctlId, input, output);
        case BECOME_MASTER:
            return IOCTLBecomeMaster(channel, protocolId, ioctlId, input, output);
        // Repeat messages, device configuration and J1939 address
        // protection, device and protocol information, TP2.0 connections.
        case START_REPEAT_MESSAGE:
            return IOCTLStartRepeatMessage(channel, protocolId, ioctlId, input, output);
        case QUERY_REPEAT_MESSAGE:
            return IOCTLQueryRepeatMessage(channel, protocolId, ioctlId, input, output);
        case STOP_REPEAT_MESSAGE:
            return IOCTLStopRepeatMessage(channel, protocolId, ioctlId, input, output);
        case GET_DEVICE_CONFIG:
            return IOCTLGetDeviceConfig(channel, protocolId, ioctlId, input, output);
        case SET_DEVICE_CONFIG:
            return IOCTLSetDeviceConfig(channel, protocolId, ioctlId, input, output);
        case PROTECT_J1939_ADDR:
            return IOCTLProtectJ1939Addr(channel, protocolId, ioctlId, input, output);
        case REQUEST_CONNECTION:
            return IOCTLRequestConnection(channel, protocolId, ioctlId, input, output);
        case TEARDOWN_CONNECTION:
            return IOCTLTeardownConnection(channel, protocolId, ioctlId, input, output);
        case GET_DEVICE_INFO:
            return IOCTLGetDeviceInfo(channel, protocolId, ioctlId, input, output);
        case GET_PROTOCOL_INFO:
            return IOCTLGetProtocolInfo(channel, protocolId, ioctlId, input, output);
        case GET_NDIS_ADAPTER_INFO:
            return IOCTLGetEthernetInfo(channel, protocolId, ioctlId, input, output);
        case GET_VCI_SERIAL_NO:
            return IOCTLGetVciSN(channel, protocolId, ioctlId, input, output);
        case GET_VCI_TYPE:
            return IOCTLGetVciType(channel, protocolId, ioctlId, input, output);
        default:
            // READ_PIN_VOLTAGE (0x800E) and 6 among them.
            return ERR_INVALID_IOCTL_VALUE;
    }
}

}  // namespace pelloran32
