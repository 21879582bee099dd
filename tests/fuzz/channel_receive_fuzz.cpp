// libFuzzer target of the 05.00 library's received messages, per channel
// class: CAN, ISO 15765 (logical), J1939 (logical), TP 2.0 (logical), ISO 9141,
// J1850 PWM and J1708. Arbitrary box payloads (half of them shaped as message
// frames 80 09 08 with a flag word, a length field and data) go through the
// channel's receive path (PushRecvFrame); a J1939 channel may claim an
// address meanwhile, the box answering its requests at once and the fuzzer
// choosing what else arrives while the claim watches for a refusal; then
// ReadMsgs takes them into message arrays of arbitrary DataBufferSizes.
//
// Oracle: a plain model of the receive rules (echo filter, TP 2.0 connection
// frames, the common frame parser, the message conversion with its special
// flag bits, the class's RxStatus bits and receive checks, the read loop's
// statuses, the claim's refusal watch and its indication). Every field of
// every message slot, the bytes of every buffer and the read status must be
// the model's. Each buffer lies in a heap block of exactly its size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "j2534/j2534_v0500.h"
#include "passthru0500/base/StartupSettings.h"
#include "passthru0500/channels/CanProtocolChannel.h"
#include "passthru0500/channels/ISO15765ProtocolChannel.h"
#include "passthru0500/channels/J1850Channels.h"
#include "passthru0500/channels/J1939ProtocolChannel.h"
#include "passthru0500/channels/KLineChannels.h"
#include "passthru0500/channels/SerialBusChannels.h"
#include "passthru0500/channels/TP20Channels.h"
#include "tests/fuzz/box_frame_model.h"
#include "tests/fuzz/fuzz_home.h"

namespace {

using pelloran50::BaseProtocolChannel;
using pelloran50::ByteBuffer;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "channel receive invariant broken: %s\n", what);
    std::abort();
}

enum class Kind { Can, Iso15765, J1939, Tp20, Iso9141, Pwm, J1708, Count };

struct ClassInfo {
    uint32_t protocolId;
    uint32_t boxCode;
};
const ClassInfo kClasses[] = {
    {CAN, 4},     {ISO15765_LOGICAL, 4}, {J1939_LOGICAL, 14}, {TP2_0_LOGICAL, 17},
    {ISO9141, 5}, {J1850PWM, 1},         {J1708_PS, 25},
};

uint8_t At(const Bytes& b, size_t i) {
    return i < b.size() ? b[i] : 0;
}
uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(At(b, at)) << 24 | uint32_t(At(b, at + 1)) << 16 | uint32_t(At(b, at + 2)) << 8 |
           At(b, at + 3);
}
Bytes ToBytes(const ByteBuffer& b) {
    return Bytes(b.Data(), b.Data() + b.Size());
}

// ---- The model ----

struct Item {
    uint32_t handle;
    Bytes frame;
    bool complete;
    uint32_t local;
};

struct Slot {
    unsigned long ProtocolID = 0, MsgHandle = 0, RxStatus = 0, TxFlags = 0, Timestamp = 0, DataLength = 0,
                  ExtraDataIndex = 0;
    Bytes buffer;  // the whole DataBuffer
    bool operator==(const Slot&) const = default;
};

struct Model {
    Kind kind;
    uint32_t protocolId, boxCode;
    std::deque<Item> queue;
    uint32_t lastTxFlags = 0;
    bool tpActive = false;
    Bytes tpData;

    static bool CanGroup(uint32_t code) { return code == 4 || code == 14 || code == 17 || code == 43; }

    void TpConnectionFrame(Bytes& frame) {
        const uint8_t f = At(frame, 16);
        if ((f & 0xF0) == 0x70)
            return;
        if ((f & 0x50) == 0x50) {
            if (frame.size() < 30)
                return;
            const size_t a = frame[24], b = frame[29];
            if (25 + a > 29 || 30 + b > frame.size())
                return;
            tpData.assign(frame.begin() + 30, frame.begin() + 30 + static_cast<std::ptrdiff_t>(b));
            Bytes rewritten(frame.begin(), frame.begin() + 17);
            rewritten.push_back(static_cast<uint8_t>((a + b) >> 8));
            rewritten.push_back(static_cast<uint8_t>(a + b));
            rewritten.insert(rewritten.end(), frame.begin() + 25,
                             frame.begin() + 25 + static_cast<std::ptrdiff_t>(a));
            rewritten.insert(rewritten.end(), tpData.begin(), tpData.end());
            frame = rewritten;
            tpActive = true;
        } else if ((f & 0x40) != 0 || (f & 0x30) == 0x30) {
            tpActive = false;
        }
    }

