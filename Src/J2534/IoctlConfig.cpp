// GET_CONFIG and SET_CONFIG: the channel's stored configuration, the box's
// configuration cells, the connector pins and the baud rate.
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/Conversions.h"
#include "Src/J2534/DiagPlatformQueue.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// Used by SendConfigRequest. SET_CONFIG's cell lists and the pins-and-baud requests take
// BoxExchange's timeout instead.
constexpr uint32_t kConfigRequestTimeoutMs = 3000;
// What the box takes in one cell list.
constexpr std::size_t kMaxCellsPerCall = 100;
// The cell that names a J1939 channel's address.
constexpr uint16_t kJ1939AddressCellId = 0x1111;

// Single-wire CAN tells the box its pin as 1/1.
constexpr int32_t kSingleWirePinsAtBox = 0x0101;
// A pins word holds one pin per byte: 0x0C0D is pin 12 in the high byte and pin 13 in the low
// byte.
constexpr int32_t kJ1708Pins = 0x0C0D;
constexpr int32_t kJ1939Pins = kPins6And14;
// The single-wire CAN rates a caller may give for the normal 33.3 kbit/s.
constexpr uint32_t kSingleWireBaud = 33300;
// The lower bound is itself refused and the upper one accepted: 200 fails, 201 and 115200 pass,
// 115201 fails.
constexpr uint32_t kJ1708MinBaudExclusive = 200;
constexpr uint32_t kJ1708MaxBaud = 115200;

struct ParameterName {
    uint32_t Id;
    const char* Name;
};

// Supplies the names in the log lines of GET_CONFIG and SET_CONFIG. It does not decide what is
// accepted: a parameter without a row is processed all the same. The search stops at the first
// match, so ids must be unique.
constexpr ParameterName kParameterNames[] = {
    {0x01, "DATA_RATE"},
    {0x03, "LOOPBACK"},
    {0x04, "NODE_ADDRESS"},
    {0x05, "NETWORK_LINE"},
    {0x06, "P1_MIN"},
    {0x07, "P1_MAX"},
    {0x08, "P2_MIN"},
    {0x09, "P2_MAX"},
    {0x0A, "P3_MIN"},
    {0x0B, "P3_MAX"},
    {0x0C, "P4_MIN"},
    {0x0D, "P4_MAX"},
    {0x0E, "W1_MAX"},
    {0x0F, "W2_MAX"},
    {0x10, "W3_MAX"},
    {0x11, "W4_MIN"},
    {0x12, "W5_MIN"},
    {0x13, "TIDLE"},
    {0x14, "TINIL"},
    {0x15, "TWUP"},
    {0x16, "PARITY"},
    {0x17, "BIT_SAMPLE_POINT"},
    {0x18, "SYNC_JUMP_WIDTH"},
    {0x19, "W0_MIN"},
    {0x1A, "T1_MAX"},
    {0x1B, "T2_MAX"},
    {0x1C, "T4_MAX"},
    {0x1D, "T5_MAX"},
    {0x1E, "ISO15765_BS"},
    {0x1F, "ISO15765_STMIN"},
    {0x20, "DATA_BITS"},
    {0x21, "FIVE_BAUD_MOD"},
    {0x22, "BS_TX"},
    {0x23, "STMIN_TX"},
    {0x24, "T3_MAX"},
    {0x25, "ISO15765_WFT_MAX"},
    {0x26, "W1_MIN"},
    {0x27, "W2_MIN"},
    {0x28, "W3_MIN"},
    {0x29, "W4_MAX"},
    {0x2A, "N_BR_MIN"},
    {0x2B, "ISO15765_PAD_VALUE"},
    {0x2C, "N_AS_MAX"},
    {0x2D, "N_AR_MAX"},
    {0x2E, "N_BS_MAX"},
    {0x2F, "N_CR_MAX"},
    {0x30, "N_CS_MIN"},
    {0x31, "ECHO_PHYSICAL_CHANNEL_TX"},
    {0x50, "FUNC_MSG_TABLE"},
    {0x51, "K_L_LINE_INIT_ADDR"},
    {0x8000, "CAN_MIXED_FORMAT"},
    {0x8001, "J1962_PINS"},
    {0x8010, "SW_CAN_HS_DATA_RATE"},
    {0x8011, "SW_CAN_SPEEDCHANGE_ENABLE"},
    {0x8012, "SW_CAN_RES_SWITCH"},
    {0x8020, "ACTIVE_CHANNELS"},
    {0x8021, "SAMPLE_RATE"},
    {0x8022, "SAMPLES_PER_READING"},
    {0x8023, "READINGS_PER_MSG"},
    {0x8024, "AVERAGING_METHOD"},
    {0x8025, "SAMPLE_RESOLUTION"},
    {0x8026, "INPUT_RANGE_LOW"},
    {0x8027, "INPUT_RANGE_HIGH"},
    {0x8028, "UEB_T0_MIN"},
    {0x8029, "UEB_T1_MAX"},
    {0x802A, "UEB_T2_MAX"},
    {0x802B, "UEB_T3_MAX"},
    {0x802C, "UEB_T4_MIN"},
    {0x802D, "UEB_T5_MAX"},
    {0x802E, "UEB_T6_MAX"},
    {0x802F, "UEB_T7_MIN"},
    {0x8030, "UEB_T7_MAX"},
    {0x8031, "UEB_T9_MIN"},
    {0x803D, "J1939_PINS"},
    {0x803E, "J1708_PINS"},
    {0x803F, "J1939_T1"},
    {0x8040, "J1939_T2"},
    {0x8041, "J1939_T3"},
    {0x8042, "J1939_T4"},
    {0x8043, "J1939_BRDCST_MIN_DELAY"},
    {0x8044, "TP2_0_T_BR_INT"},
    {0x8045, "TP2_0_T_E"},
    {0x8046, "TP2_0_MNTC"},
    {0x8047, "TP2_0_T_CTA"},
    {0x8048, "TP2_0_MNCT"},
    {0x8049, "TP2_0_MNTB"},
    {0x804A, "TP2_0_MNT"},
    {0x804B, "TP2_0_T_Wait"},
    {0x804C, "TP2_0_T1"},
    {0x804D, "TP2_0_T3"},
    {0x804E, "TP2_0_IDENTIFER"},
    {0x804F, "TP2_0_RXIDPASSIVE"},
    {0x805C, "FD_CAN_DATA_PHASE_RATE"},
    {0x805D, "FD_ISO15765_TX_DATA_LENGTH"},
    {0x805E, "HS_CAN_TERMINATION"},
    {0x805F, "FD_ISO15765_N_CR_MAX"},
    {0x8060, "ISO15765_PAD_VALUE_2"},
    {0x10010, "FD_CAN_DATA_PHASE_RATE_GM"},
    {0x10011, "FD_ISO15765_TX_DATA_LENGTH_GM"},
    {0x10012, "HS_CAN_TERMINATION_GM"},
    {0x10013, "CAN_FD_TYPE"},
    {0x10014, "FD_ISO15765_N_CR_MAX_GM"},
};

