/*
 * Flashes a firmware image from a local file into the box's main unit and records the box's serial
 * and version in an ini file. The box is located by a broadcast, its serial picks one of two image
 * paths, and one BoxSession then carries the whole dialogue: boot mode, image name and size,
 * blocks, digest and a last version query. Each step needs an accepted reply before the next is
 * sent; a timeout or a wrong reply throws and ends the update. UpdateFirmwareFromFile turns every
 * exception into the failure status.
 */
#include "Src/update/FirmwareFileUpdate.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "Src/DiagPlatform/RingBuffer.h"
#include "Src/J2534/BoxIdentity.h"
#include "Src/update/FileUpdateReply.h"
#include "Src/update/MySocket.h"
#include "Src/update/UpdateExchange.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/BigEndian.h"
#include "common/Md5Digest.h"
#include "platform/DataRoot.h"
#include "platform/FileHead.h"
#include "platform/IniFile.h"

namespace pelloran32 {

namespace {

constexpr uint32_t kDiscoveryTimeoutMs = 50;
// Command 2C 29 to the system side, sequence 00: the box answers from its
// network address.
constexpr uint8_t kDiscoveryRequest[] = {0x55, 0xAA, 0xF1, 0xF8, 0x00, 0x03, 0x00, 0x2C, 0x29, 0x0F};
constexpr std::size_t kRequestDataSize = 9216;
constexpr std::size_t kReplySize = 1024;
constexpr std::size_t kBlockSize = 4096;
// A connected box answers within this; a silent one must not hold the
// caller for good.
constexpr int kReplyTimeoutMs = 5000;
// Bounds the blocking connect (and every send), which the system would
// otherwise stretch to minutes towards an address where nothing answers.
constexpr int kConnectTimeoutMs = 10000;
constexpr auto kAfterModeRequest = std::chrono::milliseconds(1000);
constexpr auto kAfterBlock = std::chrono::milliseconds(1);
// The boot loader takes this name for both images.
constexpr char kImageName[] = "J2534.BIN";
constexpr const char* kInfoFile = "C:\\Kestrune\\config\\config.ini";
constexpr const char* kDllVersion = "01.16";
constexpr const char* kApiVersion = "04.04";

// Ends the update with the status; the log line is already written.
struct UpdateFailed {};

void SetTimeout(int socket, int option, int milliseconds) {
    timeval value{};
    // timeval wants whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

// One connection to the main unit, with buffers that every request reuses. Requests run strictly
// one after another, and each overwrites the last reply, so callers must take what they need from
// Reply() before the next Request. It owns the ring buffer, which is why it cannot be copied.
class BoxSession {
public:
    BoxSession()
        : m_Ring(RingBufferCreate(kFrameRingSize, 1)), m_Data(kRequestDataSize), m_Reply(kReplySize) {
        // A throw here skips the destructor, which is harmless as there is no ring to free.
        if (m_Ring == nullptr)
            throw std::bad_alloc();
    }
    ~BoxSession() { RingBufferFree(m_Ring); }
    BoxSession(const BoxSession&) = delete;
    BoxSession& operator=(const BoxSession&) = delete;

    bool Connect(const std::string& address) {
        // Both timeouts are set before connecting, because the send timeout bounds the connect
        // only when it is already in place.
        SetTimeout(m_Socket.Socket(), SO_SNDTIMEO, kConnectTimeoutMs);
        SetTimeout(m_Socket.Socket(), SO_RCVTIMEO, kReplyTimeoutMs);
        return m_Socket.Connect(address.c_str(), kBoxMainPort);
    }

    // Sends cmd sub data to the main unit and takes one reply, which must
    // begin (frame byte 7 on) with `good`. The reply stays in Reply().
    void Request(uint8_t cmd, uint8_t sub, const uint8_t* data, std::size_t length,
                 std::initializer_list<uint8_t> good) {
        // Clearing the old reply makes the bytes beyond a short one read as zero rather than as
        // leftovers of the previous exchange.
        std::fill(m_Reply.begin(), m_Reply.end(), 0);
        // The send below takes the ring's whole content from offset 0, so an earlier frame left in
        // it would go out again.
        RingBufferClear(m_Ring);
        // Leaves at most 9213 data bytes. The largest request made here is a full block: 4 offset
        // bytes, 2 length bytes and 4096 image bytes, 4102 in all.
        if (length > m_Data.size() - 3)
            throw std::runtime_error("request too long");
        std::copy_n(data, length, m_Data.begin());
        DiagPlatformFrame header;
        header.Sync1 = kFrameSync1;
        header.Sync2 = kFrameSync2;
        header.Target = kTargetMainUnit;
        header.Source = kSourcePc;
        // The frame length also counts the counter, command and subcommand bytes, so a full block
        // of 4102 data bytes is declared as 4105.
        header.Length = static_cast<uint16_t>(length + 3);
        header.Counter = NextFrameCounter();
        header.Cmd = cmd;
        header.SubCmd = sub;
        header.Data = m_Data.data();
        if (!m_Stack.EncodeFrame(m_Ring, &header))
            throw std::runtime_error("request too long");
        m_Socket.Send(RingBufferAt(m_Ring, 0), RingBufferCount(m_Ring), 0);

        // One receive is taken as the whole reply; its limit equals the size of m_Reply, so the
        // copy below fits.
        ReceivedChunk chunk = m_Socket.Receive(static_cast<int>(kReplySize), 0);
        if (chunk.Count < 1) {
            LOG_PRINT("PassThruFirmwareUpdate RecvData timeout iRet:  %02x", m_Status);
            throw UpdateFailed{};
        }
        m_Count = static_cast<std::size_t>(chunk.Count);
        std::copy_n(chunk.Bytes.get(), m_Count, m_Reply.begin());
        const FileUpdateReplyCheck check = CheckFileUpdateReply(m_Reply.data(), m_Count, good);
        // Stored from the check so that EntryTexts can later be bounded by the frame's own data
        // and not by the received count.
        m_End = check.end;
        if (!check.good) {
            // The failing offset may lie past the received bytes, where the cleared buffer gives
            // 0.
            LOG_PRINT("PassThruFirmwareUpdate RecvData error iRet:  %02x",
                      check.failedAt < m_Reply.size() ? m_Reply[check.failedAt] : 0);
            throw UpdateFailed{};
        }
    }

    const uint8_t* Reply() const { return m_Reply.data(); }
    // End of the reply's data within Reply().
    std::size_t ReplyEnd() const { return m_End; }

private:
    MySocket m_Socket;
    DiagPlatformStack m_Stack;
    RingBuffer* m_Ring;
    std::vector<uint8_t> m_Data;
    std::vector<uint8_t> m_Reply;
    std::size_t m_Count = 0;
    std::size_t m_End = 0;
    int m_Status = 0;
};

std::string FindBoxAddress() {
    uint8_t address[4] = {};
    uint8_t unused[1] = {};
    const std::string broadcast = UpdateDiscoveryAddress();
    // A box that answers within 50 ms supplies its own address; otherwise the configured one is
    // used, so a network that drops broadcasts can still be served.
    if (MySocket::RequestByUdpSocket(address, kBoxDiscoveryPort, kDiscoveryRequest, sizeof kDiscoveryRequest,
                                     unused, kDiscoveryTimeoutMs, broadcast.c_str())) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
        return text;
    }
    return UpdateBoxAddress();
}

// The whole file; false when it cannot be opened or is not a regular file
// (a FIFO or a device in its place would hold the update for ever), an empty
// image when it cannot be read (or is too large for the boot loader's 32-bit
// size).
bool ReadImage(const char* path, std::vector<uint8_t>& image) {
    if (path == nullptr)
        return false;
    std::string text;
    if (!platform::WasOpened(platform::ReadRegularFile(path, std::numeric_limits<uint32_t>::max(), text)))
        return false;
    image.assign(text.begin(), text.end());
    return true;
}

// Runs only after the last version query has succeeded, so a failed update leaves the previous
// entries in place.
void WriteInfo(const std::string& serial, const std::string& version) {
    const auto file = platform::MapPath(kInfoFile);
    platform::WriteIniString(file, "Info", "FirmwareSN", serial);
    platform::WriteIniString(file, "Info", "FirmwareVersion", version);
    platform::WriteIniString(file, "Info", "DllVersion", kDllVersion);
    platform::WriteIniString(file, "Info", "ApiVersion", kApiVersion);
}

int Run(const char* firstPath, const char* secondPath) {
    LOG_PRINT("PassThruFirmwareUpdate");
    LOG_PRINT("--GetDeviceIPAddress()-- RequestByUdpSocket!");
    const std::string address = FindBoxAddress();

    BoxSession box;
    const bool connected = box.Connect(address);
    if (!connected) {
        LOG_PRINT("PassThruFirmwareUpdate connect server timeout iRet: %02x", connected ? 1 : 0);
        return kFirmwareUpdateFailed;
    }

    box.Request(0x21, 0x03, nullptr, 0, {0x61, 0x03, 0x00});
    const std::vector<std::string> identity = EntryTexts(box.Reply(), box.ReplyEnd());
    // The serial is the second entry of the identity reply; with fewer entries it stays empty and
    // the family is judged from an empty text.
    const std::string serial = identity.size() > 1 ? identity[1] : std::string();

    // Only the chosen path is opened, so the other may be null or name a missing file.
    const char* path = BoxFamilyOfSerial(serial) == kOlderBoxFamily ? secondPath : firstPath;
    std::vector<uint8_t> image;
    // The image is loaded before the first boot mode request, so an unusable file ends the call
    // while the box is still in its normal mode.
    if (!ReadImage(path, image)) {
        LOG_PRINT("PassThruFirmwareUpdate connect server timeout iRet: %02x", connected ? 1 : 0);
        return kFirmwareUpdateFailed;
    }
    if (image.empty()) {
        LOG_PRINT("PassThruFirmwareUpdate read file error iRet: %02x", 0);
        return kFirmwareUpdateFailed;
    }
    std::string digest;
    // Computed over the whole image now and sent only after the last block.
    common::Md5HexOfBuffer(image.data(), image.size(), digest);

    const uint8_t bootMode[] = {0x02};
    box.Request(0x25, 0x05, bootMode, sizeof bootMode, {0x65, 0x05, 0x00});
    std::this_thread::sleep_for(kAfterModeRequest);

    box.Request(0x25, 0x02, bootMode, sizeof bootMode, {0x65, 0x02, 0x02});
    // Bytes 7 to 9 of the reply were just checked; the four data bytes after them go back to the
    // box unchanged. They are copied here because the next Request clears the reply buffer.
    const uint8_t echo[] = {0x02, box.Reply()[10], box.Reply()[11], box.Reply()[12], box.Reply()[13]};
    box.Request(0x25, 0x03, echo, sizeof echo, {0x65, 0x03, 0x02, 0x00});

    // The name is preceded by its 16-bit big-endian length, which includes the NUL: "J2534.BIN"
    // gives 00 0A. With ten name bytes and the 4-byte image size, the request carries 16 data
    // bytes.
    std::vector<uint8_t> nameAndSize{0x00, static_cast<uint8_t>(sizeof kImageName)};
    nameAndSize.insert(nameAndSize.end(), kImageName, kImageName + sizeof kImageName);  // with its NUL
    common::AppendU32(nameAndSize, static_cast<uint32_t>(image.size()));
    box.Request(0x24, 0x02, nameAndSize.data(), nameAndSize.size(), {0x64, 0x02, 0x00});

    std::vector<uint8_t> block;
    // Each block names its own offset and length, and the last may be short. An image of 10000
    // bytes goes out as 4096 bytes at offset 0, 4096 at 4096 and 1808 at 8192, the last with
    // length bytes 07 10.
    for (std::size_t offset = 0; offset < image.size(); offset += kBlockSize) {
        const std::size_t length = std::min(kBlockSize, image.size() - offset);
        block.clear();
        common::AppendU32(block, static_cast<uint32_t>(offset));
        block.push_back(static_cast<uint8_t>(length >> 8));
        block.push_back(static_cast<uint8_t>(length & 0xFF));
        block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + length));
        // Waits for the box to accept this block before the next is built. There is no retry, so
        // one refused or unanswered block ends the update partway through the image.
        box.Request(0x24, 0x03, block.data(), block.size(), {0x64, 0x03, 0x00});
        std::this_thread::sleep_for(kAfterBlock);
    }

