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
#include "tests/fuzz/fuzz_stand_ins.h"

namespace {

using pelloran32::BoxCommandCodec;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* decoder, const char* what) {
    std::fprintf(stderr, "%s: %s\n", decoder, what);
    std::abort();
}

constexpr uint32_t kStatusSentinel = 0xA5A5A5A5u;
constexpr uint8_t kByteSentinel = 0x5A;
constexpr uint16_t kLengthSentinel = 0xBEEF;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
uint32_t OneAsZero(uint32_t status) { return status == 1 ? 0 : status; }

// Every output any decoder has, at its sentinel before the call.
struct Outputs {
    uint16_t returned = 0;
    uint32_t status = kStatusSentinel;
    uint8_t value = kByteSentinel;
    uint8_t filterId = kByteSentinel;
    uint32_t flagWord = kStatusSentinel;
    uint16_t length = kLengthSentinel;
    uint32_t millivolts = kStatusSentinel;
    Bytes out;  // what the decoder wrote into its output buffer
    bool operator==(const Outputs&) const = default;
};

struct Input {
    int decoder;
    uint8_t selector;  // kind or physical code
    bool withOut;
    uint16_t outSize;
    bool longText;
    const uint8_t* data;
    uint16_t available;
};

// The layouts as the codec's contract states them.
Outputs Model(const Input& in) {
    const uint8_t* d = in.data;
    const uint16_t a = in.available;
    Outputs o;
    auto copyOut = [&](const uint8_t* from, uint16_t count) { o.out.assign(from, from + count); };
    switch (in.decoder) {
        case 0:  // channel status at 3-6
            o.returned = 7;
            if (a >= 7) o.status = Be32(d + 3);
            break;
        case 1:  // channel reply message: value at 1, status at 3-6
            o.returned = 7;
            if (a >= 7) o.value = d[1], o.status = Be32(d + 3);
            break;
        case 2:  // filter reply
            if (in.selector == 0) {
                o.returned = 9;
                if (a >= 9) o.filterId = d[4], o.status = OneAsZero(Be32(d + 5));
            } else if (in.selector == 1) {
                o.returned = 7;
                if (a >= 7) o.status = OneAsZero(Be32(d + 3));
            } else {
                o.returned = 1;
            }
            break;
        case 3: {  // message
            o.length = 0;
            if (a < 15) { o.returned = 15; break; }
            const uint32_t flags = Be32(d + 11);
            const uint16_t at = in.selector == 14 && (flags & (1u << 24)) == 0 ? 16 : 15;
            if (a < at + 2) { o.returned = static_cast<uint16_t>(at + 2); break; }
            const uint32_t needed = at + 2u + Be16(d + at);
            o.returned = static_cast<uint16_t>(std::min<uint32_t>(needed, 0xFFFF));
            if (needed > a) break;
            const uint16_t copied = in.withOut ? std::min(Be16(d + at), in.outSize) : 0;
            o.flagWord = flags;
            o.length = copied;
            copyOut(d + at + 2, copied);
            break;
        }
        case 4: {  // indication
            o.length = 0;
            if (a < 15) { o.returned = 15; break; }
            o.flagWord = Be32(d + 11);
            if (a < 17) { o.returned = 15; break; }
            uint16_t copied = std::min<uint16_t>(Be16(d + 15), a - 17);
            copied = in.withOut ? std::min(copied, in.outSize) : 0;
            o.length = copied;
            copyOut(d + 17, copied);
            o.returned = static_cast<uint16_t>(17 + copied);
            break;
        }
        case 5:  // family status at 3-6
            o.length = 0;
            o.returned = 7;
            if (a >= 7) o.status = Be32(d + 3);
            break;
        case 6:  // family status at 1-4
            o.length = 0;
            o.returned = 5;
            if (a >= 5) o.status = Be32(d + 1);
            break;
        case 7: {  // five-baud reply: key bytes at 18-19
            o.length = 0;
            if (a < 12) { o.returned = a < 7 ? 7 : 12; break; }
            const uint32_t box = Be32(d + 3);
            if (box != 0 || d[11] != 1) { o.status = box; o.returned = 12; break; }
            if (a < 14) { o.returned = 14; break; }
            if (Be16(d + 12) < 2) { o.status = box; o.returned = 14; break; }
            if (a < 20) { o.returned = 20; break; }
            o.status = box;
            o.returned = 20;
            if (in.withOut && in.outSize >= 2) o.length = 2, copyOut(d + 18, 2);
            break;
        }
        case 8: {  // fast-initialisation reply: length at 12-13, bytes from 14
            o.length = 0;
            if (a < 12) { o.returned = a < 7 ? 7 : 12; break; }
            const uint32_t box = Be32(d + 3);
            if (box != 0 || d[11] != 2) { o.status = box; o.returned = 12; break; }
            if (a < 14) { o.returned = 14; break; }
            const uint16_t announced = Be16(d + 12);
            if (announced >= pelloran32::kRequestBufferSize) { o.status = box; o.returned = 14; break; }
            o.returned = static_cast<uint16_t>(14 + announced);
            if (14u + announced > a) break;
            const uint16_t copied = in.withOut ? std::min(announced, in.outSize) : 0;
            o.status = box;
            o.length = copied;
            copyOut(d + 14, copied);
            break;
        }
        case 9:  // box status at 0-3
            o.returned = 4;
            if (a >= 4) o.status = OneAsZero(Be32(d));
            break;
        case 10: {  // voltage
            if (a < 4) { o.returned = 4; break; }
            const uint32_t box = Be32(d);
            if (box != 0 || in.selector > 1) { o.status = box; o.returned = 4; break; }
            const uint16_t at = in.selector == 0 ? 8 : 9;
            o.returned = static_cast<uint16_t>(at + 4);
            if (a < at + 4) break;
            o.status = box;
            o.millivolts = Be32(d + at);
            break;
        }
        case 11: {  // version text
            if (a < 4) { o.returned = 4; break; }
            const uint32_t box = Be32(d);
            if (box != 0) { o.status = box; o.returned = 4; break; }
            o.returned = 17;
            if (a < 17) break;
            o.status = box;
            if (in.withOut && in.outSize != 0) {
                o.out.assign(in.outSize, 0);
                const uint16_t at = in.longText ? 11 : 12;
                const uint16_t count = std::min<uint16_t>(in.longText ? 6 : 5, in.outSize - 1);
                std::copy(d + at, d + at + count, o.out.begin());
            }
            break;
        }
        default:  // box-level reply message: value at 1, status at 2-5
            o.returned = 6;
            if (a >= 6) o.value = d[1], o.status = Be32(d + 2);
            break;
    }
    return o;
}

