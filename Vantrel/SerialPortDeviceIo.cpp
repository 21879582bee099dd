#include "Vantrel/SerialPortDeviceIo.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "Src/Library/LogPrint.h"

namespace pelloran32 {
namespace {

constexpr uint32_t kWriteWaitMs = 1000;
constexpr uint32_t kReadWaitMs = 1000;
// The receive thread's wait for input; any length would do, since Close
// wakes it at once.
constexpr uint32_t kReceiveWaitMs = 5000;
constexpr std::size_t kReceiveChunk = 1024;

// Logging must not change the errno that a failed call reports.
class KeepErrno {
public:
    KeepErrno() : m_Saved(errno) {}
    ~KeepErrno() { errno = m_Saved; }

private:
    int m_Saved;
};

// The failures that mean the device is gone or the port closed, which Read
// reports as "nothing read".
bool IsDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// Failures the receive thread waits through: its wait ran out, or Close
// ended it (the next pass finds the port closed).
bool IsTransient(int error) {
    return error == ETIMEDOUT || error == ECANCELED || error == EBADF;
}

// Write and Read alike: -1 with EINVAL for no bytes, with EBADF when the
// port is closed; else `transfer` runs under the port lock.
template <typename Transfer>
int32_t OnOpenPort(std::mutex& portLock, const common::OverlappedSerialPort& port, const void* bytes,
                   int32_t length, Transfer transfer) {
    if (bytes == nullptr || length <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(portLock);
    if (!port.IsOpen()) {
        errno = EBADF;
        return -1;
    }
    return transfer();
}

}  // namespace

SerialPortDeviceIo::SerialPortDeviceIo(INioCallback* owner) : NioBase(owner) {}

SerialPortDeviceIo::~SerialPortDeviceIo() {
    LOG_PRINT("release serialportIo deviceio");
    Close();
    std::lock_guard<std::mutex> lock(m_Lock);
    delete static_cast<SerialDeviceDesc*>(m_Context);
    m_Context = nullptr;
}

void SerialPortDeviceIo::SetName(const char* name) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_PortName = name != nullptr ? name : "";
}

void SerialPortDeviceIo::SetContext(void* context) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Context != context)
        delete static_cast<SerialDeviceDesc*>(m_Context);
    m_Context = context;
    const auto* desc = static_cast<const SerialDeviceDesc*>(context);
    if (desc == nullptr)
        return;
    if (!desc->PortName.empty())
        m_PortName = desc->PortName;
    m_BaudRate = static_cast<uint32_t>(desc->BaudRate);
    m_ByteSize = desc->DataBits;
    m_Parity = desc->Parity;
    m_StopBits = desc->StopBits;
}

bool SerialPortDeviceIo::Open() {
    std::string name;
    uint32_t baudRate = 0;
    uint8_t byteSize = 0, parity = 0, stopBits = 0;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        name = m_PortName;
        baudRate = m_BaudRate;
        byteSize = m_ByteSize;
        parity = m_Parity;
        stopBits = m_StopBits;
    }
    if (name.empty()) {
        LOG_PRINT("mStrCom is empty");
        return false;
    }

    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    {
        std::lock_guard<std::mutex> lock(m_PortLock);
        if (m_Port.IsOpen() && m_ThreadRunning.load())
            return true;
        if (!m_Port.Open(name, baudRate, byteSize, parity, stopBits)) {
            const int error = errno;
            LOG_PRINT("SerialPort open error, port: %s, error: %d", name.c_str(), error);
            MarkClosed();
            errno = error;
            return false;
        }
        m_Port.SetTimeouts(common::kMaxDword, 0, 0, 0, 500);
        m_Port.Purge(common::kPurgeRxClear | common::kPurgeTxClear);
        MarkOpen();
    }

    // A thread of an earlier opening has ended on its own (or was told to by
    // the port's close): collect it before starting the new one.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
    m_ThreadRunning.store(true);
    try {
        m_Thread = std::thread(&SerialPortDeviceIo::ReceiveThreadProc, this, name);
    } catch (const std::system_error&) {
        m_ThreadRunning.store(false);
        std::lock_guard<std::mutex> lock(m_PortLock);
        m_Port.Close();
        MarkClosed();
        errno = EAGAIN;
        return false;
    }
    return true;
}

bool SerialPortDeviceIo::Close() {
    LOG_PRINT("SerialPortDeviceIo Close");
    std::lock_guard<std::mutex> threadLock(m_ThreadMutex);
    {
        std::lock_guard<std::mutex> lock(m_PortLock);
        if (m_Port.IsOpen()) {
            m_Port.Close();
            LOG_PRINT("close serial port");
        }
        MarkClosed();
    }
    // From inside a delivery the thread cannot wait for itself; it sees the
    // closed port when the delivery returns, and the next Open collects it.
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
    return true;
}

int32_t SerialPortDeviceIo::Write(const uint8_t* bytes, int32_t length) {
    return OnOpenPort(m_PortLock, m_Port, bytes, length, [&]() -> int32_t {
        uint32_t written = 0;
        if (m_Port.Write(bytes, static_cast<uint32_t>(length), &written, kWriteWaitMs)) {
            return static_cast<int32_t>(written);
        }
        KeepErrno keep;
        std::string name;
        {
            std::lock_guard<std::mutex> nameLock(m_Lock);
            name = m_PortName;
        }
        LOG_PRINT("serial port write failed, port: %s, error: %d", name.c_str(), errno);
        return -1;
    });
}

int32_t SerialPortDeviceIo::Read(uint8_t* buffer, int32_t size) {
    return OnOpenPort(m_PortLock, m_Port, buffer, size, [&]() -> int32_t {
        uint32_t count = 0;
        if (m_Port.Read(buffer, static_cast<uint32_t>(size), &count, kReadWaitMs)) {
            return static_cast<int32_t>(count);
        }
        return IsDeviceGone(errno) ? 0 : -1;
    });
}

void SerialPortDeviceIo::ReceiveThreadProc(std::string portName) {
    LOG_PRINT("serial port recv thread start, port: %s", portName.c_str());
    uint8_t buffer[kReceiveChunk];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_PortLock);
            if (!m_Port.IsOpen()) {
                LOG_PRINT("serial port closed, exit recv thread normally");
                LOG_PRINT("serial port recv thread exit");
                break;
            }
        }
        // Waits outside the lock, so writes go on meanwhile; the port's
        // close wakes the wait.
        uint32_t count = 0;
        if (m_Port.WaitForInput(kReceiveWaitMs) &&
            m_Port.Read(buffer, sizeof buffer, &count, kReceiveWaitMs)) {
            DeliverReceived(buffer, static_cast<int32_t>(count));
            continue;
        }
        const int error = errno;
        if (IsTransient(error))
            continue;
        // A peer that hung up or an adapter that was pulled out ends the
        // thread; the transport stays open until its owner closes it.
        LOG_PRINT("serial port read fatal error, port: %s, error code: %d", portName.c_str(), error);
        LOG_PRINT("serial port recv thread exit");
        break;
    }
    m_ThreadRunning.store(false);
}

}  // namespace pelloran32