// SET_CONFIG sends all three to ApplyPins, which for J1708 and J1939 channels may replace the
// caller's value with fixed pins.
bool IsPinsParameter(uint32_t parameter) {
    return parameter == J1962_PINS || parameter == J1939_PINS || parameter == J1708_PINS;
}

bool IsSingleWire(uint32_t protocolId) {
    return protocolId == SW_ISO15765_PS || protocolId == SW_CAN_PS;
}

bool IsFaultTolerant(uint32_t protocolId) {
    return protocolId == FT_CAN_PS || protocolId == FT_ISO15765_PS;
}

bool IsFdGm(uint32_t protocolId) {
    return protocolId == FD_ISO15765_PS_GM || protocolId == FD_CAN_PS_GM;
}

bool IsFd(uint32_t protocolId) {
    return protocolId == FD_CAN_PS || protocolId == FD_ISO15765_PS;
}

// The CAN protocols that choose their pins on the high-speed pair or the
// second CAN resource.
bool IsCanType(uint32_t protocolId) {
    // Single-wire and fault-tolerant CAN are left out on purpose, as ApplyPins has separate rules
    // for them.
    return protocolId == CAN_PS || protocolId == ISO15765_PS || IsFd(protocolId) || IsFdGm(protocolId);
}

// These protocols accept just 0 or 15 as their low pin.
bool IsKLinePs(uint32_t protocolId) {
    return protocolId == ISO9141_PS || protocolId == ISO14230_PS || protocolId == HONDA_DIAGH_PS;
}

