#pragma once

#include <cstdint>

namespace pelloran32 {

class TransformProtocol;

// The IOCTL handlers of the protocol layer, one per IoctlID the library
// serves, and the table that PassThruIoctl routes by.
//
// On the caller's thread. Every handler takes the device's protocol object
// and the dispatch's five arguments: `channel` (the channel slot of the
// ChannelID, 0 for the device-level IOCTLs), `protocolId` (the ChannelID's
// ProtocolID, 0 for the device-level IOCTLs), the IoctlID, and the caller's
// input and output records, neither owned. Box exchanges are one attempt;
// besides the results named below each can give 0xF001 no record for the
// channel, 0xF002 an encoding too long, 0xF003 a short reply, 0xF000 + s a
// box status s, and the status of a failed exchange (9: no reply). Outputs
// are written only on success. 4 for a null input or output that the IOCTL
// needs.
using IoctlHandler = int32_t (*)(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                 uint32_t ioctlId, void* input, void* output);

// The handler of an IoctlID; null for one the library does not serve.
IoctlHandler FindIoctlHandler(uint32_t ioctlId);

// ---- configuration, voltages and initialisation, clearing, bus
//      (IoctlConfig.cpp, IoctlVoltageInit.cpp, IoctlClear.cpp, IoctlBus.cpp) ----

// GET_CONFIG (SCONFIG_LIST): the channel's stored values, without asking
// the box; a parameter never stored keeps the caller's value. 0 for the
// Ethernet channel (0x8013) without looking.
int32_t IOCTLGetConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                       void* input, void* output);
// SET_CONFIG (SCONFIG_LIST): stores each parameter and sends the box its
// cells (40 09 06), new pins (40 09 01) and a new baud rate (40 09 01),
// blocking ExchangeTimeoutMs() per request. Stops at the first refused
// parameter: 5 a value out of range, 0xF00C a parameter without a box
// cell, 12 more than 100 cells; pins parameters: 7 FD channel without a
// data-phase rate, 1 pins the protocol cannot use, 20 pins already set,
// 19 invalid pins, 32 pins in use, or the CAN controller slot's refusal.
int32_t IOCTLSetConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                       void* input, void* output);

// READ_VBATT (output unsigned long, millivolts; input null or a
// RESOURCE_STRUCT whose first resource is the pin, else pin 16): 40 04,
// up to 5000 ms.
int32_t IOCTLReadVbatt(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                       void* input, void* output);
// READ_PROG_VOLTAGE (output unsigned long, millivolts) of the pin of the
// last programming-voltage request (0 before any): 40 02, up to 3000 ms.
int32_t IOCTLReadProgVoltage(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
// FIVE_BAUD_INIT (SBYTE_ARRAY in: the target address first; out: the
// two key bytes, NumOfBytes 2) on K-line channels: 40 09 0C, up to
// 7500 ms. 7 when the box fails the initialisation or its reply is
// short; 1 on other channels; 5 for an empty input.
int32_t IOCTLFiveBaudInit(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                          void* input, void* output);
// FAST_INIT (PASSTHRU_MSG in, may be null; PASSTHRU_MSG out, may be
// null) on ISO 9141 and ISO 14230 channels: 40 09 0C, up to 6000 ms.
// With the checksum on, the checksum is appended to the caller's input
// message and checked and removed in the response. 1 on other channels;
// 7 for a short reply; 10 an input longer than a message holds.
int32_t IOCTLFastInit(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                      void* input, void* output);

// CLEAR_TX_BUFFER, CLEAR_RX_BUFFER, CLEAR_PERIODIC_MSGS: empty the
// channel's send, receive or periodic queue; nothing is sent.
int32_t IOCTLClearTxBuffer(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                           uint32_t ioctlId, void* input, void* output);
int32_t IOCTLClearRxBuffer(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                           uint32_t ioctlId, void* input, void* output);
int32_t IOCTLClearPeriodicMsgs(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                               uint32_t ioctlId, void* input, void* output);
// CLEAR_MSG_FILTERS: 40 09 05 and, on ISO 15765 channels, 40 09 0B with
// an empty flow-control list; ExchangeTimeoutMs() each.
int32_t IOCTLClearMsgFilters(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
// The library-wide functional message lookup table of J1850 channels
// (SBYTE_ARRAY in for add and delete): changed, then sent whole
// (40 09 30, up to 3000 ms). A failed clear keeps the table; add and
// delete keep their change. 12 when an add would hold more than 32
// addresses (nothing changes); 1 on other channels.
int32_t IOCTLClearFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                      uint32_t ioctlId, void* input, void* output);
int32_t IOCTLAddToFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                      uint32_t ioctlId, void* input, void* output);
int32_t IOCTLDeleteFromFunctMsgLookupTable(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                           uint32_t ioctlId, void* input, void* output);
// Empties the functional message lookup table without telling the box (the
// session whose channels filled it has ended).
void ForgetFunctMsgLookupTable();

