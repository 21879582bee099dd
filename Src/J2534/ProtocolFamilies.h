#pragma once

#include <cstdint>

#include "j2534/j2534_v0404.h"

namespace pelloran32 {

// CAN and ISO 15765 on classic CAN: plain, pin-selectable, single-wire and
// fault-tolerant.
constexpr bool IsClassicCanProtocol(unsigned long protocolId) {
    switch (protocolId) {
        case CAN:
        case ISO15765:
        case CAN_PS:
        case ISO15765_PS:
        case SW_ISO15765_PS:
        case SW_CAN_PS:
        case FT_CAN_PS:
        case FT_ISO15765_PS:
            return true;
        default:
            return false;
    }
}

// CAN FD, raw and ISO 15765, with the J2534 and the GM ids.
constexpr bool IsFdCanProtocol(unsigned long protocolId) {
    return protocolId == FD_CAN_PS || protocolId == FD_ISO15765_PS || protocolId == FD_ISO15765_PS_GM ||
           protocolId == FD_CAN_PS_GM;
}

// ISO 15765 in every form (plain, pin-selectable, single-wire,
// fault-tolerant, FD, logical): the channels that also take raw CAN frames.
constexpr bool IsIso15765Protocol(unsigned long protocolId) {
    switch (protocolId) {
        case ISO15765:
        case ISO15765_LOGICAL:
        case ISO15765_PS:
        case SW_ISO15765_PS:
        case FT_ISO15765_PS:
        case FD_ISO15765_PS:
        case FD_ISO15765_PS_GM:
            return true;
        default:
            return false;
    }
}

// Raw CAN in every form: the frames an ISO 15765 channel takes besides its own.
constexpr bool IsRawCanProtocol(unsigned long protocolId) {
    switch (protocolId) {
        case CAN:
        case CAN_PS:
        case SW_CAN_PS:
        case FT_CAN_PS:
        case FD_CAN_PS:
        case FD_CAN_PS_GM:
            return true;
        default:
            return false;
    }
}

// The ISO 15765 channels that keep their flow-control filters at the box as
// a list: every form but the logical channel.
constexpr bool KeepsFlowControlList(unsigned long protocolId) {
    return IsIso15765Protocol(protocolId) && protocolId != ISO15765_LOGICAL;
}

// CAN and ISO 15765 in every form: the channels whose connect requests the
// CAN slot records keep.
constexpr bool IsCanTypeProtocol(unsigned long protocolId) {
    return IsIso15765Protocol(protocolId) || IsRawCanProtocol(protocolId);
}

}  // namespace pelloran32