// Pins 4 and 5 are grounds, 16 is battery power.
bool IsPowerPin(uint8_t pin) {
    // Zero, an unused half of the pins word, passes. A word such as 0x0610 is refused, because its
    // low byte is 16.
    return pin == 4 || pin == 5 || pin == 16;
}

// Updates in place or appends, which keeps one item per parameter. Lookups that stop at the first
// match rely on this. Nothing is sent to the box here.
void StoreConfig(ProtocolModule& module, uint32_t parameter, uint32_t value) {
    for (ConfigItem& item : module.ConfigList) {
        if (item.Parameter == parameter) {
            item.Value = value;
            return;
        }
    }
    module.ConfigList.push_back({parameter, value});
}

// The result points into the record's list, so use it before the list is changed again.
const ConfigItem* FindConfig(const ProtocolModule& module, uint32_t parameter) {
    for (const ConfigItem& item : module.ConfigList) {
        if (item.Parameter == parameter)
            return &item;
    }
    // Null means the parameter was never stored, which callers must tell apart from a stored value
    // of 0.
    return nullptr;
}

// Exchanges an encoded configuration request and reads the box's status:
// 0, 0xF002, the exchange's status, 0xF003, or 0xF000 + s.
int32_t ExchangeConfig(TransformProtocol& protocol, ProtocolModule* module, BoxRequest& request,
                       uint16_t length, uint32_t timeoutMs) {
    uint32_t boxStatus = 0;
    uint16_t consumed = 0;
    const int32_t status =
        protocol.Exchange().ExchangeConfigRequest(module, request, length, timeoutMs, boxStatus, consumed);
    // boxStatus and consumed are used only after a successful exchange; otherwise the exchange's
    // own status is the answer.
    if (status != 0)
        return status;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(consumed),
              static_cast<unsigned>(boxStatus));
    return BoxExchange::BoxStatusResult(boxStatus);
}

// The last byte of a pins-and-baud request (kind 0) tells the box that a
// channel on pins 6 and 14 and one on pin 1 are both in use.
uint16_t EncodeConfig(const ProtocolModule& module, BoxRequest& request, uint16_t n, const ConfigCell* cells,
                      uint16_t cellCount, uint8_t kind) {
    // The two counts differ by request kind: pins-and-baud requests pass 0 for n and the real
    // number as cellCount, cell lists pass the same number for both.
    const uint16_t length = BoxExchange::EncodeConfigRequest(module, request, module.ChannelNumber,
                                                             module.PhysicalCode, n, cells, cellCount, kind);
    // The length test guards the index: a length of 0 would wrap below the buffer, and one above
    // its size would write past it. With a length of 20 the byte written is Buffer[19], and it is
    // 1 only when both flags are set.
    if (kind == 0 && length != 0 && length <= kRequestBufferSize)
        request.Buffer[length - 1] = Pins6And14InUse.load() && Pin1InUse.load() ? 1 : 0;
    return length;
}

// Sends the cells as a kind 1 request. The count fits 16 bits easily, since SET_CONFIG collects at
// most 100 cells and adds one address cell for J1939.
int32_t SendCellList(TransformProtocol& protocol, ProtocolModule* module,
                     const std::vector<ConfigCell>& cells, uint32_t timeoutMs) {
    auto request = std::make_unique<BoxRequest>();
    const uint16_t count = static_cast<uint16_t>(cells.size());
    const uint16_t length = EncodeConfig(*module, *request, count, cells.data(), count, 1);
    return ExchangeConfig(protocol, module, *request, length, timeoutMs);
}

}  // namespace

const char* TransformProtocol::ConfigParameterName(uint32_t parameter) {
    for (const ParameterName& row : kParameterNames) {
        if (row.Id == parameter)
            return row.Name;
    }
    // A real string and not a null pointer, because the result goes straight to a %s in the log
    // calls.
    return "null";
}

