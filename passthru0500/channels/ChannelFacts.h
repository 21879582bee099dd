#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pelloran50 {

// How a channel sends its pins and rate to the box.
enum class SetupKind : uint8_t {
    PinsAndRate,    // 40 09 01 pins rate, when the channel opens
    FdRates,        // the FD set-up 40 09 01 pins nominal 00 data-phase
    NoneAtConnect,  // Connect ends without opening the channel: nothing is sent
};

// How SET_CONFIG DATA_RATE changes the rate of a channel of the CAN family.
enum class RateChange : uint8_t {
    PinsAndRate,  // 40 09 01 with the new rate
    FdRates,      // the FD set-up with the new nominal rate
    Refused,      // 30: the class's own parameters change its rate
};

// The binding of its physical channel's CAN-table entry that a carrier takes.
enum class CarrierKind : uint8_t {
    None,
    J1939,  // binding 0
    Tp20,   // binding 1
};

// What the conversion of received frames adds for the class.
enum class RxForm : uint8_t {
    Plain,
    // Connection bits (0x60) make a frame special, a transmit report of kind
    // 0x7x is a failed transmission, and message frames pass OnRecvFrame
    // before they are queued.
    Tp20,
    // An address-claim message (RxStatus bit 2) reads as 5 bytes, data byte 2
    // taking data byte 4.
    J1939,
};

// What the channel bases need to know about a channel class for one
// ProtocolID that it serves. Each concrete class lists one row per ProtocolID
// (BaseProtocolChannel::ClassFacts) in its own file; the bases read the row of
// the channel's ProtocolID and never look a ProtocolID up themselves.
// A field left out of a row takes the default below.
struct ChannelFacts {
    uint32_t ProtocolId = 0;
    // The box protocol code of the channel's box commands; none where the
    // class's commands carry none (the code then stays as it was, 0 for a new
    // channel).
    std::optional<uint8_t> BoxProtocolCode = std::nullopt;
    // The line driver named in the set-up 40 09 09; 0 for none in particular.
    uint8_t LineCode = 0;
    SetupKind Setup = SetupKind::PinsAndRate;
    RateChange DataRate = RateChange::PinsAndRate;
    // Whether the channel may hold CAN controllers 3 and 4 (entries 3 and 4
    // of the CAN-channel table) without being a carrier.
    bool TakesCanEntries3And4 = false;
    CarrierKind Carrier = CarrierKind::None;
    RxForm Receive = RxForm::Plain;
};

// The row of `protocolId` in `rows`; none when there is none.
inline const ChannelFacts* FindChannelFacts(std::span<const ChannelFacts> rows, uint32_t protocolId) {
    for (const ChannelFacts& row : rows) {
        if (row.ProtocolId == protocolId)
            return &row;
    }
    return nullptr;
}

}  // namespace pelloran50
