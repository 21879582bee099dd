#include "passthru0500/device/BoxCommandDataDeal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "common/BoxSerialFamily.h"
#include "common/DeliveryWakes.h"
#include "common/UsbFinder.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/Utilities.h"
#include "platform/Registration.h"

namespace pelloran50 {
namespace {

constexpr int32_t kStatusOk = STATUS_NOERROR;
constexpr uint8_t kFrameCommandOffset = 7;
// The caller's version buffers hold 80 characters.
constexpr size_t kVersionTextChars = 79;
constexpr uint8_t kBatteryPin = 16;

ByteBuffer Payload(std::initializer_list<uint8_t> bytes) {
    ByteBuffer payload;
    for (uint8_t b : bytes)
        payload.AppendByte(b);
    return payload;
}

bool IsReply(const ByteBuffer& reply, uint8_t cmd, uint8_t sub) {
    return reply.Size() >= 2 && reply.At(0) == cmd && reply.At(1) == sub;
}

// The box's confirmation that it switched mode; it answers any request.
bool IsModeConfirmation(const ByteBuffer& reply) {
    return IsReply(reply, 0x61, 0x1F);
}

uint32_t Be32(const ByteBuffer& reply, uint32_t at) {
    return (uint32_t(reply.At(at)) << 24) | (uint32_t(reply.At(at + 1)) << 16) |
           (uint32_t(reply.At(at + 2)) << 8) | uint32_t(reply.At(at + 3));
}

// The bytes from `from` on, at most `count` of those present, as a text.
std::string TextAt(const ByteBuffer& reply, uint32_t from, uint32_t count) {
    if (from >= reply.Size())
        return {};
    count = std::min(count, reply.Size() - from);
    return ByteBuffer(reply.Data() + from, static_cast<int32_t>(count)).ToString();
}

// Copies at most 79 characters and a zero into an 80-character buffer.
void CopyVersionText(char* out, const std::string& text) {
    const size_t n = std::min(text.size(), kVersionTextChars);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

BoxCommandDataDeal::BoxCommandDataDeal(INioCallback* owner) : m_Owner(owner) {}

BoxCommandDataDeal::~BoxCommandDataDeal() = default;

bool BoxCommandDataDeal::OwnerRunning() const {
    return m_Owner != nullptr && m_Owner->IsRunning();
}

void BoxCommandDataDeal::OnFrame(const ByteBuffer& frame) {
    StoreReply(frame.Tail(kFrameCommandOffset));
}

void BoxCommandDataDeal::StoreReply(const ByteBuffer& reply) {
    if (reply.Size() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_ReplyLock);
        DropStaleReplies();
        if (m_Replies.size() >= kMaxStoredReplies)
            m_Replies.pop_front();
        m_Replies.push_back({reply, std::chrono::steady_clock::now()});
    }
    // Every waiter looks: a reply may answer any of them. The owner outlives
    // the receive thread that may keep the wake-up until its chunk is routed.
    if (m_Owner != nullptr && m_Owner->IsRoutingThread())
        common::DeliveryWakes::Notify(nullptr, m_ReplyCond);
    else
        m_ReplyCond.notify_all();
}

void BoxCommandDataDeal::ClearReplies() {
    std::lock_guard<std::mutex> lock(m_ReplyLock);
    m_Replies.clear();
}

void BoxCommandDataDeal::DropStaleReplies() {
    const auto oldest = std::chrono::steady_clock::now() - std::chrono::milliseconds(kMaxReplyAgeMs);
    while (!m_Replies.empty() && m_Replies.front().Arrived < oldest)
        m_Replies.pop_front();
}

uint32_t BoxCommandDataDeal::RemoveReply(const ByteBuffer& reply) {
    std::lock_guard<std::mutex> lock(m_ReplyLock);
    const size_t before = m_Replies.size();
    m_Replies.remove_if([&](const StoredReply& e) {
        return e.Bytes.Size() == reply.Size() &&
               std::equal(e.Bytes.Data(), e.Bytes.Data() + e.Bytes.Size(), reply.Data());
    });
    return static_cast<uint32_t>(before - m_Replies.size());
}

size_t BoxCommandDataDeal::PendingReplies() const {
    std::lock_guard<std::mutex> lock(m_ReplyLock);
    const auto oldest = std::chrono::steady_clock::now() - std::chrono::milliseconds(kMaxReplyAgeMs);
    return static_cast<size_t>(std::count_if(m_Replies.begin(), m_Replies.end(),
                                             [&](const StoredReply& e) { return e.Arrived >= oldest; }));
}

void BoxCommandDataDeal::WakeWaiters() {
    { std::lock_guard<std::mutex> lock(m_ReplyLock); }
    m_ReplyCond.notify_all();
}

void BoxCommandDataDeal::Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_ReplyLock);
    m_ReplyCond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                           [&] { return !OwnerRunning(); });
}

