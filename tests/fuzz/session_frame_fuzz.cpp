// libFuzzer target of the device manager's frame reader: arbitrary bytes, cut
// into arbitrary pieces, are collected the way a session collects them and cut
// into frames with cutFrame; every frame then goes through every reply
// reader. Every frame cut must be one valid frame taken whole from the byte
// stream, the kept bytes must stay below one maximal frame, and no reader may
// read outside its frame (the sanitizers see that) or yield more text than
// the frame carries.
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

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "session frame reader invariant broken: %s\n", what);
    std::abort();
}

bool Contains(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& piece) {
    return std::search(stream.begin(), stream.end(), piece.begin(), piece.end()) != stream.end();
}

void ReadAll(const kestrune::BoxFrame& frame) {
    const std::size_t data = frame.dataLength();
    int status = 0;
    std::string a, b;
    std::array<std::string, 5> five;
    if (kestrune::readReplyStatus(frame, status) && (status < 0 || status > 255)) Fail("status byte");
    if (kestrune::readReplyText(frame, a) && a.size() > data) Fail("reply text longer than the data");
    if (kestrune::readIdentityTexts(frame, a, b) && a.size() + b.size() > data) Fail("identity texts");
    if (kestrune::readVersionTexts(frame, five)) {
        std::size_t total = 0;
        for (const std::string& t : five) total += t.size();
        if (total > data) Fail("version texts");
    }
    if (kestrune::readSystemVersionTexts(frame, a, b) && a.size() + b.size() > data) Fail("system texts");
    std::string info;
    if (kestrune::isSerialInfoReply(frame.bytes().data(), frame.size(), info) && info.size() > data) {
        Fail("serial information text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 24));
    for (auto& cut : cuts) cut = provider.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();
    for (auto& cut : cuts) cut = stream.empty() ? 0 : cut % (stream.size() + 1);
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());

    std::vector<uint8_t> buffer;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                      stream.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        kestrune::BoxFrame frame;
        while (kestrune::cutFrame(buffer, frame)) {
            if (!kestrune::BoxFrame::isValid(frame.bytes().data(), frame.size())) Fail("invalid frame cut");
            if (frame.size() > kestrune::kMaxFrameSize) Fail("frame longer than the box sends");
            if (!Contains(stream, frame.bytes())) Fail("frame not taken whole from the stream");
            ReadAll(frame);
        }
        if (buffer.size() >= kestrune::kMaxFrameSize) Fail("kept bytes reach a maximal frame");
    }
    return 0;
}
