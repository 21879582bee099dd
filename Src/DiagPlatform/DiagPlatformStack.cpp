#include "Src/DiagPlatform/DiagPlatformStack.h"

#include <cstring>

#include "Src/Library/LogPrint.h"

namespace pelloran32 {

namespace {

// Frame offsets.
constexpr int kLengthHigh = 4;
constexpr int kLengthLow = 5;
constexpr int kSequence = 6;
constexpr int kCommand = 7;
constexpr int kSubCommand = 8;
constexpr int kDataStart = 9;
constexpr int kHeaderBytes = 6;         // sync, sync, target, source, L
constexpr uint32_t kFrameOverhead = 7;  // frame length = L + 7
constexpr uint32_t kCommandBytes = 3;   // sequence, command, sub-command: L = data length + 3

uint8_t XorOf(const uint8_t* bytes, std::size_t n) {
    // Eight bytes at a time: a 4 KiB frame is checked on every receive.
    uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + sizeof wide <= n; i += sizeof wide) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        wide ^= word;
    }
    uint8_t x = 0;
    for (int shift = 0; shift < 64; shift += 8)
        x ^= static_cast<uint8_t>(wide >> shift);
    for (; i < n; ++i)
        x ^= bytes[i];
    return x;
}

}  // namespace

DiagPlatformStack::DiagPlatformStack() : DiagPlatformStack(nullptr) {}

DiagPlatformStack::DiagPlatformStack(IDiagPlatformStackCallback* callback)
    : m_Callback(callback),
      m_TxBuffer(RingBufferCreate(kFrameRingSize, 1)),
      m_RxBuffer(RingBufferCreate(kFrameRingSize, 1)) {}

DiagPlatformStack::~DiagPlatformStack() {
    LOG_PRINT("-- ~DiagPlatformStack() --");
    m_Callback = nullptr;
    RingBufferFree(m_TxBuffer);
    m_TxBuffer = nullptr;
    RingBufferFree(m_RxBuffer);
    m_RxBuffer = nullptr;
    LOG_PRINT("-- ~DiagPlatformStack() finish--");
}

void DiagPlatformStack::Reset() {
    RingBufferClear(m_RxBuffer);
}

uint8_t DiagPlatformStack::TargetAddress(uint8_t cmd) {
    return cmd == kCmdSystemSide ? kTargetSystemSide : kTargetMainUnit;
}

uint8_t DiagPlatformStack::CheckSum(const uint8_t* bytes, uint16_t n) {
    if (bytes == nullptr)
        return 0;
    return XorOf(bytes, n);
}

void DiagPlatformStack::Send(DiagPlatformFrame* request) {
    DiagPlatformFrame header;
    if (request != nullptr && RequestHeader(*request, header))
        SendFrame(&header);
}

bool DiagPlatformStack::RequestHeader(const DiagPlatformFrame& request, DiagPlatformFrame& header) {
    // A data length whose L would wrap past 16 bits would frame a different,
    // shorter request.
    if (request.Length > UINT16_MAX - kCommandBytes)
        return false;
    header.Sync1 = kFrameSync1;
    header.Sync2 = kFrameSync2;
    header.Target = TargetAddress(request.Cmd);
    header.Source = kSourcePc;
    header.Length = static_cast<uint16_t>(request.Length + kCommandBytes);
    header.Counter = request.Counter;
    header.Cmd = request.Cmd;
    header.SubCmd = request.SubCmd;
    header.Data = request.Data;
    return true;
}

void DiagPlatformStack::SendFrame(DiagPlatformFrame* header) {
    if (m_TxBuffer == nullptr || header == nullptr)
        return;
    RingBufferClear(m_TxBuffer);
    if (!EncodeFrame(m_TxBuffer, header))
        return;
    if (m_Callback != nullptr) {
        m_Callback->SendBytes(RingBufferAt(m_TxBuffer, 0),
                              static_cast<uint16_t>(RingBufferCount(m_TxBuffer)));
    }
}

bool DiagPlatformStack::EncodeFrame(RingBuffer* ring, DiagPlatformFrame* header) {
    if (ring == nullptr || ring->Ring == nullptr || header == nullptr)
        return false;
    const uint32_t l = header->Length;
    const uint32_t dataLength = l > kCommandBytes ? l - kCommandBytes : 0;
    if (dataLength > 0 && header->Data == nullptr)
        return false;

    // Offsets below are relative to where this frame starts in the ring.
    const int32_t start = RingBufferCount(ring);
    RingBufferSetExpected(ring, l + kFrameOverhead);
    const uint8_t head[] = {kFrameSync1,
                            kFrameSync2,
                            header->Target,
                            header->Source,
                            static_cast<uint8_t>(l >> 8),
                            static_cast<uint8_t>(l & 0xFF),
                            header->Counter};
    if (!RingBufferPushBytes(ring, head, sizeof head))
        return false;
    if (l >= kCommandBytes) {
        const uint8_t command[] = {header->Cmd, header->SubCmd};
        if (!RingBufferPushBytes(ring, command, sizeof command))
            return false;
        if (!RingBufferPushBytes(ring, header->Data, dataLength))
            return false;
    }

    // With nothing ever removed from the head, the frame lies contiguous.
    uint8_t* frame = RingBufferAt(ring, start);
    const std::size_t written = static_cast<std::size_t>(RingBufferCount(ring) - start);

    header->CheckSum = XorOf(frame + 2, written - 2);
    return RingBufferPush(ring, &header->CheckSum);
}

