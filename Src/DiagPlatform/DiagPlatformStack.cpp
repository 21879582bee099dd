#include "Src/DiagPlatform/DiagPlatformStack.h"

#include "Src/Library/LogPrint.h"

namespace pelloran32 {

namespace {

using common::kFrameHeaderBytes;
using common::kFrameOverheadBytes;
using common::kFrameRequestFields;

// The free bytes that follow, without a wrap, the last one a ring of one-byte
// elements holds: a frame is written there in place and then counted in.
uint8_t* FreeRun(RingBufferRing& ring, std::size_t& room) {
    if (ring.ElementSize != 1 || ring.Count < 0 || static_cast<uint32_t>(ring.Count) > ring.Capacity ||
        ring.Tail < 0 || static_cast<uint32_t>(ring.Tail) >= ring.Capacity) {
        room = 0;
        return nullptr;
    }
    const uint32_t free = ring.Capacity - static_cast<uint32_t>(ring.Count);
    const uint32_t toEnd = ring.Capacity - static_cast<uint32_t>(ring.Tail);
    room = free < toEnd ? free : toEnd;
    return ring.Storage + ring.Tail;
}

void CountIn(RingBufferRing& ring, std::size_t n) {
    const uint32_t tail = static_cast<uint32_t>(ring.Tail) + static_cast<uint32_t>(n);
    ring.Tail = static_cast<int32_t>(tail == ring.Capacity ? 0 : tail);
    ring.Count += static_cast<int32_t>(n);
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
    return common::FrameXor(bytes, n);
}

void DiagPlatformStack::Send(DiagPlatformFrame* request) {
    DiagPlatformFrame header;
    if (request != nullptr && RequestHeader(*request, header))
        SendFrame(&header);
}

bool DiagPlatformStack::RequestHeader(const DiagPlatformFrame& request, DiagPlatformFrame& header) {
    // A data length whose L would wrap past 16 bits would frame a different,
    // shorter request.
    if (request.Length > UINT16_MAX - kFrameRequestFields)
        return false;
    header.Sync1 = kFrameSync1;
    header.Sync2 = kFrameSync2;
    header.Target = TargetAddress(request.Cmd);
    header.Source = kSourcePc;
    header.Length = static_cast<uint16_t>(request.Length + kFrameRequestFields);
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
    // L counts sequence, command and sub-command: anything less frames no
    // request.
    if (l < kFrameRequestFields)
        return false;
    const uint32_t dataLength = l - kFrameRequestFields;
    if (dataLength > 0 && header->Data == nullptr)
        return false;

    RingBufferSetExpected(ring, l + kFrameOverheadBytes);
    std::size_t room = 0;
    uint8_t* frame = FreeRun(*ring->Ring, room);
    if (frame == nullptr)
        return false;
    const common::FrameHead head{header->Target, header->Source, header->Counter};
    const std::size_t size =
        common::EncodeRequest(head, header->Cmd, header->SubCmd, header->Data, dataLength, frame, room);
    if (size == 0)
        return false;
    CountIn(*ring->Ring, size);
    header->CheckSum = frame[size - 1];
    return true;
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
        if (held >= static_cast<uint32_t>(kFrameHeaderBytes) && held < capacity &&
            held < rx->ExpectedLength && RingBufferByteAt(rx, 0) == kFrameSync1 &&
            RingBufferByteAt(rx, 1) == kFrameSync2) {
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
        if (held == static_cast<int32_t>(kFrameHeaderBytes)) {
            // Nothing is ever taken from the head: the header lies contiguous.
            const std::size_t l = common::FrameLength(RingBufferAt(rx, 0));
            RingBufferSetExpected(rx, static_cast<uint32_t>(l + kFrameOverheadBytes));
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
    if (frame == nullptr || n < static_cast<int32_t>(kFrameOverheadBytes))
        return;

    const std::size_t size = static_cast<std::size_t>(n);
    common::FrameFields fields;
    switch (common::DecodeFrame(frame, size, fields)) {
        case common::FrameCheck::kGood:
            break;
        case common::FrameCheck::kBadXor:
            LOG_PRINT("checkSum: %02x, %02x", frame[size - 1], common::FrameXor(frame + 2, size - 3));
            return;
        case common::FrameCheck::kNotAFrame:
        case common::FrameCheck::kNoCommand:
            LOG_PRINT("Decode failed!!!");
            return;
    }
    DiagPlatformFrame decoded;
    decoded.Sync1 = frame[0];
    decoded.Sync2 = frame[1];
    decoded.Target = fields.target;
    decoded.Source = fields.source;
    decoded.Length = static_cast<uint16_t>(fields.dataLength);
    decoded.Counter = fields.sequence;
    decoded.Cmd = fields.command;
    decoded.SubCmd = fields.subCommand;
    // The record's data is writable, as the ring it points into.
    decoded.Data = fields.dataLength != 0 ? frame + common::kFrameDataAt : nullptr;
    decoded.CheckSum = fields.checksum;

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