    void Push(Bytes frame, uint32_t handle, uint32_t local = 0) {
        const bool message = At(frame, 2) == 8;
        bool complete = false;
        if (message && frame.size() > 13) {
            complete = true;
            if ((frame[13] & 0x08) != 0 && (!CanGroup(At(frame, 4)) || handle == 0))
                return;
        }
        if (frame.empty())
            return;
        if (protocolId == TP2_0_LOGICAL && message)
            TpConnectionFrame(frame);
        queue.push_back({handle, std::move(frame), complete, local});
    }

    // The first item that answers a request of these three bytes, taken out
    // alone: a frame equal to it in every byte is a message of its own.
    bool Take(uint8_t a, uint8_t b, uint8_t c, Item& taken) {
        const auto found = std::find_if(queue.begin(), queue.end(), [&](const Item& i) {
            return i.frame.size() >= 3 && i.frame[0] == uint8_t(a + 0x40) && i.frame[1] == b &&
                   i.frame[2] == c;
        });
        if (found == queue.end())
            return false;
        taken = *found;
        queue.erase(found);
        return true;
    }

    uint32_t ClassRxStatus(uint32_t f) const {
        uint32_t s = 0;
        switch (kind) {
            case Kind::Can:
            case Kind::J1939:
                s = (f >> 16 & 1) ? 0x100 : 0;
                break;
            case Kind::Iso15765:
                s = fuzzmodel::MovedBits(f,
                                         {{31, 7}, {20, 4}, {8, 16}, {16, 8}, {14, 19}, {13, 20}, {15, 21}});
                break;
            case Kind::Tp20:
                if (f & (1u << 16))
                    s |= 0x100;
                if ((f & 0xF0) != 0x70) {
                    if (f & 0x40)
                        s |= (f & 0x10) ? 0x10000 : 0x20000;
                    else if ((f & 0x30) == 0x30)
                        s |= 0x20000;
                }
                break;
            default:
                break;
        }
        return s;
    }

    static uint8_t Sum(const Bytes& b, size_t n) {
        uint8_t s = 0;
        for (size_t i = 0; i < n; ++i)
            s = static_cast<uint8_t>(s + b[i]);
        return s;
    }

    // The class's receive check: false drops the message.
    bool Keep(Slot& m, uint32_t f, bool hasBuffer) const {
        const size_t held = std::min<size_t>(m.DataLength, m.buffer.size());
        switch (kind) {
            case Kind::Iso9141:
                if (f != 0 || m.DataLength == 0)
                    return true;
                if (!hasBuffer || Sum(m.buffer, held - 1) != m.buffer[held - 1])
                    return false;
                break;
            case Kind::Pwm:
                if (m.DataLength == 0)
                    return true;
                break;
            case Kind::J1708:
                if (m.RxStatus == 0x04) {  // a break: no data
                    m.DataLength = m.ExtraDataIndex = 0;
                    return true;
                }
                if (f != 0 || m.DataLength == 0)
                    return true;
                if (!hasBuffer || held == 0 || uint8_t(0x100 - Sum(m.buffer, held - 1)) != m.buffer[held - 1])
                    return false;
                break;
            default:
                return true;
        }
        m.DataLength -= 1;  // the checksum or CRC byte stays, uncounted
        m.ExtraDataIndex = m.DataLength;
        return true;
    }