    // The digest travels as hex text without a NUL, and only an accepting reply lets the update go
    // on.
    box.Request(0x24, 0x04, reinterpret_cast<const uint8_t*>(digest.data()), digest.size(),
                {0x64, 0x04, 0x00});

    box.Request(0x21, 0x05, nullptr, 0, {0x61, 0x05, 0x00});
    const std::vector<std::string> versions = EntryTexts(box.Reply(), box.ReplyEnd());
    // The version is the fifth entry without its first character, so "V01.20" would give "01.20".
    // The empty test matters because substr(1) throws on an empty string.
    const std::string version =
        versions.size() > 4 && !versions[4].empty() ? versions[4].substr(1) : std::string();

    WriteInfo(serial, version);
    return 0;
}

}  // namespace

// True does not promise content: a file that was opened but could not be read gives an empty
// image, so callers must test both.
bool ReadFirmwareImage(const char* path, std::vector<uint8_t>& image) {
    return ReadImage(path, image);
}

int UpdateFirmwareFromFile(const char* firstPath, const char* secondPath) {
    try {
        return Run(firstPath, secondPath);
    } catch (const UpdateFailed&) {
        // UpdateFailed does not derive from std::exception, so it needs its own handler; its
        // reason was logged where it was thrown.
        return kFirmwareUpdateFailed;
    } catch (const std::exception& e) {
        LOG_PRINT("PassThruFirmwareUpdate  Ret: %s", e.what());
        return kFirmwareUpdateFailed;
    } catch (...) {
        LOG_PRINT("PassThruFirmwareUpdate  Ret: %s", "unknown");
        return kFirmwareUpdateFailed;
    }
}

}  // namespace pelloran32
