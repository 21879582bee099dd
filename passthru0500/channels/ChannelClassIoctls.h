#pragma once

#include <cstdint>

#include "passthru0500/channels/BaseProtocolChannel.h"

namespace pelloran50 {

// The IOCTLs that only channels of a certain class answer, with the class
// checks of the channel table, for a channel the table has found:
//   FIVE_BAUD_INIT (0x04): 4 for a null pointer; ProtocolIDs 3, 4 and 0x800A
//     run the five-baud initialisation (8 for a channel of another class);
//     other ProtocolIDs 0 with nothing done.
//   FAST_INIT (0x05): 4 for a null pointer; ProtocolIDs 3, 4 and 0x8003 run
//     the fast initialisation (2 for a channel of another class); others 0.
//   CLEAR_/ADD_TO_/DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE (0x0B-0x0D): 8 unless a
//     J1850 PWM channel, 15 unless ProtocolID 2, 4 for a null array (add,
//     delete); else the table operation.
//   PROTECT_J1939_ADDR (0x8009): 4 null; 8 unless a J1939 logical channel; 15
//     unless ProtocolID 0x8200; else the address claim.
//   REQUEST_CONNECTION (0x800A): 4 null; 5 unless 11 bytes; 8 unless the
//     channel's parent is a TP 2.0 carrier; 24 when a channel of that carrier
//     holds a connection with the request's identifier; 15 unless a TP 2.0
//     logical channel; else the request.
//   TEARDOWN_CONNECTION (0x800B): 4 null; 8 unless a TP 2.0 logical channel;
//     else the teardown.
//   NS_AUTO_CHANGE_MSG, HS_AUTO_CHANGE_MSG (0x8011, 0x8012): 2 unless a
//     single-wire CAN channel; else the stored message is replaced.
// Any other IoctlID: 1. Blocks as the operation does (line initialisations
// up to 7.5 s, an address claim 250 ms).
int32_t RunChannelClassIoctl(BaseProtocolChannel& channel, uint32_t ioctlId, void* input, void* output);

}  // namespace pelloran50
