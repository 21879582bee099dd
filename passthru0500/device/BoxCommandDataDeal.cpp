/*
 * Sends short commands to the box, waits for the replies and turns them into status codes,
 * voltages, versions and identity texts. A command method builds a payload of command byte,
 * sub-command byte and arguments, then passes it through Try or Request, which hand back the reply
 * in the same buffer. On the receiving side OnFrame matches incoming frames to the registered
 * waits under m_ReplyLock and wakes the waiters, who collect their replies through TakeReply.
 * Waits and retry pauses end early once the owner stops running. The serial number and registered
 * name that DetectBoxType finds are kept under a lock of their own, m_IdentityLock.
 */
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
// The caller's version buffers hold 80 characters.
constexpr size_t kVersionTextChars = 79;
// SetEthActivation measures this pin to choose the resistance it sends.
constexpr uint8_t kBatteryPin = 16;

ByteBuffer Payload(std::initializer_list<uint8_t> bytes) {
    ByteBuffer payload;
    for (uint8_t b : bytes)
        payload.AppendByte(b);
    return payload;
}

// The size test comes first, so an empty or one-byte reply is a plain mismatch and neither byte is
// read.
bool IsReply(const ByteBuffer& reply, uint8_t cmd, uint8_t sub) {
    return reply.Size() >= 2 && reply.At(0) == cmd && reply.At(1) == sub;
}

// The box's confirmation that it switched mode or reset.
bool IsModeConfirmation(const ByteBuffer& reply) {
    return IsReply(reply, 0x61, 0x1F);
}

// Big-endian: the bytes 00 00 30 39 give 12345. There is no length test here, so the caller
// answers for four bytes being present from `at` on.
uint32_t Be32(const ByteBuffer& reply, uint32_t at) {
    return (uint32_t(reply.At(at)) << 24) | (uint32_t(reply.At(at + 1)) << 16) |
           (uint32_t(reply.At(at + 2)) << 8) | uint32_t(reply.At(at + 3));
}

// The bytes from `from` on, at most `count` of those present, as a text.
std::string TextAt(const ByteBuffer& reply, uint32_t from, uint32_t count) {
    if (from >= reply.Size())
        return {};
    // The subtraction cannot wrap because `from` is below the size by now. With 20 bytes, from 15
    // and count 12, five bytes remain and five are returned.
    count = std::min(count, reply.Size() - from);
    return ByteBuffer(reply.Data() + from, static_cast<int32_t>(count)).ToString();
}

// Copies at most 79 characters and a zero into an 80-character buffer.
void CopyVersionText(char* out, const std::string& text) {
    const size_t n = std::min(text.size(), kVersionTextChars);
    std::memcpy(out, text.data(), n);
    // n is at most 79, so the zero lands at index 79 at the latest, the last place of an
    // 80-character buffer.
    out[n] = '\0';
}

}  // namespace

BoxCommandDataDeal::BoxCommandDataDeal(INioCallback* owner) : m_Owner(owner) {}

BoxCommandDataDeal::~BoxCommandDataDeal() = default;

// A missing owner counts as a stopped one: TakeReply then fails and Pause returns without waiting
// out its time.
bool BoxCommandDataDeal::OwnerRunning() const {
    return m_Owner != nullptr && m_Owner->IsRunning();
}

// Takes one incoming frame and gives it to the wait it answers. A frame that no wait claims is
// counted and logged, and nobody is woken for it.
void BoxCommandDataDeal::OnFrame(const ByteBuffer& frame) {
    const common::ReplyHead head = common::ReplyHeadOfFrame(frame.Data(), frame.Size());
    bool claimed = false;
    // Command, sub-command and checksum at least: a shorter frame answers
    // nothing.
    if (frame.Size() > common::kFrameSubCommandAt + 1) {
        std::lock_guard<std::mutex> lock(m_ReplyLock);
        // The tail begins at the command byte, which is why the methods below find the command at
        // index 0 and the sub-command at index 1 of a reply. Claiming happens under m_ReplyLock
        // because Register, Unregister and TakeReply use the same waits from other threads.
        claimed = m_Waits.Claim(head, frame.Tail(common::kFrameCommandAt), m_Owner);
    }
    if (!claimed) {
        m_DroppedReplies.fetch_add(1);
        PendingReplies::LogUnclaimed(head);
        return;
    }
    // The owner outlives the routing thread that may keep the wake-up until
    // its chunk is routed.
    if (m_Owner != nullptr && m_Owner->IsRoutingThread())
        common::DeliveryWakes::Notify(nullptr, m_ReplyCond);
    else
        m_ReplyCond.notify_all();
}

// The list works on the caller's own object, so the wait has to stay alive until Unregister has
// taken it out again.
void BoxCommandDataDeal::Register(PendingReply& wait) {
    std::lock_guard<std::mutex> lock(m_ReplyLock);
    m_Waits.Add(wait);
}

