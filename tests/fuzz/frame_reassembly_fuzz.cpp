// libFuzzer target of the 05.00 library's frame reassembly: arbitrary bytes,
// cut into arbitrary chunks, go through BoxFrameReassembler::Feed. Every frame
// it hands out must be a well-formed box frame found in the input in order;
// the frames must not depend on how the bytes were chunked and must be those
// of a plain model of the rules (scan for 55 AA, skip an impossible length or
// a bad checksum by one byte); the bytes kept pending stay bounded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "passthru0500/device/BoxFrameReassembler.h"
#include "tests/fuzz/box_frame_model.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "frame reassembly invariant broken: %s\n", what);
    std::abort();
}

Frames Run(const std::vector<uint8_t>& in, const std::vector<size_t>& cuts) {
    pelloran50::BoxFrameReassembler reassembler;
    Frames out;
    size_t at = 0;
    for (size_t cut : cuts) {
        const size_t n = std::min(cut, in.size() - at);
        reassembler.Feed(in.data() + at, static_cast<uint32_t>(n), [&](pelloran50::ByteBuffer frame) {
            out.emplace_back(frame.Data(), frame.Data() + frame.Size());
        });
        at += n;
        if (reassembler.PendingBytes() >= pelloran50::BoxFrameReassembler::kMaxFrameBytes)
            Fail("pending bytes beyond one frame");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<size_t> cuts;
    const size_t chunkCount = provider.ConsumeIntegralInRange<size_t>(1, 16);
    for (size_t i = 0; i < chunkCount; ++i)
        cuts.push_back(provider.ConsumeIntegralInRange<size_t>(0, 4096));
    const std::vector<uint8_t> in = provider.ConsumeRemainingBytes<uint8_t>();
    cuts.push_back(in.size());

    const Frames whole = Run(in, {in.size()});
    const Frames chunked = Run(in, cuts);
    if (whole != chunked)
        Fail("frames depend on the chunking");
    if (whole != fuzzmodel::ReassembledFrames(in))
        Fail("frames differ from the model");
    for (const auto& f : whole) {
        if (f.size() < 7 || f[0] != 0x55 || f[1] != 0xAA || (size_t(f[4]) << 8 | f[5]) + 7 != f.size())
            Fail("malformed frame");
    }
    return 0;
}
