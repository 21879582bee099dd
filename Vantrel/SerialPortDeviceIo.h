#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Src/Nio/NioBase.h"
#include "common/OverlappedSerialPort.h"

namespace pelloran32 {

// The scan's description of a serial device, handed to the transport with
// SetContext (the transport owns it).
struct SerialDeviceDesc {
    char Name[128] = "serialDev";
    std::string PortName;  // empty: the transport keeps the name given by SetName
    int32_t BaudRate = 115200;
    uint8_t DataBits = 8;
    uint8_t Parity = 0;    // none
    uint8_t StopBits = 0;  // one
};

// The transport to a box on a serial line (a USB-serial adapter or a real
// port), for a device object of connection type 0.
//
// Failures leave the reason in errno: EINVAL (no bytes), EBADF (port not
// open), ETIMEDOUT, or what the port reports (see OverlappedSerialPort).
//
// Threads: Open, Close and the destructor on the caller's thread; Write and
// Read on any thread. Received bytes reach the owner's OnReceive from the
// receive thread, outside every lock of the transport; Close waits for that
// thread, so no delivery runs after Close returns (unless Close is called
// from inside a delivery, which then must not be followed by deleting the
// transport before the delivery returns).
class SerialPortDeviceIo : public NioBase {
public:
    explicit SerialPortDeviceIo(INioCallback* owner);
    // Closes the transport and deletes the SerialDeviceDesc.
    ~SerialPortDeviceIo() override;

    // Opens the port (baud rate, byte size, parity and stop bits as set,
    // 115200 8N1 by default), empties it and starts the receive thread.
    // True when already open with a running receive thread. False for an
    // empty port name or a port that does not open (a missing device, one
    // that is not a terminal, one held by another program); the transport is
    // then not open.
    bool Open() override;
    // Closes the port, which wakes the receive thread at once, and waits for
    // the thread to end. Always true.
    bool Close() override;
    // Takes ownership of a SerialDeviceDesc (or null; a previous one is
    // deleted). Its port name, when not empty, replaces the current one; its
    // line settings are used from the next Open.
    void SetContext(void* context) override;
    // Writes the bytes, waiting at most 1000 ms. Returns the count written,
    // or -1: no bytes or length <= 0 (EINVAL), port not open (EBADF), or the
    // write failed (logged).
    int32_t Write(const uint8_t* bytes, int32_t length) override;
    // The port's device name: a tty path, or a bare name taken under /dev.
    void SetName(const char* name) override;
    // Reads what the port holds now (the receive thread normally takes it
    // first). Returns the count (0 when nothing is there); 0 when the device
    // is gone or the port not open (errno EIO, ENXIO, ENODEV or EBADF); -1
    // for no buffer or size <= 0 (EINVAL) and any other failure.
    int32_t Read(uint8_t* buffer, int32_t size) override;

private:
    void ReceiveThreadProc(std::string portName);

    // The second lock: guards the port's open state against writes, reads
    // and the close; the receive thread takes it only to look at the state.
    std::mutex m_PortLock;
    common::OverlappedSerialPort m_Port{common::kReturnAtOnceTimeouts};

    // Under NioBase::m_Lock.
    std::string m_PortName;
    uint32_t m_BaudRate = 115200;
    uint8_t m_ByteSize = 8;
    uint8_t m_Parity = 0;
    uint8_t m_StopBits = 0;

    // Guards m_Thread; taken by Open and Close, never by the receive thread.
    std::mutex m_ThreadMutex;
    std::thread m_Thread;
    std::atomic<bool> m_ThreadRunning{false};
};

}  // namespace pelloran32
