#include "passthru0500/device/CSerialComm.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "passthru0500/base/StartupSettings.h"

namespace pelloran50 {
namespace {

constexpr uint32_t kBaudRate = 115200;
constexpr uint8_t kByteSize = 8;
constexpr uint32_t kWriteWaitMs = 1000;
constexpr uint32_t kReadWaitMs = 3000;

}  // namespace

CSerialComm::CSerialComm(INioCallback* owner, int32_t transferType) : NioBase(owner, transferType) {}

CSerialComm::~CSerialComm() {
    Close();
}

bool CSerialComm::Open() {
    if (OnOwnReceiveThread())
        return m_Port.IsOpen();
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    // Open with a running reader; a port whose reader ended (the device went
    // away) is opened anew.
    if (m_Port.IsOpen() && m_Thread.joinable() && IsOpen())
        return true;
    m_Port.Close();
    if (m_Thread.joinable())
        m_Thread.join();

    const std::string name = GetSerialPortSetting();
    if (name.empty() || !m_Port.Open(name, kBaudRate, kByteSize, common::kNoParity, common::kOneStopBit)) {
        return false;
    }
    m_Port.SetTimeouts(50, 5, 1000, 10, 200);
    // Input from before this opening is not an answer to anything sent now.
    m_Port.Purge(common::kPurgeRxClear);
    SetOpen(true);
    try {
        m_Thread = std::thread(&CSerialComm::ReceiveThreadProc, this);
    } catch (const std::system_error&) {
        m_Port.Close();
        SetOpen(false);
        return false;
    }
    return true;
}

bool CSerialComm::Close() {
    m_Port.Close();
    if (OnOwnReceiveThread())
        return true;  // the thread ends when the delivery returns
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    if (m_Thread.joinable())
        m_Thread.join();
    return true;
}

int32_t CSerialComm::Send(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_SendMutex);
    uint32_t written = 0;
    if (m_Port.Write(bytes, static_cast<uint32_t>(length), &written, kWriteWaitMs) &&
        written == static_cast<uint32_t>(length)) {
        return length;
    }
    return 0;
}

void CSerialComm::SetAddress(uint32_t /*low*/, uint32_t /*high*/, int32_t /*port*/) {}

int32_t CSerialComm::Listen(const char* /*ipv4Address*/, int32_t /*port*/) {
    return 0;
}

int32_t CSerialComm::SendRaw(const uint8_t* /*bytes*/, int32_t /*length*/) {
    return 0;
}

void CSerialComm::CloseSocket() {}

void CSerialComm::ReceiveThreadProc() {
    MarkReceiveThread(true);
    for (;;) {
        // Input is never purged between reads: bytes that arrive while a
        // delivery runs belong to the next read.
        uint32_t count = 0;
        if (m_Port.Read(m_Buffer, sizeof m_Buffer, &count, kReadWaitMs)) {
            Deliver(m_Buffer, static_cast<uint16_t>(count));
            continue;
        }
        const int error = errno;
        if (error == ETIMEDOUT)
            continue;
        if (error == ECANCELED || error == EBADF)
            break;  // closed
        // The device went away or failed: reading again would fail at once
        // for ever.
        SetOpen(false);
        break;
    }
    MarkReceiveThread(false);
}

}  // namespace pelloran50
