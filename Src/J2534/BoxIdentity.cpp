// Box-level operations of the protocol layer that belong to no vehicle
// channel: mode, resets, identity and serial reads, firmware version, the
// mode command that brings the box into J2534 service, and the DoIP switch
// of the Ethernet channel.
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/BoxIdentity.h"

#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/UsbFinder.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {

uint8_t BoxFamilyOfSerial(std::string_view serial) {
    if (serial.size() < 5)
        return kNewerBoxFamily;
    const std::string_view head = serial.substr(0, 5);
    for (std::string_view prefix : kOlderFamilySerialPrefixes) {
        if (head == prefix)
            return kOlderBoxFamily;
    }
    return kNewerBoxFamily;
}

namespace {

constexpr uint32_t kModeCommandTimeoutMs = 5000;
constexpr uint32_t kBoxTypeTimeoutMs = 2000;

// Texts taken from replies are kept in 24-byte buffers: 23 characters and
// the terminator.
constexpr std::size_t kReplyTextChars = 23;

// The J2534 identity reply (80 01): version text at data 11-16, serial at
// data 45-56.
constexpr std::size_t kIdentityVersionOffset = 11;
constexpr std::size_t kIdentityVersionChars = 6;
constexpr std::size_t kIdentitySerialOffset = 45;
constexpr std::size_t kSerialChars = 12;
constexpr std::size_t kIdentityReplyMinLength = kIdentitySerialOffset + kSerialChars;

// The 21 03 reply must carry more than this many data bytes.
constexpr std::size_t kSerialReplyMinExclusive = 69;

// 80 0B: DoIP state at data byte 8 (query reply), serial at data 29 on
// (family report).
constexpr std::size_t kDoipStateOffset = 8;
constexpr std::size_t kBoxTypeSerialOffset = 29;

// The firmware version of 21 05 is its fifth entry.
constexpr std::size_t kVersionEntryIndex = 4;

// From this firmware version on the box takes the mode command 21 1F.
constexpr double kModeCommand1FVersion = 23.1;

constexpr uint32_t kDoipOnFlag = 1u << 17;
constexpr uint32_t kDoipOffFlag = 1u << 16;

// The stored channel-connect frame: command at byte 7, sub-command at 8,
// ten data bytes from 9, the channel number at 10.
constexpr std::size_t kStoredCommandOffset = 7;
constexpr std::size_t kStoredSubCmdOffset = 8;
constexpr std::size_t kStoredDataOffset = 9;
constexpr std::size_t kStoredDataLength = 10;
constexpr std::size_t kStoredChannelOffset = 10;
constexpr std::size_t kStoredCounterOffset = 5;

// A request in its own zeroed buffer; after the exchange Frame holds the
// reply, its data at Buffer + 1.
std::unique_ptr<BoxRequest> MakeRequest(uint8_t cmd, uint8_t subCmd,
                                        std::initializer_list<uint8_t> data = {}) {
    auto request = std::make_unique<BoxRequest>();
    request->Frame.Cmd = cmd;
    request->Frame.SubCmd = subCmd;
    request->Frame.Data = request->Buffer + 1;
    std::copy(data.begin(), data.end(), request->Buffer + 1);
    request->Frame.Length = static_cast<uint16_t>(data.size());
    return request;
}

bool IsReply(const DiagPlatformFrame& frame, uint8_t cmd, uint8_t subCmd) {
    return frame.Cmd == cmd && frame.SubCmd == subCmd;
}

// At most maxChars of the count bytes, ending at the first zero byte.
std::string BoundedText(const uint8_t* bytes, std::size_t count, std::size_t maxChars) {
    if (bytes == nullptr)
        return std::string();
    const std::size_t limit = std::min(count, maxChars);
    const auto* begin = reinterpret_cast<const char*>(bytes);
    const auto* end = std::find(begin, begin + limit, '\0');
    return std::string(begin, end);
}

// Entry `index` of a sequence of (16-bit big-endian length, bytes) entries:
// its bytes, cut where the data ends. False when the data ends before the
// entry's length field.
bool EntryAt(const uint8_t* data, std::size_t length, std::size_t index, const uint8_t*& bytes,
             std::size_t& count) {
    std::size_t offset = 0;
    for (std::size_t i = 0;; ++i) {
        if (data == nullptr || length < 2 || offset > length - 2)
            return false;
        const std::size_t announced = (static_cast<std::size_t>(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        const std::size_t available = std::min(announced, length - offset);
        if (i == index) {
            bytes = data + offset;
            count = available;
            return true;
        }
        offset += available;
    }
}

std::string EntryText(const DiagPlatformFrame& reply, std::size_t index) {
    const uint8_t* bytes = nullptr;
    std::size_t count = 0;
    if (!EntryAt(reply.Data, reply.Length, index, bytes, count))
        return std::string();
    return BoundedText(bytes, count, kReplyTextChars);
}

// The value of the leading decimal digits; 0 when there are none.
int32_t LeadingDigitsValue(std::string_view text) {
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool AllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The family of a serial, with the log line people look for.
uint8_t ReportFamily(std::string_view serial) {
    const uint8_t family = BoxFamilyOfSerial(serial);
    if (family == kOlderBoxFamily) {
        LOG_PRINT("------------------------------   BoxType: Ostrago3.0  --------------------------------");
    } else {
        LOG_PRINT("------------------------------   BoxType: Brackwell  --------------------------------");
    }
    return family;
}

std::string_view FamilyWord(uint8_t family) {
    return family == kOlderBoxFamily ? kOlderFamilyWord : kNewerFamilyWord;
}

// Boxes registered under one of these model codes announce themselves by
// the registered device name rather than by their serial.
std::optional<std::string> ModelFromRegisteredName(bool acceptR8105) {
    static constexpr std::string_view kModelCodes[] = {"R8101A", "R8101", "R7101"};
    const std::string name = common::ReadRegisteredDeviceName();
    bool found = std::any_of(std::begin(kModelCodes), std::end(kModelCodes),
                             [&](std::string_view code) { return name.find(code) != std::string::npos; });
    if (acceptR8105 && name.find("R8105") != std::string::npos)
        found = true;
    if (!found)
        return std::nullopt;
    BoxModelFlag.store(true);
    // The registered name is a vendor prefix of seven characters, then the model.
    constexpr std::size_t kNamePrefixChars = 7;
    return name.size() > kNamePrefixChars ? name.substr(kNamePrefixChars) : std::string();
}

// The identity state after an accepted identity reply.
void StoreIdentity(const std::string& serial, uint8_t family, const std::optional<std::string>& model) {
    BoxModelText.Set(model ? *model : std::string(FamilyWord(family)));
    BoxSerialText.Set(serial);
}

std::string HexText(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr)
        return text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
        text.push_back(' ');
    }
    return text;
}

// The leading number of the text as strtod reads it, but always with '.' as
// the decimal point: the host program's locale must not change which mode
// command the box gets.
double LeadingNumber(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr))
        return std::strtod(text.c_str(), nullptr);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// The mode command for the firmware version in a 21 05 reply: 0x1F from
// version 23.1 on, else 0x16. The version is the number after the reply's
// last 'V'.
uint8_t ModeCommandForVersionReply(const DiagPlatformFrame& reply) {
    uint8_t subCmd = 0x16;
    if (reply.Data == nullptr || reply.Length == 0)
        return subCmd;
    const uint8_t* begin = reply.Data;
    const uint8_t* end = reply.Data + reply.Length;
    const auto lastV = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), 'V');
    if (lastV == std::make_reverse_iterator(begin))
        return subCmd;
    const uint8_t* after = lastV.base();  // the byte after the 'V'
    const std::string text = BoundedText(after, static_cast<std::size_t>(end - after), reply.Length);
    const double number = LeadingNumber(text);
    LOG_PRINT("parse version(250221):get [%f] from [%s]", number, text.c_str());
    if (number >= kModeCommand1FVersion)
        subCmd = 0x1F;
    return subCmd;
}