void DiagPlatformStack::Receive(const uint8_t* bytes, int count) {
    if (bytes == nullptr || count <= 0 || m_RxBuffer == nullptr || m_RxBuffer->Ring == nullptr)
        return;
    RingBuffer* rx = m_RxBuffer;
    const uint32_t capacity = rx->Ring->Capacity;
    int i = 0;
    while (i < count) {
        // Inside a frame whose header is in, every byte up to the frame's
        // end (or up to a full ring) is only appended: take them at once.
        const uint32_t held = static_cast<uint32_t>(RingBufferCount(rx));
        if (held >= static_cast<uint32_t>(kHeaderBytes) && held < capacity && held < rx->ExpectedLength &&
            RingBufferByteAt(rx, 0) == kFrameSync1 && RingBufferByteAt(rx, 1) == kFrameSync2) {
            uint32_t take = rx->ExpectedLength - held;
            if (take > capacity - held)
                take = capacity - held;
            if (take > static_cast<uint32_t>(count - i))
                take = static_cast<uint32_t>(count - i);
            RingBufferPushBytes(rx, bytes + i, take);
            i += static_cast<int>(take);
            if (held + take == rx->ExpectedLength) {
                DispatchFrame();
                RingBufferClear(rx);
            }
            continue;
        }
        // Between frames a byte other than 0x55 cannot start one: it is
        // dropped with its log line, as pushing and clearing it would do.
        if (held == 0 && bytes[i] != kFrameSync1) {
            LOG_PRINT("Reset FrameBuffer!!!");
            ++i;
            continue;
        }
        ReceiveByte(bytes[i++]);
    }
}

void DiagPlatformStack::ReceiveByte(uint8_t byte) {
    RingBuffer* rx = m_RxBuffer;
    if (RingBufferPush(rx, &byte) && RingBufferByteAt(rx, 0) == kFrameSync1 &&
        RingBufferByteAt(rx, 1) == kFrameSync2) {
        const int32_t held = RingBufferCount(rx);
        if (held == kHeaderBytes) {
            const uint32_t l = (static_cast<uint32_t>(RingBufferByteAt(rx, kLengthHigh)) << 8) |
                               static_cast<uint32_t>(RingBufferByteAt(rx, kLengthLow));
            RingBufferSetExpected(rx, l + kFrameOverhead);
        } else if (static_cast<uint32_t>(held) == rx->ExpectedLength) {
            DispatchFrame();
            RingBufferClear(rx);
        }
        return;
    }
    // The ring is full (a frame longer than the ring) or does not begin
    // with the sync bytes: start over, keeping a 0x55 as a possible start.
    if (RingBufferCount(rx) > 1 || byte != kFrameSync1)
        LOG_PRINT("Reset FrameBuffer!!!");
    RingBufferClear(rx);
    if (byte == kFrameSync1)
        RingBufferPush(rx, &byte);
}

void DiagPlatformStack::DispatchFrame() {
    const int32_t n = RingBufferCount(m_RxBuffer);
    uint8_t* frame = RingBufferAt(m_RxBuffer, 0);
    if (frame == nullptr || n < static_cast<int32_t>(kFrameOverhead))
        return;

    const uint8_t received = frame[n - 1];
    const uint8_t computed = XorOf(frame + 2, static_cast<std::size_t>(n - 3));
    if (received != computed) {
        LOG_PRINT("checkSum: %02x, %02x", received, computed);
        return;
    }

    const uint32_t l = (static_cast<uint32_t>(frame[kLengthHigh]) << 8) | frame[kLengthLow];
    if (n <= kHeaderBytes || l < kCommandBytes) {
        LOG_PRINT("Decode failed!!!");
        return;
    }
    DiagPlatformFrame decoded;
    decoded.Sync1 = frame[0];
    decoded.Sync2 = frame[1];
    decoded.Target = frame[2];
    decoded.Source = frame[3];
    decoded.Length = static_cast<uint16_t>(l - kCommandBytes);
    decoded.Counter = frame[kSequence];
    decoded.Cmd = frame[kCommand];
    decoded.SubCmd = frame[kSubCommand];
    decoded.Data = decoded.Length != 0 ? frame + kDataStart : nullptr;
    decoded.CheckSum = frame[kDataStart + decoded.Length];

    // Routing only: the frame keeps its own command byte, so a reply still
    // matches its request. 0x65 replies travel with the 0x61 ones; an 0x80
    // carrying 08 first is an indication of the box.
    uint8_t route = decoded.Cmd;
    if (route == kCmdResetReply) {
        route = kCmdBoxInfoReply;
    } else if (route == kCmdOperationReply && decoded.Length >= 1 && decoded.Data[0] == 0x08) {
        route = kCmdOperation;
    }

    if (m_Callback == nullptr)
        return;
    switch (route) {
        case kCmdBoxInfo:
            m_Callback->OnStackRecv0x2X(&decoded);
            break;
        case kCmdModule:
        case kCmdOperation:
            LOG_PRINT("-- DiagPlatformStack_Recv0x2B() -- 0x2b");
            m_Callback->OnStackRecv0x2B(&decoded);
            break;
        case kCmdBoxInfoReply:
            m_Callback->OnStackRespData0x2X(&decoded);
            break;
        case kCmdModuleReply:
        case kCmdOperationReply:
            m_Callback->OnStackRespData0x2B(&decoded);
            break;
        default:
            break;
    }
}

}  // namespace pelloran32
