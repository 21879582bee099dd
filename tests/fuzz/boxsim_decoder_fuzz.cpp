// libFuzzer target of the box simulator's own frame decoder. Arbitrary bytes,
// fed whole and cut into arbitrary chunks (fed into one reused vector of
// frames, as the simulator feeds it), must give the same frames, counters
// and held-back bytes; every byte is accounted for (garbage, a frame, a frame
// dropped for its XOR, or held back); and the frames, encoded again and fed
// to a fresh decoder, must come back unchanged with no byte of garbage.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tools/boxsim/Frame.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "simulator decoder invariant broken: %s\n", what);
    std::abort();
}

struct Outcome {
    std::vector<boxsim::Frame> frames;
    uint64_t bytes, garbage, badXor, frameCount;
    size_t pending;
    bool operator==(const Outcome&) const = default;
};

Outcome Finish(boxsim::Decoder& decoder, std::vector<boxsim::Frame> frames) {
    const auto& stats = decoder.Stats();
    return {std::move(frames),  stats.bytes,  stats.garbageBytes,
            stats.badXorFrames, stats.frames, decoder.Pending()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (auto& cut : cuts)
        cut = provider.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

    boxsim::Decoder whole;
    const Outcome inOne = Finish(whole, whole.Feed(stream.data(), stream.size()));

    // In chunks the decoder reuses one vector as the simulator does, so the
    // frames of a chunk must not keep anything of an earlier chunk's.
    boxsim::Decoder chunked;
    std::vector<boxsim::Frame> frames;
    std::vector<boxsim::Frame> scratch;
    for (auto& cut : cuts)
        cut = stream.empty() ? 0 : cut % (stream.size() + 1);
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const size_t count =
            chunked.FeedInto(std::span(stream.data() + cuts[i], cuts[i + 1] - cuts[i]), scratch);
        if (count > scratch.size())
            Fail("more frames reported than held");
        frames.insert(frames.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
    }
    const Outcome inChunks = Finish(chunked, std::move(frames));
    if (!(inOne == inChunks))
        Fail("the outcome depends on the chunking");
    if (inOne.bytes != stream.size())
        Fail("bytes fed miscounted");
    if (inOne.frameCount != inOne.frames.size())
        Fail("frame count");

    // Every byte is garbage, part of a frame (good or dropped) or held back;
    // a dropped frame takes at least 10 bytes.
    uint64_t inFrames = 0;
    for (const auto& frame : inOne.frames)
        inFrames += frame.data.size() + 10;
    if (inOne.garbage + inFrames + inOne.pending + 10 * inOne.badXor > stream.size())
        Fail("more bytes accounted for than fed");
    if (inOne.badXor == 0 && inOne.garbage + inFrames + inOne.pending != stream.size())
        Fail("bytes lost without a dropped frame");

    // Round trip.
    std::vector<uint8_t> again;
    for (const auto& frame : inOne.frames) {
        const auto bytes = boxsim::Encode(frame);
        again.insert(again.end(), bytes.begin(), bytes.end());
    }
    boxsim::Decoder fresh;
    const Outcome round = Finish(fresh, fresh.Feed(again.data(), again.size()));
    if (round.frames != inOne.frames)
        Fail("frames do not survive encoding again");
    if (round.garbage != 0 || round.badXor != 0 || round.pending != 0)
        Fail("an encoded frame is not clean");
    return 0;
}
