// libFuzzer target of the box frame decoder: arbitrary bytes, cut into
// arbitrary chunks, go through DiagPlatformStack::Receive. Every frame the
// decoder hands out must be a well-formed box frame lying in the receive ring;
// the frames and log lines must not depend on how the bytes were chunked, and
// must be those of a plain model of the decoding rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "Src/DiagPlatform/DiagPlatformStack.h"
#include "tests/fuzz/fuzz_stand_ins.h"

namespace {

using pelloran32::DiagPlatformFrame;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "frame decoder invariant broken: %s\n", what);
    std::abort();
}

struct Seen {
    int slot;
    uint8_t target, source, counter, cmd, sub, checksum;
    uint16_t length;
    std::vector<uint8_t> data;
    bool operator==(const Seen&) const = default;
};

// The slot a command is routed to, 0 for none.
int ExpectedSlot(const DiagPlatformFrame& f) {
    uint8_t route = f.Cmd;
    if (route == 0x65)
        route = 0x61;
    if (route == 0x80 && f.Length >= 1 && f.Data[0] == 0x08)
        route = 0x40;
    switch (route) {
        case 0x21:
            return 3;
        case 0x2B:
        case 0x40:
            return 1;
        case 0x61:
            return 4;
        case 0x6B:
        case 0x80:
            return 2;
        default:
            return 0;
    }
}

class CheckingCallback : public pelloran32::IDiagPlatformStackCallback {
public:
    void SendBytes(const uint8_t*, uint16_t) override { Fail("the decoder sent bytes"); }
    void OnStackRecv0x2B(DiagPlatformFrame* frame) override { Check(1, frame); }
    void OnStackRespData0x2B(DiagPlatformFrame* frame) override { Check(2, frame); }
    void OnStackRecv0x2X(DiagPlatformFrame* frame) override { Check(3, frame); }
    void OnStackRespData0x2X(DiagPlatformFrame* frame) override { Check(4, frame); }
    void ReplaceAll(const char*, char*, std::size_t, const char*, const char*) override {}
    int32_t HexTextToBytes(const char*, uint8_t*, std::size_t) override { return 0; }
    void LogHex(const uint8_t*, int32_t) override {}

    std::vector<Seen> seen;

private:
    void Check(int slot, DiagPlatformFrame* f) {
        if (f == nullptr)
            Fail("null frame");
        if (f->Sync1 != 0x55 || f->Sync2 != 0xAA)
            Fail("sync bytes");
        // Nine header bytes, the data and the XOR must fit the ring.
        if (f->Length > pelloran32::kFrameRingSize - 10)
            Fail("Length beyond the ring");
        if ((f->Length == 0) != (f->Data == nullptr))
            Fail("Data and Length disagree");
        if (slot != ExpectedSlot(*f))
            Fail("routed to the wrong slot");
        // Every decoded frame starts at the ring's first byte, so its data
        // is always at the same place; reading all of it lets the address
        // sanitizer see any byte outside the ring's storage.
        if (f->Data != nullptr) {
            if (m_DataAt == nullptr)
                m_DataAt = f->Data;
            if (f->Data != m_DataAt)
                Fail("Data outside the ring's frame position");
        }
        const uint16_t l = static_cast<uint16_t>(f->Length + 3);
        uint8_t x = f->Target ^ f->Source ^ static_cast<uint8_t>(l >> 8) ^ static_cast<uint8_t>(l & 0xFF) ^
                    f->Counter ^ f->Cmd ^ f->SubCmd;
        Seen s{slot, f->Target, f->Source, f->Counter, f->Cmd, f->SubCmd, f->CheckSum, f->Length, {}};
        if (f->Data != nullptr)
            s.data.assign(f->Data, f->Data + f->Length);
        for (uint8_t b : s.data)
            x ^= b;
        if (x != f->CheckSum)
            Fail("XOR does not cover the fields handed out");
        seen.push_back(std::move(s));
    }

    const uint8_t* m_DataAt = nullptr;
};

constexpr const char* kResetLine = "Reset FrameBuffer!!!";
constexpr const char* kChecksumLine = "checkSum: %02x, %02x";
constexpr const char* kDecodeLine = "Decode failed!!!";
constexpr const char* kRecv2BLine = "-- DiagPlatformStack_Recv0x2B() -- 0x2b";

