// CAN controller slots of boxes with the newer firmware: several CAN-type
// channels may run at once on different connector pins, each on one of the
// box's controller slots (1, 2, 4, 5). PinSlotTable says who holds which.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

constexpr uint32_t kPushTimeoutMs = 5000;
constexpr uint32_t kRemotePushExtraMs = 1500;

// Box configuration cell that names a channel's controller slot.
constexpr uint16_t kSlotCellId = 0xF000;

constexpr uint32_t kPins3And11 = 0x030B;
constexpr uint32_t kPins12And13 = 0x0C0D;

// A saved request is a whole frame: 55 AA target source L(2) sequence
// command sub-command, the data, then the XOR.
constexpr uint16_t kSavedCmdOffset = 7;
constexpr uint16_t kSavedSubCmdOffset = 8;
constexpr uint16_t kSavedDataOffset = 9;
constexpr uint16_t kSavedNonDataBytes = 10;

// The CAN-type channels, J1939, J1708 and TP2.0 each take a controller slot.
bool IsSlotProtocol(uint32_t protocolId) {
    return IsCanTypeProtocol(protocolId) || protocolId == J1939_PS || protocolId == J1708_PS ||
           protocolId == TP2_0_PS;
}

// Slot 2 serves the high-speed pair and single-wire CAN; J1939, J1708,
// TP2.0 and the logical ISO 15765 channel never start there.
bool IsSlot2Protocol(uint32_t protocolId) {
    return IsCanTypeProtocol(protocolId) && protocolId != ISO15765_LOGICAL;
}

bool IsCanPsOrIsoPs(uint32_t protocolId) {
    return protocolId == CAN_PS || protocolId == ISO15765_PS;
}

// Pin 1 with no second pin of its own (single-wire CAN).
bool Pin1Low(uint32_t pins) {
    return (pins & 0x0F0F) == 0x0100;
}
// Pin 1 as the first pin, whatever the second.
bool Pin1High(uint32_t pins) {
    return (pins & 0x0F00) == 0x0100;
}

// The table is shared with the connect bookkeeping (send thread), which refreshes
// saved frames under the channel-map lock; every access here takes that lock
// for the access alone, never across a box exchange.
std::optional<PinSlotRecord> SlotHolder(uint8_t slot) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    auto found = PinSlotTable.find(slot);
    if (found == PinSlotTable.end())
        return std::nullopt;
    return found->second;
}

bool SlotHeld(uint8_t slot) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    return PinSlotTable.count(slot) != 0;
}

void PutIntoSlot(uint8_t slot, const PinSlotRecord& record) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    PinSlotTable[slot] = record;
}

// Moves the holder of `from` (with the saved frame it has now) into `to`.
void MoveSlot(uint8_t from, uint8_t to) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    auto found = PinSlotTable.find(from);
    if (found == PinSlotTable.end())
        return;
    PinSlotRecord record = found->second;
    PinSlotTable.erase(found);
    PinSlotTable[to] = record;
}

uint8_t LowByte(int32_t status) {
    return static_cast<uint8_t>(status & 0xFF);
}

}  // namespace

uint8_t TransformProtocol::PushCanSlot(const PinSlotRecord& record, uint8_t slot, bool resend) {
    const uint32_t timeoutMs = kPushTimeoutMs + (RemoteDiagnosis.load() ? kRemotePushExtraMs : 0);
    ChannelRecordRef module = GetModuleByChannel(record.Channel);
    if (module == nullptr)
        return 1;

    auto request = std::make_unique<BoxRequest>();
    const ConfigCell cell{kSlotCellId, slot};
    const uint16_t length = BoxExchange::EncodeConfigRequest(*module, *request, record.Channel,
                                                             module->PhysicalCode, 1, &cell, 1, 1);
    if (length == 0 || length > kRequestBufferSize)
        return 2;
    // The box acknowledges the slot; what it says about it is not used.
    const int32_t status = Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0 || !resend)
        return LowByte(status);

    // The moved channel's pins and baud must reach the box again on its new
    // controller: its last pins-and-baud request, as the send path kept it.
    const uint16_t savedLength =
        std::min<uint16_t>(record.SavedLength, static_cast<uint16_t>(kSavedFrameSize));
    if (savedLength <= kSavedNonDataBytes) {
        // Nothing was kept (the request left while another kind of channel
        // was the lowest of the map): there is no request to repeat.
        LOG_PRINT("[%d]PushCanSlot no saved connect frame to resend", record.Channel);
        return 0;
    }
    auto resent = std::make_unique<BoxRequest>();
    const uint16_t dataLength = static_cast<uint16_t>(savedLength - kSavedNonDataBytes);
    std::memcpy(resent->Buffer + 1, record.SavedFrame + kSavedDataOffset, dataLength);
    resent->Frame.Cmd = record.SavedFrame[kSavedCmdOffset];
    resent->Frame.SubCmd = record.SavedFrame[kSavedSubCmdOffset];
    resent->Frame.Data = resent->Buffer + 1;
    resent->Frame.Length = dataLength;
    return LowByte(Exchange().ReqData0x2B(module, &resent->Frame, timeoutMs, BoxRequest::kReplyCapacity));
}