Outputs Run(const Input& in) {
    Outputs o;
    // Exactly outSize bytes, filled with a sentinel: the bytes the decoder
    // changed are what it wrote.
    std::unique_ptr<uint8_t[]> out(in.withOut ? new uint8_t[in.outSize] : nullptr);
    if (out) std::memset(out.get(), kByteSentinel, in.outSize);
    uint8_t* const dst = out.get();
    const uint16_t size = in.withOut ? in.outSize : 0;
    const uint8_t* d = in.data;
    const uint16_t a = in.available;
    switch (in.decoder) {
        case 0: o.returned = BoxCommandCodec::DecodeChannelStatus(d, a, o.status); break;
        case 1: o.returned = BoxCommandCodec::DecodeChannelRespMessage(d, a, o.value, o.status); break;
        case 2: o.returned = BoxCommandCodec::DecodeFilterResp(d, a, in.selector, o.filterId, o.status); break;
        case 3:
            o.returned = BoxCommandCodec::DecodeMessage(d, a, in.selector, o.flagWord, o.length, dst, size);
            break;
        case 4: o.returned = BoxCommandCodec::DecodeIndication(d, a, o.flagWord, o.length, dst, size); break;
        case 5: o.returned = BoxCommandCodec::DecodeCmdStatusAt3(d, a, o.status, dst, size, o.length); break;
        case 6: o.returned = BoxCommandCodec::DecodeCmdStatusAt1(d, a, o.status, dst, size, o.length); break;
        case 7: o.returned = BoxCommandCodec::DecodeFiveBaudReply(d, a, o.status, dst, size, o.length); break;
        case 8: o.returned = BoxCommandCodec::DecodeFastInitReply(d, a, o.status, dst, size, o.length); break;
        case 9: o.returned = BoxCommandCodec::DecodeBoxStatus(d, a, o.status); break;
        case 10:
            o.returned = BoxCommandCodec::DecodeVoltage(d, a, in.selector, o.status, o.millivolts);
            break;
        case 11:
            o.returned = BoxCommandCodec::DecodeVersion(d, a, in.longText, o.status,
                                                        reinterpret_cast<char*>(dst), size);
            break;
        default: o.returned = BoxCommandCodec::DecodeOtherRespMessage(d, a, o.value, o.status); break;
    }
    // What changed in the output buffer, up to its last changed byte; the
    // version text is compared whole (the decoder zeroes it first).
    if (out) {
        if (in.decoder == 11 && o.status == 0 && o.returned <= a) {
            o.out.assign(dst, dst + size);
        } else {
            std::size_t end = size;
            while (end > 0 && dst[end - 1] == kByteSentinel) --end;
            o.out.assign(dst, dst + end);
        }
    }
    return o;
}

const char* const kNames[] = {"DecodeChannelStatus", "DecodeChannelRespMessage", "DecodeFilterResp",
                              "DecodeMessage", "DecodeIndication", "DecodeCmdStatusAt3", "DecodeCmdStatusAt1",
                              "DecodeFiveBaudReply", "DecodeFastInitReply", "DecodeBoxStatus", "DecodeVoltage",
                              "DecodeVersion", "DecodeOtherRespMessage"};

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
    Outputs expected = Model(in);
    if (!(in.decoder == 11 && expected.status == 0 && expected.returned <= in.available)) {
        while (!expected.out.empty() && expected.out.back() == kByteSentinel) expected.out.pop_back();
    }
    const Outputs got = Run(in);
    if (got.returned == 0) Fail(name, "returned 0");
    if (got.length != kLengthSentinel && got.length > (in.withOut ? in.outSize : 0)) Fail(name, "length beyond the output");
    if (!(got == expected)) Fail(name, "outputs differ from the layout");
    return 0;
}