bool BoxCommandDataDeal::WaitReply(ByteBuffer& payload, uint32_t timeoutMs) {
    if (timeoutMs == 0 || payload.Size() < 2 || !OwnerRunning())
        return false;
    const uint8_t command = payload.At(0);
    const uint8_t subCommand = payload.At(1);
    const auto answers = [&](const StoredReply& e) {
        return e.Bytes.Size() >= 2 &&
               common::AnswersRequest(command, subCommand, e.Bytes.At(0), e.Bytes.At(1));
    };
    // steady_clock counts in nanoseconds: the wait never ends before the
    // whole time-out passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

    std::unique_lock<std::mutex> lock(m_ReplyLock);
    auto found = m_Replies.end();
    m_ReplyCond.wait_until(lock, deadline, [&] {
        if (!OwnerRunning())
            return true;
        DropStaleReplies();
        found = std::find_if(m_Replies.begin(), m_Replies.end(), answers);
        return found != m_Replies.end();
    });
    if (!OwnerRunning() || found == m_Replies.end())
        return false;
    // Taken and removed under one hold of the lock, so two waiters never
    // take the same entry.
    payload = std::move(found->Bytes);
    m_Replies.erase(found);
    return true;
}

int32_t BoxCommandDataDeal::Request(ByteBuffer& payload) {
    if (m_Owner == nullptr)
        return ERR_TIMEOUT;
    SendFrameItem item;
    item.Frame = GetBoxFrameCodec().BuildFrame(payload);
    item.AwaitsReply = true;
    item.Ticket = std::make_shared<SendTicket>();
    if (item.Frame.Size() != 0)
        m_Owner->QueueSendFrame(item);
    if (WaitReply(payload, ReplyTimeoutMs()))
        return kStatusOk;
    // A request none of whose bytes went when the wait ends never goes: its
    // late reply would answer the next request of its kind.
    if (item.Frame.Size() != 0)
        m_Owner->WithdrawFrame(item);
    return ERR_TIMEOUT;
}

// ---- Box mode and identity ----

int32_t BoxCommandDataDeal::ReadBoxMode(uint8_t* bootStatus) {
    if (bootStatus == nullptr)
        return ERR_NULL_PARAMETER;
    *bootStatus = 1;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x21, 0x14});
        // A reply is command, sub-command, data and checksum: one without
        // data reports mode 1.
        if (Request(payload) == kStatusOk && payload.Size() >= 3) {
            *bootStatus = payload.Size() >= 4 ? payload.At(2) : 1;
            return kStatusOk;
        }
        Pause(kRetryPauseMs);
    }
    return ERR_OPEN_FAILED;
}

int32_t BoxCommandDataDeal::RestartBox() {
    int32_t status = ERR_TIMEOUT;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x21, 0x16, 0x00});
        status = Request(payload);
        if (status == kStatusOk)
            return status;
        Pause(kRetryPauseMs);
    }
    return status;
}

int32_t BoxCommandDataDeal::SelfResetBox() {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x25, 0x05, 0x01});
        // Only silence is asked again: a box that answered anything but its
        // confirmation has refused the reset.
        if (Request(payload) == kStatusOk)
            return IsModeConfirmation(payload) ? kStatusOk : ERR_DEVICE_NOT_OPEN;
        Pause(kRetryPauseMs);
    }
    return ERR_DEVICE_NOT_OPEN;
}

int32_t BoxCommandDataDeal::SwitchBoxMode(int systemSide, uint8_t /*family*/) {
    int32_t status = ERR_TIMEOUT;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer reply = Payload({static_cast<uint8_t>(systemSide != 0 ? 0x2C : 0x21), 0x1F});
        status = Request(reply);
        if (status == kStatusOk) {
            // The box confirms the switch with a second reply (any 61 1F).
            ByteBuffer second = reply;
            if (!WaitReply(second, ReplyTimeoutMs()))
                status = ERR_TIMEOUT;
            else if (IsModeConfirmation(second))
                return kStatusOk;
            else
                status = ERR_NOT_SUPPORTED;
        }
        Pause(kRetryPauseMs);
    }
    return status;
}