// `cells` must point to two cells, pins then baud, because the count is fixed here. Both speed
// switches, ApplyPins and the end of IOCTLSetConfig send their rates this way.
int32_t TransformProtocol::SendPinsAndBaud(ProtocolModule* module, const ConfigCell* cells) {
    if (module == nullptr || cells == nullptr)
        return kStatusNoModule;
    auto request = std::make_unique<BoxRequest>();
    uint16_t length = EncodeConfig(*module, *request, 0, cells, 2, 0);
    const uint32_t protocolId = module->ProtocolID;
    // The rate goes behind the in-use byte, so it must be appended after EncodeConfig, which
    // writes that byte at the last position of the length it returns. The sum is checked so that
    // the four extra bytes stay inside the buffer.
    if ((IsFd(protocolId) || IsFdGm(protocolId)) && length != 0 && length + 4u <= kRequestBufferSize) {
        const uint32_t rate = module->FdDataPhaseRate;
        // Most significant byte first: a rate of 2000000 is 0x001E8480 and goes out as 00 1E 84
        // 80.
        request->Buffer[length] = static_cast<uint8_t>(rate >> 24);
        request->Buffer[length + 1] = static_cast<uint8_t>(rate >> 16);
        request->Buffer[length + 2] = static_cast<uint8_t>(rate >> 8);
        request->Buffer[length + 3] = static_cast<uint8_t>(rate);
        length = static_cast<uint16_t>(length + 4);
    }
    return ExchangeConfig(*this, module, *request, length, BoxExchange::ExchangeTimeoutMs());
}

int32_t TransformProtocol::SendConfigRequest(ProtocolModule* module, uint16_t count, const ConfigCell* cells,
                                             uint8_t kind) {
    if (module == nullptr || cells == nullptr)
        return kStatusNoModule;
    auto request = std::make_unique<BoxRequest>();
    // Kind 0 is the pins-and-baud form, so n is 0 there and the number of cells travels in the
    // other argument alone.
    const uint16_t length = kind == 0 ? EncodeConfig(*module, *request, 0, cells, count, 0)
                                      : EncodeConfig(*module, *request, count, cells, count, kind);
    return ExchangeConfig(*this, module, *request, length, kConfigRequestTimeoutMs);
}

// Answers from the channel's stored list without asking the box, so it returns what SET_CONFIG
// last stored.
int32_t IOCTLGetConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                       uint32_t /*ioctlId*/, void* input, void* /*output*/) {
    LOG_PRINT("-- IOCTLGetConfig() --");
    // Ethernet succeeds before the channel lookup and the input checks; the caller's list is left
    // untouched.
    if (protocolId == ETHERNET_PS)
        return STATUS_NOERROR;
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    auto* list = static_cast<SCONFIG_LIST*>(input);
    // An empty list may have a null ConfigPtr and simply succeeds.
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SCONFIG& config = list->ConfigPtr[i];
        const uint32_t parameter = static_cast<uint32_t>(config.Parameter);
        // A parameter that was never stored keeps the Value the caller passed in, and the log line
        // below shows that value.
        if (const ConfigItem* item = FindConfig(*module, parameter))
            config.Value = item->Value;
        LOG_PRINT("Parameter: %08x [%s], Value: %d", static_cast<unsigned>(parameter),
                  TransformProtocol::ConfigParameterName(parameter), static_cast<int>(config.Value));
    }
    return STATUS_NOERROR;
}

