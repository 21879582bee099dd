#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "Src/DiagPlatform/DiagPlatformFrame.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/NioBase.h"
#include "include/j2534/j2534_common.h"

namespace pelloran32 {

// One box: owns its transport, its frame codec and its protocol layer and
// joins them through the three callback interfaces it implements. The queue
// threads run from construction; the transport is opened by Open.
class DeviceIo final : public INioCallback,
                       public ITransformProtocolCallback,
                       public IDiagPlatformStackCallback {
public:
    static constexpr std::size_t kNameSize = 100;

    // connectionType: 0 serial, 1 USB, 2 Bluetooth, 3 and 4 TCP; any other
    // value gives a device without transport.
    DeviceIo(int32_t connectionType, const char* name);
    ~DeviceIo();
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    // Closes the transport when it is open (its receive thread ends), empties
    // the codec and the queues, then opens the transport. True only when a
    // transport exists and opened.
    bool Open();
    // Closes the transport; on success empties the codec and the queues.
    bool Close();
    bool IsConnected() const;
    void SetDeviceID(int32_t id) { m_DeviceID = id; }
    int32_t DeviceID() const { return m_DeviceID; }
    int32_t ConnectionType() const { return m_ConnectionType; }
    const char* Name() const { return m_Name; }
    // Fills the J2534 device record for PassThruGetNextDevice; see the .cpp.
    bool GetDeviceInfo(SDEVICE* device);

    TransformProtocol* Protocol() { return m_Protocol.get(); }
    NioBase* Transport() { return m_Transport.get(); }
    DiagPlatformStack* Stack() { return m_Stack.get(); }
    uint8_t m_FirmwareFlag = 0;

    // INioCallback: the transport's receive thread.
    void OnReceive(const uint8_t* bytes, uint16_t count) override;
    // ITransformProtocolCallback: the queue engine's send thread and the
    // protocol layer.
    void SendRequest(DiagPlatformFrame* request) override;
    bool LastSendFailed() override { return m_SendFailed.load(); }
    bool ReadyToSendAtOnce() override;
    SentAtOnce SendRequestAtOnce(DiagPlatformFrame* request) override;
    bool FinishKeptBytes() override;
    bool WaitForRoom() override;
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return m_DeviceID; }
    int32_t GetSerialLow() override;
    int32_t GetSerialHigh() override;
    // IDiagPlatformStackCallback: the codec.
    void SendBytes(const uint8_t* bytes, uint16_t count) override;
    void OnStackRecv0x2B(DiagPlatformFrame* frame) override;
    void OnStackRespData0x2B(DiagPlatformFrame* frame) override;
    void OnStackRecv0x2X(DiagPlatformFrame* frame) override;
    void OnStackRespData0x2X(DiagPlatformFrame* frame) override;
    void ReplaceAll(const char* source, char* destination, std::size_t destinationSize, const char* pattern,
                    const char* replacement) override;
    int32_t HexTextToBytes(const char* text, uint8_t* output, std::size_t outputSize) override;
    void LogHex(const uint8_t* bytes, int32_t count) override;

private:
    char m_Name[kNameSize] = {};
    int32_t m_DeviceID = -1;
    int32_t m_ConnectionType;
    // Destroyed in the reverse order: transport first (its receive thread
    // feeds the codec and the protocol layer), then the protocol layer
    // (joins the queue threads, which send through the codec), then the
    // codec.
    std::unique_ptr<DiagPlatformStack> m_Stack;
    std::unique_ptr<TransformProtocol> m_Protocol;
    std::unique_ptr<NioBase> m_Transport;
    // The queue engine's send thread writes through the transport until the
    // protocol layer is gone; the destructor takes this exclusively to
    // remove the transport from under it.
    std::shared_mutex m_TransportLock;
    // The transport refused (part of) the bytes of the last request sent.
    std::atomic<bool> m_SendFailed{false};
    // Set while a request is sent at once (SendRequestAtOnce): the codec's
    // bytes go to the transport's WriteAtOnce, whose answer is kept in
    // m_SentAtOnce. Requests are sent one at a time (the queue engine's send
    // gate).
    std::atomic<bool> m_AtOnce{false};
    std::atomic<SentAtOnce> m_SentAtOnce{SentAtOnce::kWritten};
};

// "%02x " per byte: three characters per byte, with a trailing blank.
std::string BytesToHexText(const uint8_t* bytes, std::size_t count);

// Makes the transport of a connection type for `owner`; null for a type
// without transport. The transport factory belongs to the library's top
// layer, which knows every transport (Vantrel/DeviceTransports.cpp).
std::unique_ptr<NioBase> CreateTransport(int32_t connectionType, INioCallback* owner);

}  // namespace pelloran32