size_t BoxCommandDataDeal::Unregister(PendingReply& wait) {
    std::lock_guard<std::mutex> lock(m_ReplyLock);
    return m_Waits.Remove(wait);
}

// Blocks until this wait has a reply, the deadline passes or the owner stops. The condition
// variable is shared by all waiters, so the predicate looks at this wait's own replies and a
// wake-up meant for another one just resumes the wait. After a stop the answer is false even if a
// reply is already queued.
bool BoxCommandDataDeal::TakeReply(PendingReply& wait, ByteBuffer& out,
                                   std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_ReplyLock);
    m_ReplyCond.wait_until(lock, deadline, [&] { return !OwnerRunning() || !wait.Replies.empty(); });
    return OwnerRunning() && PendingReplies::Take(wait, out);
}

// Call this after the owner's running state has changed. Taking and releasing the lock first
// closes a gap: a waiter that has just seen the owner running, but is not yet asleep, still holds
// the lock, so the notification cannot slip in between and be lost.
void BoxCommandDataDeal::WakeWaiters() {
    { std::lock_guard<std::mutex> lock(m_ReplyLock); }
    m_ReplyCond.notify_all();
}

// A sleep that a stop of the owner can cut short. Arriving replies notify the same condition
// variable, but the predicate ignores them, so they do not shorten the pause.
void BoxCommandDataDeal::Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_ReplyLock);
    m_ReplyCond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                           [&] { return !OwnerRunning(); });
}

// Prepares a call for one command pair. The retry loops below create it once and reuse it for each
// try, so the command and sub-command given here must match the payload they send.
RequestCall BoxCommandDataDeal::Call(uint8_t command, uint8_t subCommand) {
    // The box confirms a mode switch (21 16, 21 1F, and their system-side
    // forms) and a reset with a 61 1F that it numbers itself.
    const bool confirmed =
        ((command == 0x21 || command == 0x2C) && (subCommand == 0x16 || subCommand == 0x1F)) ||
        (command == 0x25 && subCommand == 0x05);
    return RequestCall(m_Owner, *this, RequestCall::Target::kMainUnit, false,
                       confirmed ? common::ConfirmationRule::AnySequence : common::ConfirmationRule::None);
}

// The payload is request and reply in one: on success it holds the reply. That is why the retry
// loops build it anew for each try.
int32_t BoxCommandDataDeal::Try(RequestCall& call, ByteBuffer& payload) {
    return call.Try(payload, ReplyTimeoutMs()) ? kStatusOk : ERR_TIMEOUT;
}

int32_t BoxCommandDataDeal::Request(ByteBuffer& payload) {
    // Both the command and the sub-command are needed to set up the call, so a shorter payload
    // reports a time-out with nothing sent.
    if (payload.Size() < 2)
        return ERR_TIMEOUT;
    RequestCall call = Call(payload.At(0), payload.At(1));
    return Try(call, payload);
}

// ---- Box mode and identity ----

int32_t BoxCommandDataDeal::ReadBoxMode(uint8_t* bootStatus) {
    if (bootStatus == nullptr)
        return ERR_NULL_PARAMETER;
    *bootStatus = 1;
    RequestCall call = Call(0x21, 0x14);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x21, 0x14});
        // A reply is command, sub-command, data and checksum: one without
        // data reports mode 1.
        if (Try(call, payload) == kStatusOk && payload.Size() >= 3) {
            *bootStatus = payload.Size() >= 4 ? payload.At(2) : 1;
            return kStatusOk;
        }
        Pause(kRetryPauseMs);
    }
    return ERR_OPEN_FAILED;
}

// Any reply ends the loop as a success, since its content is not examined; only a failed try leads
// to another. After the last try its status is returned.
int32_t BoxCommandDataDeal::RestartBox() {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(0x21, 0x16);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x21, 0x16, 0x00});
        status = Try(call, payload);
        if (status == kStatusOk)
            return status;
        Pause(kRetryPauseMs);
    }
    return status;
}

int32_t BoxCommandDataDeal::SelfResetBox() {
    RequestCall call = Call(0x25, 0x05);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer payload = Payload({0x25, 0x05, 0x01});
        // Only silence is asked again: a box that answered anything but its
        // confirmation has refused the reset.
        if (Try(call, payload) == kStatusOk)
            return IsModeConfirmation(payload) ? kStatusOk : ERR_DEVICE_NOT_OPEN;
        Pause(kRetryPauseMs);
    }
    return ERR_DEVICE_NOT_OPEN;
}