// BUS_ON: 0 on CAN channels, 15 on others; nothing is sent.
int32_t IOCTLBusOn(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                   void* input, void* output);
// SW_CAN_HS / SW_CAN_NS: pins 0 with the high-speed rate (the stored
// SW_CAN_HS_DATA_RATE, else 83333) or 33300 baud; on success the channel
// receives one speed-change indication.
int32_t IOCTLSwCanHs(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                     void* input, void* output);
int32_t IOCTLSwCanNs(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                     void* input, void* output);
// SET_POLL_RESPONSE (SBYTE_ARRAY in) and BECOME_MASTER (one byte in) on
// GM UART and J1939 channels: 2B <module code>, up to 3000 ms; 1 on
// other channels.
int32_t IOCTLSetPollRespose(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                            uint32_t ioctlId, void* input, void* output);
int32_t IOCTLBecomeMaster(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                          void* input, void* output);

// ---- repeat messages, device configuration and J1939 address protection,
//      device and protocol information, TP2.0 connections (IoctlRepeat.cpp,
//      IoctlDeviceConfig.cpp, IoctlInfo.cpp, IoctlTp20.cpp) ----
//
// Ids and flags passed through pointers are unsigned long.

// START_REPEAT_MESSAGE (REPEAT_MSG_SETUP in, id out): stores the message
// as a repeat message of the channel; the queue engine sends it every
// TimeInterval ms until a received message matches the mask and pattern
// (Condition 0) or until one does not (any other Condition). Sends
// nothing itself. 11 interval outside 5..65535; 10 mask and pattern of
// different lengths or longer than 12 bytes, a DataSize beyond the
// message buffer, or first two data bytes or TxFlags that do not fit the
// channel's identifier length; 0xF01A the channel holds 20 repeat
// messages; 13 refused by the queue.
int32_t IOCTLStartRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                uint32_t ioctlId, void* input, void* output);
// QUERY_REPEAT_MESSAGE (id in, active flag out: 1 repeating, 0 stopped).
// 13 for an id the channel does not hold.
int32_t IOCTLQueryRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                uint32_t ioctlId, void* input, void* output);
// STOP_REPEAT_MESSAGE (id in): 0, also for an id the channel does not
// hold.
int32_t IOCTLStopRepeatMessage(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                               uint32_t ioctlId, void* input, void* output);

// GET_DEVICE_CONFIG (SCONFIG_LIST) and SET_DEVICE_CONFIG: only logged;
// values unchanged, 0.
int32_t IOCTLGetDeviceConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
int32_t IOCTLSetDeviceConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
// PROTECT_J1939_ADDR (SBYTE_ARRAY in: the address, then the 8-byte NAME)
// on a J1939 channel: gives the address one of the box's address slots
// (40 09 06), configures the channel, watches for a competing claim
// through a temporary filter (40 09 03 ... 40 09 04) and sends the
// address-claimed message (40 09 08). When no competing claim arrived
// within 250 ms the channel's reader receives a one-byte message (flag
// word 0x00110000) as the sign of the claimed address. A competing claim
// seen right after the send marks the address's slot as lost and ends
// the call with 0, the filter left in place. Blocks up to 3000 ms per
// exchange plus the 250 ms. 5 address 254 or 255, or fewer than 9 input
// bytes; 0 without any request when every slot is taken and none lost.
int32_t IOCTLProtectJ1939Addr(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                              uint32_t ioctlId, void* input, void* output);

// GET_DEVICE_INFO (SPARAM_LIST out): Supported, and Value where the
// device table gives one (1 and 73 the box serial's low and high parts);
// the box is not asked.
int32_t IOCTLGetDeviceInfo(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                           uint32_t ioctlId, void* input, void* output);
// GET_PROTOCOL_INFO (SPARAM_LIST out): the library's fixed limits,
// whatever the channel's protocol.
int32_t IOCTLGetProtocolInfo(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
// GET_NDIS_ADAPTER_INFO (NDIS_ADAPTER_INFO out): the local adapter whose
// first IPv4 address is the local address of the TCP connection to the
// box (Found 0 when none, also over the other transports) and the DoIP
// state; only the record's named fields are written.
int32_t IOCTLGetEthernetInfo(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                             uint32_t ioctlId, void* input, void* output);
// GET_VCI_SERIAL_NO / GET_VCI_TYPE (char[kVciTextSize] out): the box
// serial text or model text the open stored (empty before an open), at
// most kVciTextSize - 1 characters and a NUL.
int32_t IOCTLGetVciSN(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                      void* input, void* output);
int32_t IOCTLGetVciType(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId, uint32_t ioctlId,
                        void* input, void* output);

// REQUEST_CONNECTION (SBYTE_ARRAY of 11 bytes in) on a TP2.0 channel:
// a box filter for the connection's CAN identifier (bytes 0-3
// big-endian plus byte 4), then the set-up message; the connection (key:
// bytes 8-9, byte 8 low) is appended to TpConnectionList. 0xF020 another
// length, 0xF018 the key is already listed (nothing sent), else the
// status of TP20_SetFilter or TP20_Channel_Setup (a failed set-up leaves
// the filter at the box).
int32_t IOCTLRequestConnection(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                               uint32_t ioctlId, void* input, void* output);
// TEARDOWN_CONNECTION (SBYTE_ARRAY of 4 bytes in): sends the teardown
// message; the connection stays listed and its filter stays at the box.
// 0xF020 another length, 19 the channel's pins word is 0.
int32_t IOCTLTeardownConnection(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                                uint32_t ioctlId, void* input, void* output);

}  // namespace pelloran32
