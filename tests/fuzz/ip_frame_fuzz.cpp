// libFuzzer target of the 05.00 library's IP traffic: arbitrary 7E frames go
// through the route decision and, as payloads, through the IP data parser;
// whatever parses is written to a TCP stream buffer, and arbitrary reads
// take it out again. Oracles: plain models of the route table and of the
// data layout (a length field never reads past the payload), and a byte
// queue that the stream buffer must match byte for byte, with its overflow.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "passthru0500/channels/IpFrames.h"
#include "passthru0500/channels/StreamDataBuffer.h"

namespace {

using pelloran50::ByteBuffer;
using pelloran50::IpFrameRoute;
using pelloran50::IpFrameTarget;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ip frame invariant broken: %s\n", what);
    std::abort();
}

uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

IpFrameRoute ModelRoute(const Bytes& f) {
    if (f.size() < 9 || f[7] != 0x7E)
        return {};
    const uint8_t sub = f[8];
    if (sub == 0x50 || sub == 0x51 || sub == 0x56 || sub == 0x57 || sub == 0x58)
        return {IpFrameTarget::Ipv4};
    if ((sub >= 0x52 && sub <= 0x55) || sub == 0x5D)
        return {IpFrameTarget::Ethernet};
    if (sub == 0x59 || sub == 0x5C)
        return f.size() >= 13 ? IpFrameRoute{IpFrameTarget::Socket, Be32(f, 9)} : IpFrameRoute{};
    const uint8_t kind = f.size() > 9 ? f[9] : 0;
    if (sub == 0x5A) {
        if (kind == 0x11)
            return {IpFrameTarget::Ethernet};
        if (kind == 0x12)
            return {IpFrameTarget::Ipv4};
        if (kind == 0x13 && f.size() >= 14)
            return {IpFrameTarget::Socket, Be32(f, 10)};
        return {};
    }
    if (sub == 0x5F) {
        if (kind == 1 && f.size() >= 11)
            return {IpFrameTarget::LinkState, 0, f[10] == 1};
        if (kind == 2 && f.size() >= 28)
            return {IpFrameTarget::SocketState, Be32(f, 10), f[27] == 1};
    }
    return {};
}

// The buffer holds exactly the n bytes at `bytes`.
bool Holds(const ByteBuffer& b, const uint8_t* bytes, size_t n) {
    return b.Size() == n && (n == 0 || std::equal(bytes, bytes + n, b.Data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once for the process, so that an input costs only its own
    // decoding: the stream buffer's block is large, and every frame is built
    // in the same vector. Each input starts with both empty.
    static pelloran50::StreamDataBuffer stream;
    static Bytes frame;
    static std::deque<uint8_t> model;
    stream.Clear();
    model.clear();
    bool overflowed = false;
    // A small capacity is out of reach of a fuzz input; the model's limit is
    // the real one.
    constexpr size_t kCapacity = pelloran50::StreamDataBuffer::kCapacity;
    constexpr uint8_t kFrameHeader[] = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x00, 0x01};

    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        const bool read = in.ConsumeBool();
        if (read) {
            const uint32_t wanted = in.ConsumeIntegralInRange<uint32_t>(0, 300);
            pelloran50::ChannelRxEntry entry;
            const int32_t status = stream.Read(wanted, &entry, 0);
            const size_t n = std::min<size_t>(wanted, model.size());
            if (entry.Data.Size() != n ||
                !std::equal(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n), entry.Data.Data()))
                Fail("stream bytes differ from the model");
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
            const int32_t expectedStatus = overflowed ? 18 : (n < wanted ? 9 : 0);
            if (status != expectedStatus)
                Fail("stream read status");
            continue;
        }
        const std::string text = in.ConsumeRandomLengthString(400);
        frame.assign(std::begin(kFrameHeader), std::end(kFrameHeader));
        frame.insert(frame.end(), text.begin(), text.end());
        const ByteBuffer buffer(frame.data(), static_cast<int32_t>(frame.size()));

        if (!(pelloran50::RouteIpFrame(buffer) == ModelRoute(frame)))
            Fail("route differs from the model");

        const ByteBuffer payload = pelloran50::IpFramePayload(buffer);
        // The model's payload: from the byte after the header to the one
        // before the last, in place in `frame`.
        const uint8_t* p = frame.data() + 7;
        const size_t pSize = frame.size() > 8 ? frame.size() - 8 : 0;
        if (!Holds(payload, p, pSize))
            Fail("payload bounds");
        pelloran50::ChannelRxEntry entry;
        const int32_t parsed = pelloran50::ParseIpFrame(payload, &entry);
        const bool modelOk = pSize >= 19 && p[0] == 0x7E && p[1] == 0x5C && Be32(frame, 7 + 11) <= pSize - 19;
        if ((parsed == 0) != modelOk)
            Fail("parse verdict differs from the model");
        if (parsed != 0)
            continue;
        const uint32_t length = Be32(frame, 7 + 11);
        if (entry.Length != length || !Holds(entry.Data, p + 15, length) ||
            entry.Flags != Be32(frame, 7 + 7) || entry.Timestamp != Be32(frame, 7 + 15 + length))
            Fail("parsed fields differ from the layout");

        const int32_t written = stream.Write(entry.Data.Data(), entry.Data.Size(), entry.Timestamp);
        if (overflowed) {
            if (written != 18)
                Fail("write after an overflow must be refused");
            continue;
        }
        if (written != 0)
            Fail("write status");
        const size_t room = kCapacity - model.size();
        const size_t stored = std::min<size_t>(room, entry.Data.Size());
        overflowed = stored < entry.Data.Size();
        model.insert(model.end(), entry.Data.Data(), entry.Data.Data() + stored);
        if (stream.GetDataSize() != model.size())
            Fail("stream size differs from the model");
    }
    return 0;
}