int32_t BoxCommandDataDeal::DetectBoxType(uint8_t* family, std::string* serial, int form) {
    uint8_t boxFamily = 0;
    if (family != nullptr)
        *family = 0;
    const uint8_t sub = form == 0 ? 0x03 : 0x33;
    ByteBuffer reply;
    bool answered = false;
    for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
        reply = Payload({0x21, sub});
        answered = Request(reply) == kStatusOk;
        if (!answered)
            Pause(kRetryPauseMs);
    }
    if (!answered)
        return ERR_FAILED;

    std::string text = serial != nullptr ? *serial : std::string();
    if (form == 0 && IsReply(reply, 0x61, 0x03) && reply.Size() >= 46) {
        text = TextAt(reply, 31, 12);
        if (common::IsOlderFamilySerial(text)) {
            boxFamily = 1;
            LOG_WRITE(
                1, "------------------------------   BoxType: Ostrago3.0  --------------------------------");
        } else {
            LOG_WRITE(
                1, "------------------------------   BoxType: Brackwell  --------------------------------");
        }
    } else if (form != 0 && IsReply(reply, 0x61, 0x33) && reply.At(2) >= 13) {
        text = TextAt(reply, 3, 12);
        if (common::IsPartnerSerial(text)) {
            boxFamily = 2;
            LOG_WRITE(1,
                      "------------------------------   BoxType: Morvik  --------------------------------");
        }
    }
    if (family != nullptr)
        *family = boxFamily;
    if (serial != nullptr)
        *serial = text;
    SetSerialNumber(text);
    std::string name = GetRegisteredName();
    ReadRegisteredName("05.00", "Name", &name);
    SetRegisteredName(name);
    return kStatusOk;
}

bool BoxCommandDataDeal::ReadRegisteredName(const std::string& version, const std::string& valueName,
                                            std::string* out) {
    if (out == nullptr || valueName != "Name")
        return false;
    platform::RegistrationVersion which;
    if (version == "05.00")
        which = platform::RegistrationVersion::V0500;
    else if (version == "04.04")
        which = platform::RegistrationVersion::V0404;
    else
        return false;
    std::string name = platform::ReadRegisteredName(which);
    if (name.empty())
        return false;
    *out = std::move(name);
    return true;
}

void BoxCommandDataDeal::SetSerialNumber(const std::string& serial) {
    std::lock_guard<std::mutex> lock(m_IdentityLock);
    m_SerialNumber = serial;
}

std::string BoxCommandDataDeal::GetSerialNumber() const {
    std::lock_guard<std::mutex> lock(m_IdentityLock);
    return m_SerialNumber;
}

void BoxCommandDataDeal::SetRegisteredName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_IdentityLock);
    m_RegisteredName = name;
}

std::string BoxCommandDataDeal::GetRegisteredName() const {
    std::lock_guard<std::mutex> lock(m_IdentityLock);
    return m_RegisteredName;
}

// ---- Voltages ----

int32_t BoxCommandDataDeal::ReadPinVoltage(uint8_t pin, uint32_t* millivolts) {
    LOG_WRITE(1, "IoctlID :0x00000003 (READ_PIN_VOLTAGE)");
    ByteBuffer payload = Payload({0x40, 0x04, 0x01, pin});
    const int32_t status = Request(payload);
    const uint32_t value = status == kStatusOk && IsReply(payload, 0x80, 0x04) ? Be32(payload, 11) : 0;
    if (millivolts != nullptr)
        *millivolts = value;
    return status;
}

int32_t BoxCommandDataDeal::ReadProgVoltage(uint8_t pin, uint32_t* millivolts) {
    LOG_WRITE(1, "IoctlID :0x0000000E (READ_PROG_VOLTAGE)");
    ByteBuffer payload = Payload({0x40, 0x02, pin});
    const int32_t status = Request(payload);
    const uint32_t value = status == kStatusOk && IsReply(payload, 0x80, 0x02) ? Be32(payload, 10) : 0;
    if (millivolts != nullptr)
        *millivolts = value;
    return status;
}

