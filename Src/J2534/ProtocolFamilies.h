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

// CAN and ISO 15765 in every form (classic, FD, logical): the channels whose
// connect requests the CAN slot records keep.
constexpr bool IsCanTypeProtocol(unsigned long protocolId) {
    return IsClassicCanProtocol(protocolId) || IsFdCanProtocol(protocolId) || protocolId == ISO15765_LOGICAL;
}

}  // namespace pelloran32
