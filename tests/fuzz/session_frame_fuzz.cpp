// libFuzzer target of the device manager's frame reader: arbitrary bytes, cut
// into arbitrary pieces, are collected the way a session collects them and cut
// into frames with cutFrame; every frame then goes through every reply
// reader. Every frame cut must be one valid frame taken whole from the byte
// stream, the kept bytes must stay below one maximal frame, and every reader's
// output must be that of a plain model of its payload layout (a length that
// runs past the data is cut at the data's end, missing length bytes read as
// zero). Half of the inputs are first wrapped into one well-formed frame, so
// that the readers see payloads of every shape, not only the few frames whose
// XOR the fuzzer happens to get right.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kestrune/session/BoxFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "session frame reader invariant broken: %s\n", what);
    std::abort();
}

bool Contains(const Bytes& stream, const Bytes& piece) {
    return std::search(stream.begin(), stream.end(), piece.begin(), piece.end()) != stream.end();
}

// The payload read front to back: a byte past the end reads 0, a run of bytes
// ends at the end.
struct Cursor {
    const Bytes& data;
    size_t at = 0;
    size_t U8() { return at < data.size() ? data[at++] : 0; }
    size_t U16() {
        const size_t high = U8();
        return high << 8 | U8();
    }
    std::string Take(size_t n) {
        n = std::min(n, data.size() - at);
        std::string text(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return text;
    }
};

std::string UpToNul(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

// What the readers give for one frame (a reader refusing the frame gives none).
struct Read {
    bool ok = false;
    int status = -1;
    std::string text, first, second, systemFirst, systemSecond, serialInfo;
    std::array<std::string, 5> versions;
    bool serialReply = false;
    bool operator==(const Read&) const = default;
};

Read Model(const Bytes& frame) {
    Read r;
    const size_t length = size_t(frame[4]) << 8 | frame[5];
    // The data: LEN - 3 bytes from offset 9.
    const Bytes data(frame.begin() + 9, frame.begin() + 9 + static_cast<std::ptrdiff_t>(length - 3));
    r.ok = !data.empty();
    if (!r.ok)
        return r;
    r.status = data[0];
    Cursor a{data};
    r.text = UpToNul(a.Take(a.U8()));
    Cursor b{data};
    r.first = UpToNul(b.Take(b.U16()));
    r.second = UpToNul(b.Take(b.U16()));
    Cursor c{data};
    for (std::string& text : r.versions) {
        const std::string entry = c.Take(c.U16());
        text = entry.empty() ? std::string() : UpToNul(entry.substr(1));
    }
    Cursor d{data};
    r.systemFirst = d.Take(d.U8());
    r.systemSecond = d.Take(d.U8());
    r.serialReply = frame[7] == 0x61 && frame[8] == 0x33 && data.size() > 12;
    if (r.serialReply)
        r.serialInfo = r.text;
    return r;
}

Read ReadAll(const kestrune::BoxFrame& frame) {
    Read r;
    r.ok = kestrune::readReplyStatus(frame, r.status);
    const std::array<bool, 4> agree = {
        kestrune::readReplyText(frame, r.text),
        kestrune::readIdentityTexts(frame, r.first, r.second),
        kestrune::readVersionTexts(frame, r.versions),
        kestrune::readSystemVersionTexts(frame, r.systemFirst, r.systemSecond),
    };
    for (bool verdict : agree) {
        if (verdict != r.ok)
            Fail("the readers disagree on whether the frame has data");
    }
    r.serialReply = kestrune::isSerialInfoReply(frame.bytes().data(), frame.size(), r.serialInfo);
    return r;
}

// The input as the data of one good reply frame (command and sub-command
// from its first two bytes).
Bytes Wrap(const Bytes& input) {
    const size_t dataLength = input.size() < 2 ? 0 : std::min<size_t>(input.size() - 2, 0xFFFF - 3);
    Bytes frame = {0x55,
                   0xAA,
                   0xF8,
                   0xF0,
                   static_cast<uint8_t>((dataLength + 3) >> 8),
                   static_cast<uint8_t>(dataLength + 3),
                   0x01};
    frame.push_back(input.size() > 0 ? input[0] : 0x61);
    frame.push_back(input.size() > 1 ? input[1] : 0x33);
    frame.insert(frame.end(), input.begin() + static_cast<std::ptrdiff_t>(input.size() - dataLength),
                 input.end());
    uint8_t x = 0;
    for (size_t i = 2; i < frame.size(); ++i)
        x ^= frame[i];
    frame.push_back(x);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool wrap = provider.ConsumeBool();
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 24));
    for (auto& cut : cuts)
        cut = provider.ConsumeIntegral<uint16_t>();
    Bytes stream = provider.ConsumeRemainingBytes<uint8_t>();
    if (wrap)
        stream = Wrap(stream);
    for (auto& cut : cuts)
        cut = stream.empty() ? 0 : cut % (stream.size() + 1);
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());

    Bytes buffer;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                      stream.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        kestrune::BoxFrame frame;
        while (kestrune::cutFrame(buffer, frame)) {
            if (!kestrune::BoxFrame::isValid(frame.bytes().data(), frame.size()))
                Fail("invalid frame cut");
            if (frame.size() > kestrune::kMaxFrameSize)
                Fail("frame longer than the box sends");
            if (!Contains(stream, frame.bytes()))
                Fail("frame not taken whole from the stream");
            if (ReadAll(frame) != Model(frame.bytes()))
                Fail("a reply reader differs from its layout");
        }
        if (buffer.size() >= kestrune::kMaxFrameSize)
            Fail("kept bytes reach a maximal frame");
    }
    // A good frame the box could send, delivered whole, is cut whole (in
    // pieces a complete frame inside its data may come out first).
    if (wrap && stream.size() <= kestrune::kMaxFrameSize) {
        Bytes whole = stream;
        kestrune::BoxFrame frame;
        if (!kestrune::cutFrame(whole, frame) || frame.bytes() != stream || !whole.empty())
            Fail("a good frame was not cut whole");
    }
    return 0;
}
