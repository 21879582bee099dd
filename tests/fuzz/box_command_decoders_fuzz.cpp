// libFuzzer target of the 13 payload decoders of the box command codec. Each
// input picks a decoder, its kind or physical code, the size of the output
// buffer and the box model, and gives the reply data. The data lies in a heap
// block of exactly its size and the output in one of exactly the size
// announced, so a read or a copy past either shows under the address
// sanitizer. The outputs must be those of a model of the layouts, and a reply
// too short for its layout must leave every output but the length ones alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Src/J2534/BoxCommandCodec.h"
#include "tests/fuzz/box_payload_model.h"
#include "tests/fuzz/fuzz_stand_ins.h"

namespace {

using fuzzmodel::Bytes;
using fuzzmodel::Input;
using fuzzmodel::kByteSentinel;
using fuzzmodel::kLengthSentinel;
using fuzzmodel::Outputs;
using pelloran32::BoxCommandCodec;

[[noreturn]] void Fail(const char* decoder, const char* what) {
    std::fprintf(stderr, "%s: %s\n", decoder, what);
    std::abort();
}

Outputs Run(const Input& in) {
    Outputs o;
    // Exactly outSize bytes, filled with a sentinel: the bytes the decoder
    // changed are what it wrote.
    std::unique_ptr<uint8_t[]> out(in.withOut ? new uint8_t[in.outSize] : nullptr);
    if (out)
        std::memset(out.get(), kByteSentinel, in.outSize);
    uint8_t* const dst = out.get();
    const uint16_t size = in.withOut ? in.outSize : 0;
    const uint8_t* d = in.data;
    const uint16_t a = in.available;
    switch (in.decoder) {
        case 0:
            o.returned = BoxCommandCodec::DecodeChannelStatus(d, a, o.status);
            break;
        case 1:
            o.returned = BoxCommandCodec::DecodeChannelRespMessage(d, a, o.value, o.status);
            break;
        case 2:
            o.returned = BoxCommandCodec::DecodeFilterResp(d, a, in.selector, o.filterId, o.status);
            break;
        case 3:
            o.returned = BoxCommandCodec::DecodeMessage(d, a, in.selector, o.flagWord, o.length, dst, size);
            break;
        case 4:
            o.returned = BoxCommandCodec::DecodeIndication(d, a, o.flagWord, o.length, dst, size);
            break;
        case 5:
            o.returned = BoxCommandCodec::DecodeCmdStatusAt3(d, a, o.status, dst, size, o.length);
            break;
        case 6:
            o.returned = BoxCommandCodec::DecodeCmdStatusAt1(d, a, o.status, dst, size, o.length);
            break;
        case 7:
            o.returned = BoxCommandCodec::DecodeFiveBaudReply(d, a, o.status, dst, size, o.length);
            break;
        case 8:
            o.returned = BoxCommandCodec::DecodeFastInitReply(d, a, o.status, dst, size, o.length);
            break;
        case 9:
            o.returned = BoxCommandCodec::DecodeBoxStatus(d, a, o.status);
            break;
        case 10:
            o.returned = BoxCommandCodec::DecodeVoltage(d, a, in.selector, o.status, o.millivolts);
            break;
        case 11:
            o.returned = BoxCommandCodec::DecodeVersion(d, a, in.longText, o.status,
                                                        reinterpret_cast<char*>(dst), size);
            break;
        default:
            o.returned = BoxCommandCodec::DecodeOtherRespMessage(d, a, o.value, o.status);
            break;
    }
    // What changed in the output buffer, up to its last changed byte; the
    // version text is compared whole (the decoder zeroes it first).
    if (out) {
        if (in.decoder == 11 && o.status == 0 && o.returned <= a) {
            o.out.assign(dst, dst + size);
        } else {
            std::size_t end = size;
            while (end > 0 && dst[end - 1] == kByteSentinel)
                --end;
            o.out.assign(dst, dst + end);
        }
    }
    return o;
}

const char* const kNames[] = {
    "DecodeChannelStatus",   "DecodeChannelRespMessage", "DecodeFilterResp",   "DecodeMessage",
    "DecodeIndication",      "DecodeCmdStatusAt3",       "DecodeCmdStatusAt1", "DecodeFiveBaudReply",
    "DecodeFastInitReply",   "DecodeBoxStatus",          "DecodeVoltage",      "DecodeVersion",
    "DecodeOtherRespMessage"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider provider(bytes, size);
    Input in{};
    in.decoder = provider.ConsumeIntegralInRange<int>(0, 12);
    in.selector = provider.ConsumeIntegral<uint8_t>();
    in.withOut = provider.ConsumeBool();
    in.outSize = provider.ConsumeIntegralInRange<uint16_t>(0, 300);
    in.longText = provider.ConsumeBool();
    const Bytes rest = provider.ConsumeRemainingBytes<uint8_t>();
    in.available = static_cast<uint16_t>(std::min<std::size_t>(rest.size(), 0xFFFF));
    std::unique_ptr<uint8_t[]> data(new uint8_t[in.available]);
    std::copy(rest.begin(), rest.begin() + in.available, data.get());
    in.data = data.get();

    const char* name = kNames[in.decoder];
    // A byte that matches the sentinel is indistinguishable from an unwritten
    // one at the end of the buffer: compare the model the same way.
    Outputs expected = fuzzmodel::PayloadModel(in);
    if (!(in.decoder == 11 && expected.status == 0 && expected.returned <= in.available)) {
        while (!expected.out.empty() && expected.out.back() == kByteSentinel)
            expected.out.pop_back();
    }
    const Outputs got = Run(in);
    if (got.returned == 0)
        Fail(name, "returned 0");
    if (got.length != kLengthSentinel && got.length > (in.withOut ? in.outSize : 0))
        Fail(name, "length beyond the output");
    if (!(got == expected))
        Fail(name, "outputs differ from the layout");
    return 0;
}