    // ReadMsgs over `slots` (their buffers as the caller left them).
    int32_t Read(std::vector<Slot>& slots, const std::vector<bool>& hasBuffer, unsigned long& count) {
        const size_t wanted = count;
        size_t read = 0;
        int32_t status = 0;
        while (read < wanted) {
            Slot& m = slots[read];
            m.RxStatus = m.DataLength = m.ExtraDataIndex = m.Timestamp = 0;
            Item item;
            if (!Take(0x40, 0x09, 0x08, item))
                break;
            m.ProtocolID = protocolId;
            const Bytes& frame = item.frame;
            if (frame.size() < 17)
                break;
            const uint32_t t = Be32(frame, 9), f = Be32(frame, 13);
            const uint32_t length = frame.size() >= 19 ? uint32_t(frame[17]) << 8 | frame[18] : 0;
            Bytes data;
            if (length != 0 && frame.size() > 19)
                data.assign(frame.begin() + 19, frame.end());
            m.MsgHandle = item.handle;
            // The conversion.
            uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(data.size()));
            m.Timestamp = (t <= 42949672u ? t : t % 42949672u) * 100u;
            m.TxFlags = lastTxFlags;
            const uint32_t capacity = hasBuffer[read] ? static_cast<uint32_t>(m.buffer.size()) : 0;
            uint32_t rx = 0;
            const bool tx = f & 0x08000000u, brk = f & 0x04000000u, som = f & 0x02000000u;
            if (tx || brk || som || (protocolId == TP2_0_LOGICAL && (f & 0x60) != 0)) {
                if (boxCode == 5 || boxCode == 6 || (boxCode == 16 && som))
                    n = 0;
                else if ((boxCode == 4 || boxCode == 17) && som && n > 7)
                    n -= 4;
                rx = ClassRxStatus(f);
                if (tx && protocolId == TP2_0_LOGICAL && (f & 0xF0) == 0x70)
                    rx |= 0x200;
                else if (tx)
                    rx |= 0x08;
                else if (brk)
                    rx |= 0x04;
                else if (som)
                    rx |= 0x02;
                m.ExtraDataIndex = 0;
                if (tx)
                    n = 0;
                else
                    m.MsgHandle = 0;
            } else {
                m.ExtraDataIndex = std::min(capacity, n);
                rx = ClassRxStatus(f);
            }
            m.RxStatus = rx;
            if (protocolId == J1939_LOGICAL && n != 0 && (rx & 0x04) != 0) {
                n = 5;
                if (data.size() > 2)
                    data[2] = At(data, 4);
            }
            const bool cut = n > capacity;
            n = std::min(n, capacity);
            for (uint32_t i = 0; i < n; ++i)
                m.buffer[i] = At(data, i);
            m.DataLength = n;
            m.RxStatus |= item.local;
            if (cut) {
                ++read;
                status = ERR_BUFFER_TOO_SMALL;
                break;
            }
            if (!Keep(m, f, hasBuffer[read])) {
                m.RxStatus = m.DataLength = m.ExtraDataIndex = m.Timestamp = 0;
                continue;
            }
            ++read;
            const size_t waiting =
                std::count_if(queue.begin(), queue.end(), [](const Item& i) { return i.complete; });
            if (data.size() > 4128 || waiting > 1024) {
                m.RxStatus |= 0x40;
                status = ERR_BUFFER_OVERFLOW;
                break;
            }
        }
        count = read;
        return read == 0 ? ERR_BUFFER_EMPTY : status;
    }

    // The address claim, the box answering each request at once with a
    // reply of status 0 that carries the request's sequence byte: that reply
    // alone answers it, whatever else is queued. `during` arrives while the
    // claim message leaves; the refusal watch then looks once, as the box
    // stops answering. Each failed step queues a lost indication at once;
    // a claim that nothing refused queues a claimed indication.
    void Claim(uint8_t address, const std::vector<std::pair<Bytes, uint32_t>>& during, uint32_t channelId,
               uint32_t logicalId) {
        bool lost = false;
        const auto indicate = [&](uint32_t outcome) {
            Push({0x80, 0x09,
                  0x08, static_cast<uint8_t>(channelId),
                  0x0E, static_cast<uint8_t>(logicalId),
                  0,    0,
                  0,    0,
                  0x25, 0xA0,
                  0x67, 0x00,
                  0x01, 0x00,
                  0x00, 0x00,
                  0x01, address},
                 0, outcome);
        };
        const auto failed = [&] {
            indicate(J1939_ADDRESS_LOST);
            lost = true;
        };
        const auto exchange = [&](uint8_t sub, Item& reply) {
            reply = Item{0, {0x80, 0x09, sub, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0};
            return true;
        };
        Item reply;
        // The configuration reply's status is at 5, the filter install's at 7
        // (after the filter id); a status that did not come counts as 0.
        if (!exchange(0x06, reply) || (reply.frame.size() >= 9 && Be32(reply.frame, 5) != 0))
            failed();
        if (!exchange(0x03, reply) || reply.frame.size() < 7 ||
            (reply.frame.size() >= 11 && Be32(reply.frame, 7) != 0))
            failed();
        lastTxFlags = CAN_29BIT_ID;
        for (const auto& [frame, handle] : during)
            Push(frame, handle);
        const auto refusal = std::find_if(queue.begin(), queue.end(), [](const Item& i) {
            if (!i.complete || i.frame.size() < 17 || (Be32(i.frame, 13) & 0x08000000u) != 0)
                return false;
            const uint32_t length = i.frame.size() >= 19 ? uint32_t(i.frame[17]) << 8 | i.frame[18] : 0;
            return length != 0 && i.frame.size() >= 23 && i.frame[20] == 0xEE && i.frame[21] == 0xFF &&
                   i.frame[22] == 0xFE;
        });
        if (refusal != queue.end()) {
            queue.erase(refusal);
            failed();
        } else if (!lost) {
            indicate(J1939_ADDRESS_CLAIMED);
        }
    }
};

