// The device configuration IOCTLs, which the box has nothing to answer to,
// and the protection of a J1939 source address: an address slot at the box,
// a claim on the bus, and a watch for anyone contesting it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

constexpr uint32_t kClaimRequestTimeoutMs = 3000;
constexpr uint32_t kClaimConfigTimeoutMs = 5000;
// How long a competing claim may take to show up before the address counts
// as claimed.
constexpr auto kClaimWatch = std::chrono::milliseconds(250);

// The channel's J1939 address-slot counter, kept among its configuration
// entries; 1 after connect.
constexpr uint32_t kSlotCounterParameter = 0xF0008002;
constexpr uint8_t kLastSlot = 16;
// A slot whose address was lost is kept as slot + kLostSlotMark.
constexpr uint8_t kLostSlotMark = 128;

// Box cells of the address slot and of the address itself.
constexpr uint16_t kSlotCellId = 0x1111;
constexpr uint16_t kAddressCellId = 0x0034;

constexpr uint8_t kNullAddress = 254;
constexpr uint8_t kGlobalAddress = 255;
constexpr std::size_t kNameLength = 8;

// Flag word of the address-claimed message.
constexpr uint32_t kClaimFlagWord = 0x00040000;

constexpr uint8_t kClaimNone = 0;
constexpr uint8_t kClaimSent = 1;
constexpr uint8_t kClaimLost = 2;

// Encodes and exchanges one cell list (40 09 06): 0, 0xF002, the exchange's
// status, 0xF003 for a short reply, or 0xF000 + the box status.
int32_t SendCells(TransformProtocol& protocol, ProtocolModule* module, const std::vector<ConfigCell>& cells,
                  uint32_t timeoutMs) {
    auto request = std::make_unique<BoxRequest>();
    const uint16_t count = static_cast<uint16_t>(std::min<std::size_t>(cells.size(), UINT16_MAX));
    const uint16_t length =
        module->Codec.SendConfig != nullptr
            ? module->Codec.SendConfig(request->Buffer, module->ChannelNumber, module->PhysicalCode, count,
                                       cells.data(), count, 1)
            : 0;
    const int32_t status = protocol.Exchange().ExchangeEncoded(module, *request, length, timeoutMs);
    if (status != 0) {
        LOG_PRINT("J2534IOCTLSetConfig failed, Status %08x", static_cast<unsigned>(status));
        return status;
    }
    if (module->Codec.RecvConfigResp == nullptr)
        return kStatusShortReply;
    uint32_t boxStatus = 0;
    const uint16_t consumed =
        module->Codec.RecvConfigResp(request->Frame.Data, request->Frame.Length, boxStatus);
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0)
        return kStatusShortReply;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

ConfigItem* SlotCounter(ProtocolModule& module) {
    auto found = std::find_if(module.ConfigList.begin(), module.ConfigList.end(),
                              [](const ConfigItem& item) { return item.Parameter == kSlotCounterParameter; });
    return found == module.ConfigList.end() ? nullptr : &*found;
}

// The slot counter's value; a channel without the entry counts as just
// connected.
uint8_t SlotCounterValue(ProtocolModule& module) {
    const ConfigItem* item = SlotCounter(module);
    return static_cast<uint8_t>(item != nullptr ? item->Value : 1);
}

void StoreSlotCounter(ProtocolModule& module, uint8_t value) {
    if (ConfigItem* item = SlotCounter(module))
        item->Value = value;
    else
        module.ConfigList.push_back({kSlotCounterParameter, value});
}

