#pragma once

#include <cstdint>
#include <string>

#include "common/FrameCodec.h"
#include "common/OverlappedSerialPort.h"

namespace common {

// A short-lived connection of its own that a library's open sequence uses
// for one request to the box before it opens its real transport. Created
// open (or failed: IsOpen false), used by one thread for one exchange,
// deleted (which closes it). No thread, no owner, nothing logged.
class CCommUtils {
public:
    // Opening operations of the three media; each class acts only on its own
    // (the others do nothing).
    virtual void OpenSerial(const char* portName);
    virtual void OpenBluetooth(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking);
    virtual void OpenTcp(const char* ipv4Text, uint16_t port);

    virtual bool IsOpen() = 0;
    // Sends the bytes. 0 when not open; the other results are the medium's.
    virtual int32_t Send(const uint8_t* bytes, int32_t length) = 0;
    // Receives into the buffer, waiting at most `timeoutSeconds` for the
    // answer. 0 when not open or nothing came; the other results are the
    // medium's.
    virtual int32_t Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) = 0;
    virtual void Close() = 0;
    virtual ~CCommUtils();
};

// A TCP connection to the box (IPv4 only). The connect waits at most 5 s.
class CTcpSocketUtils : public CCommUtils {
public:
    // Connects as OpenTcp does.
    CTcpSocketUtils(const char* ipv4Text, uint16_t port);
    ~CTcpSocketUtils() override;

    // Closes an open socket, then connects to the dotted IPv4 text and port,
    // waiting at most 5 s. Not open afterwards when the text is not a dotted
    // IPv4 address, is 255.255.255.255 (the settings' absent address), or the
    // connect fails or runs out of time.
    void OpenTcp(const char* ipv4Text, uint16_t port) override;
    bool IsOpen() override;
    // One send: the length when every byte went, else -1 (also for no bytes).
    // Never raises SIGPIPE.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // Waits for readability at most `timeoutSeconds`, then one read: its
    // count; 0 when nothing came or the box closed the connection; -1 on an
    // error (also for no buffer).
    int32_t Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) override;
    void Close() override;

private:
    int m_Socket = -1;
};

// An RFCOMM connection to the box's serial-port service, through the
// process's RFCOMM connector (platform/RfcommConnector.h).
class CBluToothSocketUtils : public CCommUtils {
public:
    // Connects as OpenBluetooth does.
    CBluToothSocketUtils(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking);
    ~CBluToothSocketUtils() override;

    // Connects to the box at (addressHigh << 32 | addressLow); blocks for the
    // connector's time-outs. On failure writes "connect failed: " and the
    // error code to standard error and stays not open. Without keepBlocking
    // the connected socket is made non-blocking.
    void OpenBluetooth(uint32_t addressLow, uint32_t addressHigh, bool keepBlocking) override;
    bool IsOpen() override;
    // One send: the length when every byte went, else -2 (also for no bytes).
    // Never raises SIGPIPE.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // As CTcpSocketUtils::Recv.
    int32_t Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) override;
    void Close() override;

private:
    int m_Socket = -1;
};

// A serial port at 115200 baud, 8 data bits, no parity, one stop bit.
class CSerialUtils : public CCommUtils {
public:
    // Opens as OpenSerial does.
    explicit CSerialUtils(const char* portName);
    ~CSerialUtils() override;

    // Opens the port (a tty path, or a bare name under /dev); not open when
    // it does not open.
    void OpenSerial(const char* portName) override;
    bool IsOpen() override;
    // Empties the port's input (so only an answer to this request can be
    // read), then writes the bytes within 2000 ms: the length when all of
    // them went, else 0.
    int32_t Send(const uint8_t* bytes, int32_t length) override;
    // Waits at most `timeoutSeconds` for the first byte, then takes bytes
    // until the line has been quiet for 50 ms or the buffer is full, all
    // within `timeoutSeconds`. Returns the count, 0 when nothing came.
    int32_t Recv(uint8_t* buffer, int32_t size, int32_t timeoutSeconds) override;
    void Close() override;

private:
    OverlappedSerialPort m_Port;
};

// The serial text of a 61 33 answer of `count` received bytes: its data is a
// length byte (frame byte 9) and that many characters (from frame byte 10).
// Takes the announced number of characters, stopping early at a zero byte
// and at the end of the received bytes. Empty when the answer is not 61 33
// or too short to hold the length byte.
std::string SerialInfoText(const uint8_t* answer, int32_t count);

// One serial-information exchange over an open probe: sends the request,
// receives the answer into a 1024-byte buffer waiting at most 3 s, and
// returns its serial text. Empty when the probe is not open, the send
// returns -1, or no 61 33 answer came.
std::string QuerySerialInfo(CCommUtils& probe);

}  // namespace common