// ---- The channel's side ----

// The box: answers every request of the channel at once, while it runs, with
// command + 0x40, the same sub-command byte and zeros; when the claim message
// leaves it delivers the planned frames and stops answering.
class Box : public pelloran50::INioCallback {
public:
    BaseProtocolChannel* channel = nullptr;
    std::vector<std::pair<Bytes, uint32_t>> duringClaim;

    void QueueSendFrame(pelloran50::SendFrameItem item) override {
        const Bytes frame = ToBytes(item.Frame);
        if (frame.size() < 10 || channel == nullptr || !IsRunning())
            return;
        const Bytes payload(frame.begin() + 7, frame.end() - 1);
        if (payload[0] == 0x40 && payload[1] == 0x09 && payload[2] == 0x08) {
            for (const auto& [bytes, handle] : duringClaim)
                channel->PushRecvFrame(ByteBuffer(bytes.data(), static_cast<int32_t>(bytes.size())), handle);
            SetRunning(false);
            return;
        }
        const uint8_t reply[16] = {static_cast<uint8_t>(payload[0] + 0x40), payload[1], payload[2]};
        channel->PushRecvFrame(ByteBuffer(reply, sizeof reply), 0, frame[6]);
    }
};

std::unique_ptr<BaseProtocolChannel> MakeChannel(Kind kind, Box* box) {
    switch (kind) {
        case Kind::Can:
            return std::make_unique<pelloran50::CanProtocolChannel>(box);
        case Kind::Iso15765:
            return std::make_unique<pelloran50::ISO15765ProtocolChannel>(box);
        case Kind::J1939:
            return std::make_unique<pelloran50::J1939ProtocolChannel>(box);
        case Kind::Tp20:
            return std::make_unique<pelloran50::TP20ProtocolChannel>(box);
        case Kind::Iso9141:
            return std::make_unique<pelloran50::ISO9141ProtocolChannel>(box);
        case Kind::Pwm:
            return std::make_unique<pelloran50::PwmProtocolChannel>(box);
        default:
            return std::make_unique<pelloran50::J1708ProtocolChannel>(box);
    }
}