// OtherModule starts every DoIP request from empty queues with the usual
// limits.
void ResetQueuesForDoip(ProtocolModule& module) {
    DiagPlatformQueue::SetQueueLimits(module);
    DiagPlatformQueue::ClearLoopbackQueue(&module);
    DiagPlatformQueue::ClearSendQueue(&module);
    DiagPlatformQueue::ClearResponseQueue(&module);
    DiagPlatformQueue::ClearReceiveQueue(&module);
    DiagPlatformQueue::ClearPeriodicQueue(&module);
    DiagPlatformQueue::ClearRepeatQueue(&module);
}

}  // namespace

int32_t TransformProtocol::ReadBootStatus(uint8_t& mode) {
    auto request = MakeRequest(kCmdBoxInfo, 0x14);
    // Every try goes with sequence byte 0, a byte a box may also give its
    // own 61 1F: that confirmation cannot tell which request it ends, and the
    // box answers this question with 61 14 only.
    request->Frame.Counter = 0;
    request->Frame.Confirmation = ConfirmationRule::None;
    const int32_t status = Exchange().ReqData0x2BKeepCounter(
        &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
    if (status != 0)
        return status;
    const DiagPlatformFrame& reply = request->Frame;
    // A box that reports no mode is in mode 1.
    mode = (IsReply(reply, 0x61, 0x14) && reply.Length >= 1) ? reply.Data[0] : 1;
    return 0;
}

int32_t TransformProtocol::ResetBoxM7() {
    auto request = MakeRequest(kCmdReset, 0x05);
    return Exchange().ReqData0x2B(&OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(),
                                  BoxRequest::kReplyCapacity);
}

int32_t TransformProtocol::SelfResetM7() {
    auto request = MakeRequest(kCmdReset, 0x05, {0x01});
    // The box may confirm its self reset with a 61 1F of its own sequence.
    request->Frame.Confirmation = ConfirmationRule::AnySequence;
    return Exchange().ReqData0x2B(&OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(),
                                  BoxRequest::kReplyCapacity);
}

int32_t TransformProtocol::BootStatusReadFirmwareInfo(std::string& version) {
    auto request = MakeRequest(kCmdBoxInfo, 0x05);
    const int32_t status = Exchange().ReqData0x2B(
        &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
    if (!IsReply(request->Frame, 0x61, 0x05))
        return ERR_FAILED;
    version = EntryText(request->Frame, kVersionEntryIndex);
    return status;
}

int32_t TransformProtocol::ReadJ2534StatusSNInfo(uint8_t& family, std::string& version) {
    auto request = MakeRequest(kCmdOperation, 0x01);
    const int32_t status = Exchange().ReqData0x2B(
        &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
    const std::optional<std::string> model = ModelFromRegisteredName(false);
    const DiagPlatformFrame& reply = request->Frame;
    if (!IsReply(reply, 0x80, 0x01)) {
        LOG_PRINT(
            "------------------------------  msg is invalid Frame.Cmd \xEF\xBC\x3F%x, Frame.SubCmd: %x, "
            "Frame.Length : %x ",
            reply.Cmd, reply.SubCmd, reply.Length);
        return ERR_FAILED;
    }
    // The serial lies beyond the end of a shorter reply: taking it from there
    // would store whatever the buffer held.
    if (reply.Length < kIdentityReplyMinLength) {
        LOG_PRINT("[error]identity reply of %d bytes, %d needed", static_cast<int>(reply.Length),
                  static_cast<int>(kIdentityReplyMinLength));
        return kStatusShortReply;
    }

    const std::string serial = BoundedText(reply.Data + kIdentitySerialOffset, kSerialChars, kSerialChars);
    const uint8_t boxFamily = ReportFamily(serial);
    StoreIdentity(serial, boxFamily, model);
    if (serial.size() == kSerialChars && AllDigits(serial)) {
        SerialHighPart.store(LeadingDigitsValue(std::string_view(serial).substr(0, 5)));
        SerialLowPart.store(LeadingDigitsValue(std::string_view(serial).substr(5)));
    }

    // Boxes registered under a model code report no version here.
    std::string text;
    if (!model)
        text = BoundedText(reply.Data + kIdentityVersionOffset, kIdentityVersionChars, kIdentityVersionChars);
    LOG_PRINT("----- strVersion : %s", text.c_str());
    family = boxFamily;
    version = text;
    return status;
}

int32_t TransformProtocol::ReadSNInfo(std::string& text) {
    auto request = MakeRequest(kCmdBoxInfo, 0x33);
    const int32_t status = Exchange().ReqData0x2B(
        &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
    const DiagPlatformFrame& reply = request->Frame;
    if (status != 0 || !IsReply(reply, 0x61, 0x33))
        return status;
    // [n, n bytes of text]; the box may count a terminating zero.
    std::string serial;
    if (reply.Length >= 1) {
        const std::size_t announced = reply.Data[0];
        serial =
            BoundedText(reply.Data + 1, std::min<std::size_t>(announced, reply.Length - 1u), kReplyTextChars);
    }
    BoxSerialText.Set(serial);
    text = serial;
    return status;
}

int32_t TransformProtocol::ReadIdentitySNInfo(uint8_t& family) {
    auto request = MakeRequest(kCmdBoxInfo, 0x03);
    const int32_t status = Exchange().ReqData0x2B(
        &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
    const std::optional<std::string> model = ModelFromRegisteredName(true);
    const DiagPlatformFrame& reply = request->Frame;
    if (!IsReply(reply, 0x61, 0x03) || reply.Length <= kSerialReplyMinExclusive)
        return ERR_FAILED;

    // The first entry is skipped; the second is the serial.
    const std::string serial = EntryText(reply, 1);
    const uint8_t boxFamily = ReportFamily(serial);
    StoreIdentity(serial, boxFamily, model);
    const std::string_view view(serial);
    SerialHighPart.store(LeadingDigitsValue(view.substr(0, std::min<std::size_t>(5, view.size()))));
    SerialLowPart.store(view.size() > 5 ? LeadingDigitsValue(view.substr(5, 7)) : 0);
    family = boxFamily;
    return status;
}

int32_t TransformProtocol::OperationM7Command(uint8_t flag, uint8_t /*boxFamily*/, uint8_t /*firmwareFlag*/) {
    uint8_t subCmd = 0x16;
    if (flag == 0) {
        auto version = MakeRequest(kCmdBoxInfo, 0x05);
        const int32_t status = Exchange().ReqData0x2B(&OtherModule, &version->Frame, kModeCommandTimeoutMs,
                                                      BoxRequest::kReplyCapacity);
        if (status != 0) {
            LOG_PRINT("read version  failed(250221)");
            return kStatusEncodeFailed;
        }
        if (LogEnabled()) {
            LOG_PRINT("read version2(250221):[%s]",
                      HexText(version->Frame.Data, version->Frame.Length).c_str());
        }
        subCmd = ModeCommandForVersionReply(version->Frame);
    }

    auto command = MakeRequest(flag == 0 ? 0x21 : 0x2C, subCmd);
    // Both replies may be 61 1F confirmations with a sequence of the box's own.
    command->Frame.Confirmation = ConfirmationRule::AnySequence;
    const int32_t status = Exchange().ReqDataAwaitConfirm(&OtherModule, &command->Frame,
                                                          kModeCommandTimeoutMs, BoxRequest::kReplyCapacity);
    if (status != 0) {
        LOG_PRINT("OperationM7Command failed");
        return kStatusEncodeFailed;
    }
    LOG_PRINT("Status=%08x", static_cast<unsigned>(status));
    return 0;
}

int32_t TransformProtocol::EthernetConnect(uint32_t connectFlags) {
    const bool on = (connectFlags & kDoipOnFlag) != 0;
    const bool off = (connectFlags & kDoipOffFlag) != 0;

    auto doipSwitch = [this](bool doipOn) -> int32_t {
        DoipMode.store(doipOn ? 1 : 0);
        ResetQueuesForDoip(OtherModule);
        auto request = MakeRequest(kCmdOperation, 0x0B, {0x01, static_cast<uint8_t>(doipOn ? 0x01 : 0x00)});
        const int32_t status = Exchange().ReqData0x2B(
            &OtherModule, &request->Frame, BoxExchange::ExchangeTimeoutMs(), BoxRequest::kReplyCapacity);
        if (IsReply(request->Frame, 0x80, 0x0B)) {
            LOG_PRINT(
                "------------------------------   doip-mode\xEF\xBC\x3F succ "
                "--------------------------------");
            return status;
        }
        LOG_PRINT(
            "------------------------------   doip-mode\xEF\xBC\x3F err --------------------------------");
        return ERR_FAILED;
    };

    if (on && !off)
        return doipSwitch(true);
    if (off && !on)
        return doipSwitch(false);

    // Neither or both: keep what the box is set to.
    DoipMode.store(1);
    ResetQueuesForDoip(OtherModule);
    auto query = MakeRequest(kCmdOperation, 0x0B, {0x02});
    Exchange().ReqData0x2B(&OtherModule, &query->Frame, BoxExchange::ExchangeTimeoutMs(),
                           BoxRequest::kReplyCapacity);
    const DiagPlatformFrame& reply = query->Frame;
    if (!IsReply(reply, 0x80, 0x0B))
        return ERR_FAILED;
    if (reply.Length <= kDoipStateOffset) {
        LOG_PRINT("[error]doip-mode reply of %d bytes", static_cast<int>(reply.Length));
        return kStatusShortReply;
    }
    LOG_PRINT("------------------------------   doip-mode\xEF\xBC\x3F  --------------------------------");
    return doipSwitch(reply.Data[kDoipStateOffset] != 0);
}

int32_t TransformProtocol::BoxType() {
    auto request = MakeRequest(kCmdOperation, 0x0B, {0x00, static_cast<uint8_t>(DoipMode.load() & 0xFF)});
    const int32_t status =
        Exchange().ReqData0x2B(&OtherModule, &request->Frame, kBoxTypeTimeoutMs, BoxRequest::kReplyCapacity);
    const DiagPlatformFrame& reply = request->Frame;
    if (!IsReply(reply, 0x80, 0x0B))
        return ERR_FAILED;
    if (reply.Length < kBoxTypeSerialOffset + 5) {
        LOG_PRINT("[error]box type reply of %d bytes", static_cast<int>(reply.Length));
        return kStatusShortReply;
    }
    ReportFamily(std::string_view(reinterpret_cast<const char*>(reply.Data + kBoxTypeSerialOffset), 5));
    return status;
}

int32_t TransformProtocol::ResendStoredFrame(const uint8_t* frame, std::size_t length) {
    if (frame == nullptr)
        return ERR_NULL_PARAMETER;
    if (length < kStoredDataOffset + kStoredDataLength)
        return kStatusLengthMismatch;
    auto request = MakeRequest(frame[kStoredCommandOffset], frame[kStoredSubCmdOffset]);
    std::memcpy(request->Buffer + 1, frame + kStoredDataOffset, kStoredDataLength);
    request->Frame.Length = static_cast<uint16_t>(kStoredDataLength);
    request->Frame.Counter = frame[kStoredCounterOffset];
    // The box answers a channel command on that channel, so the reply is
    // routed to the channel's record, never to OtherModule.
    ChannelRecordRef module = GetModuleByChannel(frame[kStoredChannelOffset]);
    if (module == nullptr)
        module = ChannelRecordRef::Unowned(&OtherModule);
    return Exchange().ReqData0x2B(module, &request->Frame, BoxExchange::ExchangeTimeoutMs(),
                                  BoxRequest::kReplyCapacity);
}

}  // namespace pelloran32