int32_t BoxCommandDataDeal::IoctlReadVoltage(uint32_t ioctlId, const RESOURCE_STRUCT* input,
                                             unsigned long* output) {
    if (input == nullptr || output == nullptr)
        return ERR_NULL_PARAMETER;
    if (input->Connector != J1962_CONNECTOR || input->NumOfResources != 1 ||
        input->ResourceListPtr == nullptr)
        return ERR_PIN_NOT_SUPPORTED;
    const uint8_t pin = static_cast<uint8_t>(input->ResourceListPtr[0] & 0xFF);
    LOG_WRITE(1, "Connector : J1962_CONNECTOR, PIN:0x%02x", static_cast<unsigned>(input->ResourceListPtr[0]));
    uint32_t millivolts = 0;
    const int32_t status =
        ioctlId == READ_PROG_VOLTAGE ? ReadProgVoltage(pin, &millivolts) : ReadPinVoltage(pin, &millivolts);
    if (status == kStatusOk) {
        LOG_WRITE(1, "PinVoltage :%f", millivolts / 1000.0);
        *output = millivolts;
    }
    return status;
}

int32_t BoxCommandDataDeal::SetProgVoltage(uint32_t pin, uint32_t millivolts) {
    ByteBuffer payload = Payload({0x40, 0x03});
    payload.AppendUInt32BE(millivolts);
    payload.AppendUInt32BE(1);
    payload.AppendUInt32BE(pin);
    const int32_t status = Request(payload);
    if (status != kStatusOk)
        return status;
    if (payload.At(0) != 0x80 || Be32(payload, 2) != 0)
        return ERR_PIN_NOT_SUPPORTED;
    return kStatusOk;
}

// ---- Ethernet activation line ----

int32_t BoxCommandDataDeal::SetActivationPullup(uint32_t ohms) {
    ByteBuffer payload = Payload({0x40, 0x0B, 0x03, 0x00});
    payload.AppendUInt32BE(ohms);
    const int32_t status = Request(payload);
    if (status == kStatusOk && IsReply(payload, 0x80, 0x0B) && payload.At(2) == 0x03 && Be32(payload, 3) != 0)
        return ERR_TIMEOUT;
    return status;
}

uint32_t BoxCommandDataDeal::SetEthActivation(uint8_t* state, uint8_t mode) {
    if (state == nullptr)
        return ERR_NULL_PARAMETER;
    ByteBuffer payload = Payload({0x40, 0x0B, mode, *state});
    if (mode != 2) {
        uint32_t millivolts = 0;
        if (ReadPinVoltage(kBatteryPin, &millivolts) != kStatusOk || millivolts == 0)
            return ERR_TIMEOUT;
        const uint32_t volts = millivolts / 1000;
        // 1000 ohms above 18 V, else 510: a value of 0 would set no line.
        payload.AppendUInt32BE(volts > 18 ? 1000 : 510);
    }
    const int32_t status = Request(payload);
    if (status != kStatusOk)
        return static_cast<uint32_t>(status);
    if (Be32(payload, 2) != 0)
        return kEthActivationRefused;
    if (mode == 2)
        *state = payload.At(10);
    return kStatusOk;
}

uint32_t BoxCommandDataDeal::ReadBoxTimestamp() {
    ByteBuffer payload = Payload({0x40, 0x08});
    if (Request(payload) != kStatusOk || payload.At(0) != 0x80)
        return 0;
    return Be32(payload, 6);
}

int32_t BoxCommandDataDeal::ReadFirmwareVersion(char* firmware, char* dllVersion, char* apiVersion) {
    if (firmware == nullptr || dllVersion == nullptr || apiVersion == nullptr)
        return ERR_NULL_PARAMETER;
    CopyVersionText(apiVersion, "05.00");
    std::string version = GetInstalledPelloran32Version();
    if (common::ReadRegisteredDeviceName() == "VRMX4")
        version = "V" + version;
    CopyVersionText(dllVersion, version);

    ByteBuffer payload = Payload({0x40, 0x01});
    const int32_t status = Request(payload);
    if (status == kStatusOk && IsReply(payload, 0x80, 0x01)) {
        // The text runs from byte 10 up to the checksum byte.
        const ByteBuffer text = payload.Tail(10);
        const size_t n = std::min<size_t>(text.Size() > 0 ? text.Size() - 1 : 0, kVersionTextChars);
        if (n != 0)
            std::memcpy(firmware, text.Data(), n);
        firmware[n] = '\0';
    }
    return status;
}

}  // namespace pelloran50