namespace {

// One pins parameter of SET_CONFIG: checks it, sends the pins with the
// channel's baud rate and marks the pins in use. `pins` gets the pins word
// accepted.
int32_t ApplyPins(TransformProtocol& protocol, ProtocolModule* module, uint32_t protocolId,
                  uint32_t parameter, uint32_t value, int32_t& pins) {
    const uint8_t moduleCode = module->SubCmd;
    // The data-phase rate travels with the pins, so an FD channel must get FD_CAN_DATA_PHASE_RATE
    // first. Within one SET_CONFIG list it has to stand before the pins parameter.
    if (IsFd(protocolId) && module->FdFlag == 0)
        return ERR_FAILED;
    const SCONFIG config{parameter, value};
    // Checks the caller's value as given, before the fixed J1708 or J1939 pins can replace it.
    if (!IsSetJ1962PinsReasonable(moduleCode, &config))
        return ERR_NOT_SUPPORTED;
    // Pins can be set once: PinsPending is cleared when the box accepts them, and a later attempt
    // ends here.
    if (module->PinsPending == 0)
        return ERR_CHANNEL_IN_USE;

    int32_t p = static_cast<int32_t>(value);
    // Naming either parameter selects the fixed pins whatever the value; J1962_PINS keeps the
    // caller's value.
    if (protocolId == J1708_PS && (parameter == J1939_PINS || parameter == J1708_PINS))
        p = kJ1708Pins;
    if (protocolId == J1939_PS && (parameter == J1939_PINS || parameter == J1708_PINS))
        p = kJ1939Pins;
    // For pins 6 and 14 this gives high 6 and low 14; the checks below work on these halves.
    const uint8_t high = HighPin(p);
    const uint8_t low = LowPin(p);

    // Single-wire CAN runs on pin 1 alone, so other words are refused before the usage flags are
    // looked at.
    if (IsSingleWire(protocolId) && p != kPin1Alone)
        return ERR_PIN_IN_USE;
    if (IsPowerPin(high) || IsPowerPin(low))
        return ERR_PIN_INVALID;
    // For example 0x070F (7 and 15) and 0x0700 (7 alone) pass, while 0x0708 is refused.
    if (IsKLinePs(protocolId) && low != 0 && low != 15)
        return ERR_PIN_INVALID;
    // Older firmware has one high-speed CAN controller on pins 6/14 (shared
    // with single-wire CAN) and one second CAN resource.
    if (!FirmwareAtLeastV2312.load()) {
        // The flag is shared with single-wire CAN, so whichever of the two took the controller
        // first shuts the other out.
        if (IsCanType(protocolId) && p == kPins6And14 && CanPins614InUse.load())
            return ERR_PIN_IN_USE;
        if (IsSingleWire(protocolId) && p == kPin1Alone && CanPins614InUse.load())
            return ERR_PIN_IN_USE;
        if (IsFaultTolerant(protocolId) && SecondCanInUse.load())
            return ERR_PIN_IN_USE;
        // Pins 3 and 11, for example, need the second CAN resource, which fault-tolerant CAN and
        // J1708 also mark as taken.
        if (IsCanType(protocolId) && high != 6 && low != 14 && SecondCanInUse.load())
            return ERR_PIN_IN_USE;
    }
    // Applies to old and new firmware alike. It is the last check before the record changes, so a
    // refusal up to this point leaves the channel as it was.
    if (PinsClash(high, low))
        return ERR_PIN_IN_USE;

    // Kept for the two failure paths below, since Pins may be changed before the box has answered.
    const int32_t previousPins = module->Pins;
    // Lower protocol ids leave Pins alone here; IOCTLSetConfig writes the accepted word for them
    // at its end.
    if (protocolId >= J1850VPW_PS) {
        StoreConfig(*module, J1962_PINS, static_cast<uint32_t>(p));
        module->Pins = p;
    }
    // A DATA_RATE handled earlier, in this list or a previous call, goes out with the pins.
    // Without one the baud cell is 0, and a later DATA_RATE makes IOCTLSetConfig send pins and
    // baud again.
    const ConfigItem* dataRate = FindConfig(*module, DATA_RATE);
    const ConfigCell cells[] = {
        {kPinsCellId, static_cast<uint32_t>(IsSingleWire(protocolId) ? kSingleWirePinsAtBox : p)},
        {kBaudCellId, dataRate != nullptr ? dataRate->Value : 0},
    };
    // Pins the box refused are not the channel's: other channels (and a
    // second try of this one) may still take them.
    if (FirmwareAtLeastV2312.load()) {
        // The slot is taken before the request goes out, and a failure here means nothing was
        // sent.
        const int32_t status = protocol.AssignCanSlot(module);
        if (status != 0) {
            LOG_PRINT("J2534IOCTLSetConfig failed, Status %08x", static_cast<unsigned>(status));
            module->Pins = previousPins;
            return status;
        }
    }
    const int32_t status = protocol.SendPinsAndBaud(module, cells);
    // Undoes the pins and the slot. PinsPending stays set, so the caller can try again with other
    // pins.
    if (status != 0) {
        module->Pins = previousPins;
        TransformProtocol::ReleaseCanSlot(module->ChannelNumber);
        return status;
    }

    // From here on the box has accepted the pins. The usage flags are set only now, so a refused
    // attempt does not block other channels.
    module->PinsPending = 0;
    if (IsCanType(protocolId) && p == kPins6And14)
        CanPins614InUse.store(true);
    if (IsSingleWire(protocolId) && p == kPin1Alone)
        CanPins614InUse.store(true);
    if (IsFaultTolerant(protocolId))
        SecondCanInUse.store(true);
    if (IsCanType(protocolId) && high != 6 && low != 14)
        SecondCanInUse.store(true);
    // J1708 occupies the second CAN resource too, so on older firmware a later CAN channel that
    // needs it is refused.
    if (protocolId == J1708_PS)
        SecondCanInUse.store(true);
    pins = p;
    return STATUS_NOERROR;
}

}  // namespace