struct Outcome {
    std::vector<Seen> frames;
    int resets = 0, checksums = 0, decodes = 0, recv2b = 0;
    bool operator==(const Outcome&) const = default;
};

// The decoding rules, written as plainly as possible over an array.
Outcome Model(const std::vector<uint8_t>& stream) {
    Outcome out;
    static uint8_t ring[pelloran32::kFrameRingSize];
    size_t held = 0;  // bytes in ring
    size_t expected = 0;
    auto dispatch = [&] {
        const size_t n = held;
        uint8_t x = 0;
        for (size_t i = 2; i + 1 < n; ++i)
            x ^= ring[i];
        if (x != ring[n - 1]) {
            ++out.checksums;
            return;
        }
        const size_t l = size_t(ring[4]) << 8 | ring[5];
        if (l < 3) {
            ++out.decodes;
            return;
        }
        Seen s{0, ring[2], ring[3], ring[6], ring[7], ring[8], ring[n - 1], uint16_t(l - 3), {}};
        s.data.assign(ring + 9, ring + 9 + (l - 3));
        DiagPlatformFrame f;
        f.Cmd = s.cmd;
        f.Length = s.length;
        f.Data = s.data.data();
        s.slot = ExpectedSlot(f);
        if (s.slot == 1)
            ++out.recv2b;
        if (s.slot != 0)
            out.frames.push_back(std::move(s));
    };
    for (uint8_t b : stream) {
        const bool pushed = held < pelloran32::kFrameRingSize;
        if (pushed)
            ring[held++] = b;
        if (pushed && held >= 2 && ring[0] == 0x55 && ring[1] == 0xAA) {
            if (held == 6) {
                expected = (size_t(ring[4]) << 8 | ring[5]) + 7;
            } else if (held == expected) {
                dispatch();
                held = 0;
                expected = 0;
            }
            continue;
        }
        if (held > 1 || b != 0x55)
            ++out.resets;
        held = 0;
        expected = 0;
        if (b == 0x55)
            ring[held++] = b;
    }
    return out;
}

Outcome Collect(CheckingCallback& callback) {
    Outcome out;
    out.frames = std::move(callback.seen);
    callback.seen.clear();
    out.resets = fuzzsupport::LogCount(kResetLine);
    out.checksums = fuzzsupport::LogCount(kChecksumLine);
    out.decodes = fuzzsupport::LogCount(kDecodeLine);
    out.recv2b = fuzzsupport::LogCount(kRecv2BLine);
    fuzzsupport::ResetLogCounts();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    // Chunk plan from the input's tail, the byte stream from its front.
    const bool byteByByte = provider.ConsumeBool();
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 24));
    for (auto& cut : cuts)
        cut = provider.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

    // The two decoders and their callbacks are made once for the process
    // (each stack's rings are 18 KB of zeroed storage); Reset empties both
    // rings, so each input starts from a decoder as good as new.
    static CheckingCallback whole;
    static CheckingCallback chunked;
    static pelloran32::DiagPlatformStack wholeStack(&whole);
    static pelloran32::DiagPlatformStack chunkedStack(&chunked);
    wholeStack.Reset();
    chunkedStack.Reset();

    fuzzsupport::ResetLogCounts();
    wholeStack.Receive(stream.data(), static_cast<int>(stream.size()));

    const Outcome inOneChunk = Collect(whole);

    if (byteByByte) {
        for (uint8_t b : stream)
            chunkedStack.Receive(&b, 1);
    } else {
        for (auto& cut : cuts)
            cut = stream.empty() ? 0 : cut % (stream.size() + 1);
        cuts.push_back(0);
        cuts.push_back(stream.size());
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Empty chunks included: they must change nothing.
            chunkedStack.Receive(stream.data() + cuts[i], static_cast<int>(cuts[i + 1] - cuts[i]));
        }
    }

    const Outcome inChunks = Collect(chunked);

    if (inOneChunk != inChunks)
        Fail("frames or log lines depend on the chunking");
    if (inOneChunk != Model(stream))
        Fail("frames or log lines differ from the decoding rules");
    return 0;
}