// Each try needs two replies: the direct answer, then the confirmation. If the second is missing
// or is something else, the whole request is sent again after a pause, and the caller gets the
// status of the last try. The family argument has no influence.
int32_t BoxCommandDataDeal::SwitchBoxMode(int systemSide, uint8_t /*family*/) {
    int32_t status = ERR_TIMEOUT;
    RequestCall call = Call(static_cast<uint8_t>(systemSide != 0 ? 0x2C : 0x21), 0x1F);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        ByteBuffer reply = Payload({static_cast<uint8_t>(systemSide != 0 ? 0x2C : 0x21), 0x1F});
        status = Try(call, reply);
        if (status == kStatusOk) {
            // The box confirms the switch with a second reply (any 61 1F).
            ByteBuffer second;
            if (!call.WaitFurther(second, ReplyTimeoutMs()))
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

// Asks for the serial number and derives the family from it: 1 for an older-family serial (form
// 0), 2 for a partner serial (other forms), otherwise 0. A reply of an unexpected shape is no
// error: the family stays 0 and the serial passed in is kept and stored. ERR_FAILED comes only
// when no try was answered.
int32_t BoxCommandDataDeal::DetectBoxType(uint8_t* family, std::string* serial, int form) {
    uint8_t boxFamily = 0;
    if (family != nullptr)
        *family = 0;
    const uint8_t sub = form == 0 ? 0x03 : 0x33;
    ByteBuffer reply;
    bool answered = false;
    RequestCall call = Call(0x21, sub);
    for (int attempt = 0; attempt < kTries && !answered; ++attempt) {
        reply = Payload({0x21, sub});
        answered = Try(call, reply) == kStatusOk;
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
    // Starts from the stored name because ReadRegisteredName leaves its output alone when it
    // fails; a failed read therefore keeps the earlier name.
    std::string name = GetRegisteredName();
    ReadRegisteredName("05.00", "Name", &name);
    SetRegisteredName(name);
    return kStatusOk;
}

// Knows only the value "Name" and the versions "05.00" and "04.04". On false, which includes an
// empty registered name, *out is untouched.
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

// Returns a copy made under the lock, so the caller's text is unaffected by a later
// SetSerialNumber.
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
    // An answer of another kind yields 0 millivolts while the status still reports success, so a
    // caller that needs a real reading must also check for 0, as SetEthActivation does.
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

// Accepts exactly one pin on the J1962 connector. Any ioctlId other than READ_PROG_VOLTAGE reads
// the pin voltage, and *output is written only on success.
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

// Pin 13 at 18000 mV goes out as 40 03, 00 00 46 50, 00 00 00 01, 00 00 00 0D. The box accepts
// with a reply starting 0x80 whose four bytes from index 2 are zero; anything else becomes
// ERR_PIN_NOT_SUPPORTED.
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
    // Only a matching reply with a non-zero result word counts as a refusal, and it is reported as
    // a time-out. Other replies leave the status at success.
    if (status == kStatusOk && IsReply(payload, 0x80, 0x0B) && payload.At(2) == 0x03 && Be32(payload, 3) != 0)
        return ERR_TIMEOUT;
    return status;
}

// Mode 2 reads the line's state back into *state; other modes send *state to the box with a
// resistance chosen from the battery voltage. Without a usable battery reading those modes stop
// before the activation command is sent.
uint32_t BoxCommandDataDeal::SetEthActivation(uint8_t* state, uint8_t mode) {
    if (state == nullptr)
        return ERR_NULL_PARAMETER;
    ByteBuffer payload = Payload({0x40, 0x0B, mode, *state});
    if (mode != 2) {
        uint32_t millivolts = 0;
        if (ReadPinVoltage(kBatteryPin, &millivolts) != kStatusOk || millivolts == 0)
            return ERR_TIMEOUT;
        // Whole volts, the rest dropped: 18900 mV gives 18 and so 510 ohms, while 19000 mV gives
        // 19 and so 1000 ohms.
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

// 0 also stands for a failed request or an unexpected reply, so callers cannot tell it from a
// genuine timestamp of 0.
uint32_t BoxCommandDataDeal::ReadBoxTimestamp() {
    ByteBuffer payload = Payload({0x40, 0x08});
    if (Request(payload) != kStatusOk || payload.At(0) != 0x80)
        return 0;
    return Be32(payload, 6);
}

// The API and DLL versions are filled in before the box is asked, so they are valid even when the
// request fails. The firmware buffer is written only for a matching reply and otherwise keeps its
// old content.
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
        // A 20-byte reply leaves 10 bytes from index 10 on, of which 9 are text. An empty tail
        // gives 0 rather than wrapping below zero, and the firmware text is then empty.
        const size_t n = std::min<size_t>(text.Size() > 0 ? text.Size() - 1 : 0, kVersionTextChars);
        if (n != 0)
            std::memcpy(firmware, text.Data(), n);
        firmware[n] = '\0';
    }
    return status;
}

}  // namespace pelloran50