// Walks the list once and sorts each parameter by how it reaches the box: pins go out at once
// through ApplyPins, rates wait for a pins-and-baud request, and the others become cells sent
// together after the loop. The order in the list matters, because pins are sent with the rates
// known at that moment. A refused parameter ends the call before the collected cells are sent.
int32_t IOCTLSetConfig(TransformProtocol& protocol, uint8_t channel, uint32_t protocolId,
                       uint32_t /*ioctlId*/, void* input, void* /*output*/) {
    LOG_PRINT("-- IOCTLSetConfig() --");
    const uint32_t timeoutMs = BoxExchange::ExchangeTimeoutMs();
    ChannelRecordRef module = protocol.GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    auto* list = static_cast<SCONFIG_LIST*>(input);
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    LOG_PRINT("-- SCONFIG_LIST->NumOfParams:%d  --", static_cast<int>(list->NumOfParams));

    const uint8_t moduleCode = module->SubCmd;
    std::vector<ConfigCell> cells;
    bool sendPinsAndBaud = false;
    bool pinsChanged = false;
    int32_t acceptedPins = 0;
    // Starts from the current rate, so a changed FD data-phase rate alone resends the baud rate
    // the channel already has.
    uint32_t newBaud = module->BaudRate;

    for (unsigned long j = 0; j < list->NumOfParams; ++j) {
        const uint32_t parameter = static_cast<uint32_t>(list->ConfigPtr[j].Parameter);
        const uint32_t value = static_cast<uint32_t>(list->ConfigPtr[j].Value);
        LOG_PRINT("-- SconfigList->ConfigPtr[%d] ,Parameter is:0x%08x [%s], Value is:%d  --",
                  static_cast<int>(j), static_cast<unsigned>(parameter),
                  TransformProtocol::ConfigParameterName(parameter), static_cast<int>(value));

        if (IsPinsParameter(parameter)) {
            // `acceptedPins` is written only on success, which is why pinsChanged is set after the
            // status check.
            const int32_t status = ApplyPins(protocol, module, protocolId, parameter, value, acceptedPins);
            if (status != 0)
                return status;
            pinsChanged = true;
            continue;
        }
        // Zero is let through; otherwise both ends of the range are valid, so 0x200 and 0x2EF pass
        // while 0x1FF and 0x2F0 are refused.
        if (parameter == TP2_0_IDENTIFER && value != 0 && (value < 0x200 || value > 0x2EF))
            return ERR_INVALID_IOCTL_VALUE;
        // Same rule with other bounds: 0, or 0x300 up to and including 0x7FF.
        if (parameter == TP2_0_RXIDPASSIVE && value != 0 && (value < 0x300 || value > 0x7FF))
            return ERR_INVALID_IOCTL_VALUE;
        if (parameter == DATA_RATE) {
            uint32_t baud = value;
            // Rounds nearby rates to the nominal one: 33333 and 33399 become 33300, while 33400 is
            // kept as given.
            if (IsSingleWire(protocolId) && baud > kSingleWireBaud && baud < 33400) {
                baud = kSingleWireBaud;
                LOG_PRINT("----- protocol.PassThruConnect----- Change BaudRate, BaudRate Is: 0x%08x ",
                          static_cast<unsigned>(baud));
            }
            if (protocolId == J1708_PS && (baud > kJ1708MaxBaud || baud <= kJ1708MinBaudExclusive))
                return ERR_INVALID_IOCTL_VALUE;
            // The adjusted rate is stored, so GET_CONFIG returns 33300 to a caller who set 33333.
            // It never becomes a cell; it travels in the baud cell beside the pins.
            StoreConfig(*module, DATA_RATE, baud);
            newBaud = baud;
            sendPinsAndBaud = true;
            continue;
        }
        // Only the value 1 turns the flag on. There is no `continue`, so the setting also goes on
        // to the cell conversion below.
        if (parameter == LOOPBACK)
            module->LoopbackFlag.store(value == 1 ? 1 : 0);

        // The single-wire speed settings only matter to the speed IOCTLs.
        if (IsSingleWire(protocolId) &&
            (parameter == SW_CAN_HS_DATA_RATE || parameter == SW_CAN_SPEEDCHANGE_ENABLE ||
             parameter == SW_CAN_RES_SWITCH)) {
            // Stored without a request to the box; IOCTLSwCanHs later looks up SW_CAN_HS_DATA_RATE
            // in this list.
            StoreConfig(*module, parameter, value);
            continue;
        }
        if ((IsFd(protocolId) && parameter == FD_CAN_DATA_PHASE_RATE) ||
            (IsFdGm(protocolId) && parameter == FD_CAN_DATA_PHASE_RATE_GM)) {
            // The data-phase rate travels with the pins and baud.
            module->FdDataPhaseRate = value;
            // Lets ApplyPins accept pins for an FD channel from now on.
            module->FdFlag = 1;
            sendPinsAndBaud = true;
        }
        if (IsFdGm(protocolId) && parameter == CAN_FD_TYPE)
            continue;

        ConfigCell cell;
        bool hasCell = true;
        const SCONFIG config{parameter, value};
        // A TP2.0 parameter that yields no cell is still stored and the call goes on. On other
        // modules a parameter the conversion does not know ends the call with
        // kStatusUnknownConfigId.
        if (Is(moduleCode, ModuleCode::Tp20)) {
            if (parameter == LOOPBACK || parameter == BIT_SAMPLE_POINT || parameter == SYNC_JUMP_WIDTH)
                hasCell = SCONFIGToConfigCell(moduleCode, &config, &cell);
            else
                hasCell = TransformProtocol::Tp20TimingCell(parameter, value, cell);
        } else if (!SCONFIGToConfigCell(moduleCode, &config, &cell)) {
            return kStatusUnknownConfigId;
        }
        if (hasCell) {
            // Tested before the push, so the 100th cell is taken and the 101st refused.
            if (cells.size() >= kMaxCellsPerCall)
                return ERR_EXCEEDED_LIMIT;
            cells.push_back(cell);
        }
        // Reached only by parameters that passed the checks above, and done before the box has
        // seen the cell.
        StoreConfig(*module, parameter, value);

        // Messages still waiting under the previous setting are dropped in both directions.
        if (parameter == CAN_MIXED_FORMAT) {
            LOG_PRINT("Clear Queue");
            DiagPlatformQueue::ClearSendQueue(module);
            DiagPlatformQueue::ClearReceiveQueue(module);
        }
    }

    int32_t status = STATUS_NOERROR;
    if (!cells.empty()) {
        if (protocolId == J1939_PS) {
            // A J1939 channel's cells go to the box once per address it
            // protects, each time with that address.
            const std::map<uint8_t, uint8_t> addresses = module->J1939AddressTable;
            // With an empty address table the loop does not run: nothing is sent and the status
            // stays 0.
            for (const auto& [key, address] : addresses) {
                // A fresh copy for each address keeps one address cell per request: three cells
                // and two addresses make two requests of four cells.
                std::vector<ConfigCell> withAddress = cells;
                withAddress.push_back({kJ1939AddressCellId, address});
                status = SendCellList(protocol, module, withAddress, timeoutMs);
                // The first failure ends the call, so the remaining addresses are not sent.
                if (status != 0)
                    return status;
            }
        } else {
            status = SendCellList(protocol, module, cells, timeoutMs);
            if (status != 0)
                return status;
        }
    }
    // While the pins are still pending there is nothing to pair the rate with; it waits in the
    // record until ApplyPins sends both.
    if (sendPinsAndBaud && module->PinsPending == 0) {
        const ConfigCell pinsAndBaud[] = {{kPinsCellId, static_cast<uint32_t>(module->Pins)},
                                          {kBaudCellId, newBaud}};
        status = protocol.SendPinsAndBaud(module, pinsAndBaud);
        module->BaudRate = newBaud;
    }
    // Needed for the protocol ids whose Pins ApplyPins left unchanged; for the others it writes
    // the same word again.
    if (pinsChanged)
        module->Pins = acceptedPins;
    LOG_PRINT("ReValue %08x, Status %08x ", static_cast<unsigned>(status), static_cast<unsigned>(status));
    // Failed cell lists have already returned, so a non-zero status here comes from the final
    // pins-and-baud request.
    return status;
}

}  // namespace pelloran32
