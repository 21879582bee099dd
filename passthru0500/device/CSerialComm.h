#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "common/OverlappedSerialPort.h"
#include "passthru0500/device/NioBase.h"

namespace pelloran50 {

// The serial transport: the tty of the `serial` setting at 115200 baud, 8
// data bits, no parity, one stop bit.
//
// The receive thread reads at most 1024 bytes at a time, waiting at most
// 3000 ms for the first byte and delivering a burst once the line has been
// quiet for 50 ms; it hands the bytes to the owner outside every lock. It
// ends when the port is closed, or when the device goes away (an adapter
// pulled out, the line hung up: the open state is then cleared). Close and
// the destructor join it.
//
// Threads: Open, Close and the destructor on the caller's threads; Send on
// any thread (sends are serialised). Close may be called from inside the
// owner's OnReceive.
class CSerialComm : public NioBase {
public:
    CSerialComm(INioCallback* owner, int32_t transferType);
    ~CSerialComm() override;

    // True at once when the port is open. Otherwise opens the port named by
    // the `serial` setting (as loaded last), discards what waits in its
    // input and starts the receive thread. False when the setting is empty
    // or the port does not open (missing, not a terminal, held by another
    // program).
    bool Open() override;
    // Closes the port (which ends a pending read or write at once) and joins
    // the receive thread. The open state is left as it is: the device deletes
    // the transport after closing it. Always true.
    bool Close() override;
    // Writes the bytes within 1000 ms: `length` when every byte went, else 0
    // (never a partial count). Changes no state.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // Does nothing: the port comes from the settings.
    void SetAddress(uint32_t low, uint32_t high, int32_t port) override;
    // This transport does not listen: 0, nothing done.
    int32_t Listen(const char* ipv4Address, int32_t port) override;
    // 0, nothing sent.
    int32_t SendRaw(const uint8_t* bytes, int32_t length) override;
    // Does nothing.
    void CloseSocket() override;

private:
    void ReceiveThreadProc();

    common::OverlappedSerialPort m_Port;
    // Keeps two sends from interleaving their bytes on the line.
    std::mutex m_SendMutex;
    // Serialises Open and Close and guards m_Thread; never taken on the
    // receive thread.
    std::mutex m_ThreadMutex;
    std::thread m_Thread;
    uint8_t m_Buffer[1024] = {};
};

}  // namespace pelloran50