int32_t TransformProtocol::AssignCanSlot(ProtocolModule* module) {
    if (module == nullptr)
        return 0xF001;
    const uint32_t protocolId = module->ProtocolID;
    const uint32_t pins = static_cast<uint32_t>(module->Pins);
    if (!IsSlotProtocol(protocolId))
        return 0;

    PinSlotRecord fresh;
    fresh.Channel = module->ChannelNumber;
    fresh.ProtocolID = protocolId;
    fresh.Pins = pins;
    fresh.Baud = module->BaudRate;

    // A channel on 6/14 in slot 2 gives way to a single-wire channel, which
    // can only use slot 2.
    bool moveSlot2Holder = false;
    const std::optional<PinSlotRecord> slot2 = SlotHolder(2);
    if (!slot2) {
        if (IsSlot2Protocol(protocolId) && (pins == kPins6And14 || Pin1Low(pins))) {
            PutIntoSlot(2, fresh);
            return 0;
        }
    } else {
        const std::optional<PinSlotRecord> slot1 = SlotHolder(1);
        if (slot1 && ((slot1->Pins == kPins6And14 && pins == kPins6And14) ||
                      (slot1->Pins == kPin1Alone && Pin1High(pins)))) {
            return ERR_PIN_INVALID;
        }
        if (slot2->Pins == kPins6And14 && pins == kPins6And14)
            return ERR_PIN_INVALID;
        if (slot2->Pins == kPins6And14 && Pin1Low(pins)) {
            moveSlot2Holder = true;
        } else if (slot2->Pins == kPin1Alone && Pin1High(pins)) {
            return ERR_PIN_INVALID;
        }
    }

    const std::optional<PinSlotRecord> slot1 = SlotHolder(1);
    if (!slot1) {
        if (moveSlot2Holder) {
            const std::optional<PinSlotRecord> holder = SlotHolder(2);
            if (holder) {
                const uint8_t result = PushCanSlot(*holder, 1, true);
                if (result != 0)
                    return result;
            }
            MoveSlot(2, 1);
            PutIntoSlot(2, fresh);
            return 0;
        }
        PutIntoSlot(1, fresh);
        if (protocolId != J1708_PS)
            PushCanSlot(fresh, 1, false);
        return 0;
    }

    if (pins == kPins3And11) {
        if ((slot1->Pins & 0x0F00) == 0x0300 || SlotHeld(4))
            return ERR_PIN_INVALID;
        PutIntoSlot(4, fresh);
        PushCanSlot(fresh, 4, false);
        return 0;
    }
    if (pins == kPins12And13) {
        if ((slot1->Pins & 0x0F00) == 0x0C00 || SlotHeld(5) || protocolId == J1708_PS)
            return ERR_PIN_INVALID;
        PutIntoSlot(5, fresh);
        PushCanSlot(fresh, 5, false);
        return 0;
    }

    // Slot 1 must be freed: its holder can only move to the slot of its own
    // pins.
    uint8_t target = 0;
    if (slot1->Pins == kPins3And11 && IsCanPsOrIsoPs(slot1->ProtocolID)) {
        target = 4;
    } else if (slot1->Pins == kPins12And13 && protocolId == J1708_PS) {
        return ERR_PIN_INVALID;
    } else if (slot1->Pins == kPins12And13 && IsCanPsOrIsoPs(slot1->ProtocolID)) {
        target = 5;
    } else {
        return ERR_CHANNEL_IN_USE;
    }
    if (SlotHeld(target))
        return ERR_PIN_INVALID;
    uint8_t result = PushCanSlot(*slot1, target, true);
    if (result != 0)
        return result;
    MoveSlot(1, target);

    if (moveSlot2Holder) {
        const std::optional<PinSlotRecord> holder = SlotHolder(2);
        if (holder)
            result = PushCanSlot(*holder, 1, true);
        if (result == 0) {
            MoveSlot(2, 1);
            PutIntoSlot(2, fresh);
        }
        return result;
    }
    PutIntoSlot(1, fresh);
    if (protocolId != J1708_PS)
        result = PushCanSlot(fresh, 1, false);
    return result;
}

void TransformProtocol::ReleaseCanSlot(uint8_t channel) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (auto entry = PinSlotTable.begin(); entry != PinSlotTable.end();) {
        if (entry->second.Channel == channel) {
            entry = PinSlotTable.erase(entry);
        } else {
            ++entry;
        }
    }
}

}  // namespace pelloran32
