/*
 * Joins one box's transport, frame codec and protocol layer by forwarding the callbacks of each to
 * the next. Outgoing requests go through the codec, which hands the encoded bytes back to
 * SendBytes for the transport; incoming bytes enter at OnReceive, and the codec passes finished
 * frames on to the protocol layer. The atomic flags carry a write's outcome from SendBytes back to
 * the sending call, so requests must be sent one at a time. Calls on the sending path hold the
 * transport lock shared, and only the destructor takes it exclusively.
 */
#include "Src/J2534/DeviceIo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/LogLine.h"
#include "Src/Nio/CUSBDeviceIo.h"
#include "common/DeliveryWakes.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"

namespace pelloran32 {

std::string BytesToHexText(const uint8_t* bytes, std::size_t count) {
    std::string text;
    common::AppendHexText(bytes, count, text);
    return text;
}

DeviceIo::DeviceIo(int32_t connectionType, const char* name) : m_ConnectionType(connectionType) {
    if (name != nullptr)
        std::strncpy(m_Name, name, kNameSize - 1);
    // The transport comes last because its received bytes go straight to the codec and from there
    // to the protocol layer, so both must exist by then.
    m_Stack = std::make_unique<DiagPlatformStack>(this);
    m_Protocol = std::make_unique<TransformProtocol>(this);
    m_Transport = CreateTransport(connectionType, this);
}

DeviceIo::~DeviceIo() {
    LOG_PRINT("-- ~DeviceIo() --");
    {
        // Close first: it wakes a write that waits for room, so the send
        // thread lets go of the transport.
        std::unique_ptr<NioBase> transport;
        if (m_Transport && m_Transport->IsOpen())
            m_Transport->Close();
        {
            // Waits for senders already inside the transport. The pointer is moved out so that the
            // join below runs without the lock; a later send finds null and is marked failed.
            std::unique_lock<std::shared_mutex> lock(m_TransportLock);
            transport = std::move(m_Transport);
        }
        transport.reset();  // joins its receive thread
    }
    m_Protocol.reset();  // joins the queue threads
    m_Stack.reset();
    m_DeviceID = 0;
    LOG_PRINT("-- ~DeviceIo() finish--");
}

bool DeviceIo::Open() {
    // A transport that is still open (an open that failed after it had
    // connected) has a receive thread feeding the codec, perhaps with the
    // late answers of that open: it ends before the codec and the queues
    // start afresh, so that nothing of the earlier connection is delivered
    // after the reopen.
    if (m_Transport != nullptr && m_Transport->IsOpen())
        m_Transport->Close();
    m_Stack->Reset();
    m_Protocol->ResetQueues();
    // The codec and queues have been emptied by now, even when there is no transport or it fails
    // to open.
    return m_Transport != nullptr && m_Transport->Open();
}

bool DeviceIo::Close() {
    // A missing transport counts as a failure, and a failed close leaves the codec and queues as
    // they were.
    if (m_Transport == nullptr || !m_Transport->Close()) {
        LOG_PRINT(" DeviceIo->Close Failed");
        return false;
    }
    m_Stack->Reset();
    m_Protocol->ResetQueues();
    LOG_PRINT(" DeviceIo->Close Success");
    return true;
}

bool DeviceIo::IsConnected() const {
    return m_Transport != nullptr && m_Transport->IsOpen();
}

bool DeviceIo::GetDeviceInfo(SDEVICE* device) {
    if (device == nullptr || m_Transport == nullptr || m_Transport->Context() == nullptr)
        return false;
    if (m_ConnectionType < 0 || m_ConnectionType > 4)
        return false;
    static_assert(sizeof device->DeviceName >= 80);
    // The name buffer holds 100 bytes, so the copy stays inside it; a name of 80 or more
    // characters is cut to 79.
    std::memcpy(device->DeviceName, m_Name, 80);
    device->DeviceName[79] = '\0';
    const bool open = m_Transport->IsOpen();
    switch (m_ConnectionType) {
        case kTransportSerial:
            device->DeviceAvailable = open ? 2 : 1;
            device->DeviceConnectMedia = 2;
            return true;
        case kTransportUsb: {
            // The cast is unchecked and relies on CreateTransport giving this connection type a
            // CUSBDeviceIo.
            auto* usb = static_cast<CUSBDeviceIo*>(m_Transport.get());
            const bool connected = usb->Record() != nullptr && usb->Record()->Info.Connected;
            // 0 without a connected record, 2 when connected and open, 1 when connected but not
            // open.
            device->DeviceAvailable = !connected ? 0 : (open ? 2 : 1);
            device->DeviceConnectMedia = 2;
            return true;
        }
        default:  // Bluetooth and TCP
            device->DeviceAvailable = open ? 2 : 1;
            device->DeviceConnectMedia = 1;
            return false;
    }
}

void DeviceIo::OnReceive(const uint8_t* bytes, uint16_t count) {
    if (LogEnabled())
        LOG_PRINT("<- %s", BytesToHexText(bytes, count).c_str());
    // Wake-ups wait until the whole chunk is routed.
    common::DeliveryWakes held;
    m_Stack->Receive(bytes, count);
}

void DeviceIo::SendRequest(DiagPlatformFrame* request) {
    // Cleared before the codec runs, since SendBytes only ever sets it: one refused piece marks
    // the whole request until the next send.
    m_SendFailed.store(false);
    m_Stack->Send(request);
}

bool DeviceIo::ReadyToSendAtOnce() {
    std::shared_lock<std::shared_mutex> lock(m_TransportLock);
    // No transport counts as ready, so the request goes on to SendBytes, which records the
    // failure.
    return m_Transport == nullptr || m_Transport->ReadyForWriteAtOnce();
}

SentAtOnce DeviceIo::SendRequestAtOnce(DiagPlatformFrame* request) {
    m_SendFailed.store(false);
    // This preset is the answer when the codec produces no bytes. With several pieces the last
    // answer stands, but a failure of any piece wins through m_SendFailed.
    m_SentAtOnce.store(SentAtOnce::kWritten);
    m_AtOnce.store(true);
    m_Stack->Send(request);
    m_AtOnce.store(false);
    return m_SendFailed.load() ? SentAtOnce::kFailed : m_SentAtOnce.load();
}

bool DeviceIo::FinishKeptBytes() {
    std::shared_lock<std::shared_mutex> lock(m_TransportLock);
    return m_Transport == nullptr || m_Transport->FinishKeptBytes();
}

bool DeviceIo::WaitForRoom() {
    // Held for the whole wait, so the transport cannot be removed while a thread is inside it.
    std::shared_lock<std::shared_mutex> lock(m_TransportLock);
    return m_Transport == nullptr || m_Transport->WaitForRoom();
}

int32_t DeviceIo::GetSerialLow() {
    return SerialLowPart.load();
}

int32_t DeviceIo::GetSerialHigh() {
    return SerialHighPart.load();
}

void DeviceIo::SendBytes(const uint8_t* bytes, uint16_t count) {
    if (count == 0)
        return;
    std::shared_lock<std::shared_mutex> lock(m_TransportLock);
    if (m_Transport == nullptr) {
        m_SendFailed.store(true);
        return;
    }
    if (LogEnabled())
        LOG_PRINT("-> %s", BytesToHexText(bytes, count).c_str());
    if (m_AtOnce.load()) {
        const SentAtOnce written = m_Transport->WriteAtOnce(bytes, count);
        m_SentAtOnce.store(written);
        if (written == SentAtOnce::kFailed)
            m_SendFailed.store(true);
        return;
    }
    // A short write counts as a failure of the request, although some of its bytes may have gone
    // out.
    if (m_Transport->Write(bytes, count) < count)
        m_SendFailed.store(true);
}

void DeviceIo::OnStackRecv0x2B(DiagPlatformFrame* frame) {
    m_Protocol->RecvData0x2B(frame);
}

void DeviceIo::OnStackRespData0x2B(DiagPlatformFrame* frame) {
    m_Protocol->RecvRespData0x2B(frame);
}

void DeviceIo::OnStackRecv0x2X(DiagPlatformFrame* frame) {
    m_Protocol->RecvData0x2X(frame);
}

void DeviceIo::OnStackRespData0x2X(DiagPlatformFrame* frame) {
    m_Protocol->RecvRespData0x2X(frame);
}

// Works on a copy, so source and destination may be the same buffer. The search resumes after each
// hit and never rescans inserted text: replacing "aa" with "b" in "aaa" gives "ba". An empty or
// null pattern copies the text unchanged, and a result that is too long is cut to leave room for
// the NUL.
void DeviceIo::ReplaceAll(const char* source, char* destination, std::size_t destinationSize,
                          const char* pattern, const char* replacement) {
    if (destination == nullptr || destinationSize == 0)
        return;
    std::string text = source ? source : "";
    const std::string from = pattern ? pattern : "";
    const std::string to = replacement ? replacement : "";
    if (!from.empty()) {
        std::string out;
        std::size_t at = 0;
        for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
            out.append(text, at, hit - at);
            out += to;
        }
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    const std::size_t n = std::min(text.size(), destinationSize - 1);
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

// Reads at most 1023 characters and skips whatever is not a hex digit, so separators need no fixed
// form. A "0x" prefix still leaves its 0 behind: "0x12" yields the digits 012, padded to 0012,
// which gives the bytes 00 12.
int32_t DeviceIo::HexTextToBytes(const char* text, uint8_t* output, std::size_t outputSize) {
    if (text == nullptr)
        return 0;
    std::string source(text, strnlen(text, 1023));
    for (std::size_t at; (at = source.find("\t\t")) != std::string::npos;)
        source.erase(at, 2);
    std::string digits;
    for (char c : source) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    // An odd count is padded at the front, which shifts the pairing of the whole text: "1 2 3"
    // becomes 01 23.
    if (digits.size() % 2 != 0)
        digits.insert(digits.begin(), '0');
    auto nibble = [](char c) -> uint8_t {
        return static_cast<uint8_t>(
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    };
    std::size_t count = digits.size() / 2;
    if (output == nullptr)
        return 0;
    // Bytes beyond the buffer are dropped from the end, and the result counts only those stored.
    count = std::min(count, outputSize);
    for (std::size_t i = 0; i < count; ++i)
        output[i] = uint8_t(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return static_cast<int32_t>(count);
}

void DeviceIo::LogHex(const uint8_t* bytes, int32_t count) {
    // A negative count is treated as zero, as converting it to size_t would give a huge length.
    LOG_PRINT("---%s", BytesToHexText(bytes, count > 0 ? std::size_t(count) : 0).c_str());
}

}  // namespace pelloran32
