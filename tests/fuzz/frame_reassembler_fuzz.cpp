// libFuzzer target of the 05.00 library's receive parsing (the frame
// reassembler of its device object). Two streams per input:
//   - arbitrary bytes cut into arbitrary chunks: every frame handed out must
//     be a well-formed box frame (55 AA, L + 7 bytes with L > 0, right XOR)
//     and a run of bytes of the stream;
//   - frames built from the input (length and XOR set) put back to back and
//     fed as one chunk: exactly those frames must come out, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "passthru0500/device/FrameReassembler.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "frame reassembler invariant broken: %s\n", what);
    std::abort();
}

void CheckFrame(const Bytes& frame) {
    if (frame.size() < 8 || frame[0] != 0x55 || frame[1] != 0xAA) Fail("frame without its header");
    const size_t declared = size_t(frame[4]) << 8 | frame[5];
    if (declared == 0 || declared + 7 != frame.size()) Fail("frame length differs from its L");
    uint8_t x = 0;
    for (size_t i = 2; i + 1 < frame.size(); ++i) x ^= frame[i];
    if (x != frame.back()) Fail("frame with a wrong XOR");
}

Bytes Collect(const pelloran50::ByteBuffer& frame) { return Bytes(frame.Data(), frame.Data() + frame.Size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);

    // Well-formed frames back to back, from a part of the input.
    const size_t frameCount = provider.ConsumeIntegralInRange<size_t>(0, 6);
    Bytes clean;
    std::vector<Bytes> built;
    for (size_t n = 0; n < frameCount; ++n) {
        Bytes body = provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange<size_t>(1, 300));
        if (body.empty()) break;
        Bytes frame = {0x55, 0xAA, 0xF8, 0xF0, static_cast<uint8_t>(body.size() >> 8),
                       static_cast<uint8_t>(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        uint8_t x = 0;
        for (size_t i = 2; i < frame.size(); ++i) x ^= frame[i];
        frame.push_back(x);
        clean.insert(clean.end(), frame.begin(), frame.end());
        built.push_back(std::move(frame));
    }
    {
        pelloran50::FrameReassembler reassembler;
        std::vector<Bytes> out;
        reassembler.Feed(clean.data(), static_cast<int>(clean.size()),
                         [&](pelloran50::ByteBuffer frame) { out.push_back(Collect(frame)); });
        if (out != built) Fail("frames back to back do not all come out as they went in");
    }

    // Arbitrary bytes in arbitrary chunks.
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (auto& cut : cuts) cut = provider.ConsumeIntegral<uint16_t>();
    const Bytes stream = provider.ConsumeRemainingBytes<uint8_t>();
    for (auto& cut : cuts) cut = stream.empty() ? 0 : cut % (stream.size() + 1);
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());
    pelloran50::FrameReassembler reassembler;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        reassembler.Feed(stream.data() + cuts[i], static_cast<int>(cuts[i + 1] - cuts[i]),
                         [&](pelloran50::ByteBuffer frame) {
                             const Bytes bytes = Collect(frame);
                             CheckFrame(bytes);
                             if (std::search(stream.begin(), stream.end(), bytes.begin(), bytes.end()) ==
                                 stream.end())
                                 Fail("a frame that is not a run of the stream");
                         });
    }
    return 0;
}