// The address slot for `address`, taking a new one or the slot of a lost
// address when needed; false when every slot is taken and none was lost.
bool ChooseSlot(ProtocolModule& module, uint8_t address) {
    std::map<uint8_t, uint8_t>& slots = module.J1939AddressTable;
    const uint8_t counter = SlotCounterValue(module);
    if (slots.empty()) {
        slots[address] = counter;
        return true;
    }
    if (auto own = slots.find(address); own != slots.end()) {
        // Claiming a lost address again takes its slot back.
        if (own->second > kLostSlotMark)
            own->second = static_cast<uint8_t>(own->second - kLostSlotMark);
        return true;
    }
    if (counter != kLastSlot) {
        StoreSlotCounter(module, static_cast<uint8_t>(counter + 1));
        slots[address] = static_cast<uint8_t>(counter + 1);
        return true;
    }
    // All slots given out: a lost address gives its slot up for good, so
    // that no two addresses ever share a slot.
    auto lost = std::find_if(slots.begin(), slots.end(),
                             [](const auto& entry) { return entry.second > kLostSlotMark; });
    if (lost == slots.end())
        return false;
    const uint8_t slot = static_cast<uint8_t>(lost->second - kLostSlotMark);
    slots.erase(lost);
    slots[address] = slot;
    return true;
}

}  // namespace

int32_t IOCTLGetDeviceConfig(TransformProtocol&, uint8_t, uint32_t, uint32_t, void* input, void*) {
    LOG_PRINT("-- IOCTLGetDeviceConfig() --");
    const auto* list = static_cast<const SCONFIG_LIST*>(input);
    if (list != nullptr && list->ConfigPtr != nullptr) {
        for (unsigned long i = 0; i < list->NumOfParams; ++i)
            LOG_PRINT("Parameter=%08x", static_cast<unsigned>(list->ConfigPtr[i].Parameter));
    }
    return STATUS_NOERROR;
}

int32_t IOCTLSetDeviceConfig(TransformProtocol&, uint8_t, uint32_t, uint32_t, void*, void*) {
    LOG_PRINT("-- IOCTLSetDeviceConfig() --");
    return STATUS_NOERROR;
}

uint8_t TransformProtocol::ProtectJ1939AddrConfig(uint8_t channel) {
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return 1;
    std::vector<ConfigCell> cells{{kSlotCellId, SlotCounterValue(*module)}};
    const std::vector<ConfigCell> channelCells = ConnectConfigCells(module->SubCmd, module->ConfigList, 0);
    cells.insert(cells.end(), channelCells.begin(), channelCells.end());
    const int32_t status = SendCells(*this, module, cells, kClaimConfigTimeoutMs);
    if (status == kStatusEncodeFailed)
        return 2;
    if (status == kStatusShortReply)
        return 3;
    return static_cast<uint8_t>(status);
}