// A received payload: raw bytes, or a message frame built from fields.
Bytes NextFrame(FuzzedDataProvider& in, const ClassInfo& info) {
    if (in.ConsumeBool())
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
    Bytes frame = {0x80, 0x09, 0x08, 0x01, static_cast<uint8_t>(info.boxCode), 0, 0, 0, 0};
    const uint32_t stamp = in.ConsumeIntegral<uint32_t>();
    uint32_t flags = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool())
        flags &= 0x0E0101F0u;  // the bits the rules look at most
    const Bytes data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
    const uint16_t length =
        in.ConsumeBool() ? static_cast<uint16_t>(data.size()) : in.ConsumeIntegral<uint16_t>();
    for (uint32_t v : {stamp, flags})
        for (int s = 24; s >= 0; s -= 8)
            frame.push_back(static_cast<uint8_t>(v >> s));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Slot SlotOf(const PASSTHRU_MSG& m, size_t size) {
    Slot s{m.ProtocolID, m.MsgHandle, m.RxStatus, m.TxFlags, m.Timestamp, m.DataLength, m.ExtraDataIndex, {}};
    if (m.DataBuffer != nullptr)
        s.buffer.assign(m.DataBuffer, m.DataBuffer + size);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settings of a serial box and no USB box: reads with time-out 0 look
    // once, without a transport's compensation.
    fuzzsupport::UsePrivateHome("[Settings]\nTransferType=0\nPrintf=0\nLogFile=0\n");
    pelloran50::LoadStartupSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Kind kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Kind::Count) - 1));
    const ClassInfo info = kClasses[static_cast<int>(kind)];

    // One channel of each class for the process: building one costs more
    // than a whole input. Its receive queue is emptied for each input; what
    // else it keeps (a TP 2.0 connection, the last TxFlags) is where the
    // model starts.
    static Box boxes[static_cast<int>(Kind::Count)];
    static std::unique_ptr<BaseProtocolChannel> channels[static_cast<int>(Kind::Count)];
    Box& box = boxes[static_cast<int>(kind)];
    std::unique_ptr<BaseProtocolChannel>& channel = channels[static_cast<int>(kind)];
    if (!channel) {
        channel = MakeChannel(kind, &box);
        box.channel = channel.get();
        channel->SetProtocolId(info.protocolId);
        channel->GetBoxProtocolCode(info.protocolId);
        channel->SetChannelId(7);
        channel->SetBoxChannel(1);
        channel->SetLogicalId(2);
        if (auto* logical = dynamic_cast<pelloran50::BaseLogcalProtocolChannel*>(channel.get()))
            logical->SetParentConnected(true);
        if (channel->BoxProtocolCode() != info.boxCode)
            Fail("box protocol code of the class");
    }
    box.SetRunning(true);
    box.duringClaim.clear();
    channel->ClearRxBuffer();

    Model model{kind, info.protocolId, info.boxCode, {}, channel->LastTxFlags(), false, {}};
    if (kind == Kind::Tp20) {
        auto* tp = static_cast<pelloran50::TP20ProtocolChannel*>(channel.get());
        model.tpActive = tp->IsConnectionActive();
        model.tpData = ToBytes(tp->ConnectionData());
    }
    const auto handleOf = [&] { return in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 0u; };
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 6); n > 0; --n) {
        Bytes frame = NextFrame(in, info);
        const uint32_t handle = handleOf();
        channel->PushRecvFrame(ByteBuffer(frame.data(), static_cast<int32_t>(frame.size())), handle);
        model.Push(frame, handle);
    }

    if (kind == Kind::J1939 && in.ConsumeBool()) {
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
            Bytes frame = NextFrame(in, info);
            box.duringClaim.emplace_back(std::move(frame), handleOf());
        }
        uint8_t bytes[9];
        for (uint8_t& b : bytes)
            b = in.ConsumeIntegral<uint8_t>();
        bytes[0] = std::min<uint8_t>(bytes[0], 253);
        SBYTE_ARRAY array{sizeof bytes, bytes};
        auto* j1939 = static_cast<pelloran50::J1939ProtocolChannel*>(channel.get());
        if (j1939->ProtectJ1939Addr(&array) != STATUS_NOERROR)
            Fail("the address claim failed");
        box.SetRunning(true);
        model.Claim(bytes[0], box.duringClaim, 7, 2);
    }

    if (kind == Kind::Tp20) {
        auto* tp = static_cast<pelloran50::TP20ProtocolChannel*>(channel.get());
        if (tp->IsConnectionActive() != model.tpActive || ToBytes(tp->ConnectionData()) != model.tpData)
            Fail("TP 2.0 connection state differs from its frames");
    }

    for (int reads = 0; reads < 2 && in.remaining_bytes() > 0; ++reads) {
        const size_t count = in.ConsumeIntegralInRange<size_t>(1, 3);
        std::vector<std::unique_ptr<uint8_t[]>> buffers(count);
        std::vector<PASSTHRU_MSG> msgs(count);
        std::vector<Slot> expected(count);
        std::vector<bool> hasBuffer(count);
        for (size_t i = 0; i < count; ++i) {
            const size_t bytes = in.ConsumeIntegralInRange<size_t>(0, 48);
            hasBuffer[i] = bytes != 0 || in.ConsumeBool();
            msgs[i] = PASSTHRU_MSG{};
            msgs[i].MsgHandle = 0xDEAD;
            msgs[i].DataBufferSize = bytes;
            if (hasBuffer[i]) {
                buffers[i].reset(new uint8_t[bytes]);
                std::memset(buffers[i].get(), 0xA5, bytes);
                msgs[i].DataBuffer = buffers[i].get();
            }
            expected[i] = SlotOf(msgs[i], bytes);
        }
        unsigned long got = count, modelled = count;
        const int32_t status = channel->ReadMsgs(7, msgs.data(), &got, 0);
        const int32_t modelStatus = model.Read(expected, hasBuffer, modelled);
        if (status != modelStatus)
            Fail("read status");
        if (got != modelled)
            Fail("number of messages read");
        for (size_t i = 0; i < count; ++i) {
            if (!(SlotOf(msgs[i], msgs[i].DataBufferSize) == expected[i]))
                Fail("a message differs from its frame");
        }
    }
    return 0;
}