int32_t IOCTLProtectJ1939Addr(TransformProtocol& protocol, uint8_t channel, uint32_t, uint32_t, void* input,
                              void*) {
    LOG_PRINT("-- IOCTLProtectJ1939Addr() --");
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    const auto* bytes = static_cast<const SBYTE_ARRAY*>(input);
    if (bytes == nullptr || bytes->BytePtr == nullptr)
        return ERR_NULL_PARAMETER;
    if (bytes->NumOfBytes < 1 + kNameLength)
        return ERR_INVALID_IOCTL_VALUE;
    const uint8_t address = bytes->BytePtr[0];
    const uint8_t* name = bytes->BytePtr + 1;
    if (address == kNullAddress || address == kGlobalAddress)
        return ERR_INVALID_IOCTL_VALUE;

    // A NAME with a zero byte counts as not able to claim: the address still
    // gets its slot, but the channel is not configured for the claim.
    const bool nameHasZero = std::any_of(name, name + kNameLength, [](uint8_t b) { return b == 0; });
    module->ClaimState.store(nameHasZero ? kClaimLost : kClaimNone);
    if (!ChooseSlot(*module, address)) {
        module->ClaimState.store(kClaimLost);
        return STATUS_NOERROR;
    }

    int32_t status = SendCells(protocol, module,
                               {{kSlotCellId, module->J1939AddressTable[address]}, {kAddressCellId, address}},
                               kClaimRequestTimeoutMs);
    if (status != 0)
        return status;
    if (module->ClaimState.load() != kClaimLost)
        protocol.ProtectJ1939AddrConfig(channel);

    // While our claim is on the bus, watch for the claim from the null
    // address (PGN 0xEE00, source 0xFE) that announces it lost.
    FilterRecord watch;
    watch.Type = 1;
    watch.Flags = 0x01;  // 29-bit identifier
    watch.MaskLength = 4;
    const uint8_t mask[] = {0x00, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(mask), std::end(mask), watch.Mask);
    watch.PatternLength = 4;
    const uint8_t pattern[] = {0x00, 0xEE, 0xFF, 0xFE};
    std::copy(std::begin(pattern), std::end(pattern), watch.Pattern);
    auto request = std::make_unique<BoxRequest>();
    // The watch filter's start and stop exchanges.
    auto exchangeFilter = [&](uint16_t encoded) {
        const int32_t result =
            protocol.Exchange().ExchangeEncoded(module, *request, encoded, kClaimRequestTimeoutMs);
        if (result != 0) {
            LOG_PRINT("PassThruStartMsgFilter ReqData0x2B is FAILED, Status is %08x",
                      static_cast<unsigned>(result));
        }
        return result;
    };
    uint16_t length = module->Codec.SendFilter != nullptr
                          ? module->Codec.SendFilter(request->Buffer, channel, module->PhysicalCode, watch, 0)
                          : 0;
    status = exchangeFilter(length);
    if (status != 0)
        return status;
    uint8_t filterId = 0;
    uint32_t boxStatus = 0;  // not examined: the claim goes out either way
    if (module->Codec.RecvFilterResp == nullptr)
        return kStatusShortReply;
    uint16_t consumed =
        module->Codec.RecvFilterResp(request->Frame.Data, request->Frame.Length, 0, filterId, boxStatus);
    if (BoxExchange::CheckReplyLength(request->Frame, consumed) != 0)
        return kStatusShortReply;

    // The address-claimed message: the J1939 prefix of the current slot,
    // the PGN 0xEE00 to the global address from `address`, and the NAME.
    uint8_t claim[18] = {SlotCounterValue(*module), 0x33, 0x44, 0x55, 0x66, 0x0C, 0xEE, 0xFF, address, 0xFF};
    std::copy(name, name + kNameLength, claim + 10);
    length = module->Codec.SendMessage != nullptr
                 ? module->Codec.SendMessage(request->Buffer, channel, module->PhysicalCode, kClaimFlagWord,
                                             claim, sizeof claim)
                 : 0;
    module->ClaimState.store(kClaimSent);
    module->ClaimedAddress = address;
    status = protocol.Exchange().SendEncodedMessage(module, *request, length, kClaimRequestTimeoutMs);
    if (status != 0)
        return status;

    if (module->ClaimState.load() == kClaimLost) {
        module->J1939AddressTable[address] =
            static_cast<uint8_t>(module->J1939AddressTable[address] + kLostSlotMark);
        return STATUS_NOERROR;
    }

    std::this_thread::sleep_for(kClaimWatch);
    if (module->ClaimState.load() != kClaimLost) {
        // Nobody contested: the channel's reader learns it as a received
        // one-byte J1939 message with flag word 0x00110000. It names the
        // claiming channel, so that its reader sees it.
        uint8_t claimed[19] = {0x08, channel, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0x01, 0, 0x01, 0};
        DiagPlatformFrame frame;
        frame.Cmd = kCmdOperationReply;
        frame.SubCmd = 0x09;
        frame.Length = sizeof claimed;
        frame.Data = claimed;
        protocol.RecvData0x2B(&frame);
    }

    length = module->Codec.SendStopFilter != nullptr
                 ? module->Codec.SendStopFilter(request->Buffer, channel, module->PhysicalCode, filterId, 0)
                 : 0;
    status = exchangeFilter(length);
    if (status != 0)
        return status;
    // The stop reply is the 7-byte status reply; its status is not examined.
    return BoxExchange::DecodeStatus(module->Codec.RecvStopFilterResp, request->Frame, boxStatus, consumed);
}

}  // namespace pelloran32
