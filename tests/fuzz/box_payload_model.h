/*
 * Computes, from one reply and the caller's buffer settings, the outputs that the decoder with the
 * same number must give. Every output starts at a sentinel and a case assigns only what its layout
 * allows, so comparing two Outputs shows a stray write as well as a missing one. Each case checks
 * the available byte count before it reads a field. The returned count is the length used, or the
 * length needed for the next step when the reply is too short.
 */
#pragma once

// A plain model of the 04.04 box command codec's payload decoders, shared by
// the fuzz targets that check the decoders and the code that consumes them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Src/J2534/ModuleCodec.h"

namespace fuzzmodel {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStatusSentinel = 0xA5A5A5A5u;
constexpr uint8_t kByteSentinel = 0x5A;
// Larger than the 300-byte output limit of the decoder target, so there it can't be mistaken for a
// real length.
constexpr uint16_t kLengthSentinel = 0xBEEF;

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t Be32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more, promoted to int, would reach the
    // sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Used for filter replies and the box status only; elsewhere a status of 1 stays 1.
inline uint32_t OneAsZero(uint32_t status) {
    return status == 1 ? 0 : status;
}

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

// The data pointer is borrowed and must cover `available` bytes. Without withOut, outSize is
// ignored and nothing is copied.
struct Input {
    int decoder;
    uint8_t selector;  // kind or physical code
    bool withOut;
    uint16_t outSize;
    bool longText;
    const uint8_t* data;
    uint16_t available;
};

// The layouts of the box command codec's payload decoders, as its contract
// states them; `decoder` numbers them in the order of the codec's header
// (0 channel status ... 12 box-level reply message).
inline Outputs PayloadModel(const Input& in) {
    const uint8_t* d = in.data;
    const uint16_t a = in.available;
    Outputs o;
    // Doesn't clip: the count must already fit both the reply and the output buffer.
    auto copyOut = [&](const uint8_t* from, uint16_t count) { o.out.assign(from, from + count); };
    switch (in.decoder) {
        case 0:  // channel status at 3-6
            o.returned = 7;
            if (a >= 7)
                o.status = Be32(d + 3);
            break;
        case 1:  // channel reply message: value at 1, status at 3-6
            o.returned = 7;
            if (a >= 7)
                o.value = d[1], o.status = Be32(d + 3);
            break;
        case 2:  // filter reply
            if (in.selector == 0) {
                o.returned = 9;
                // The filter id at 4 moves the status from 3 to 5, hence 9 bytes instead of 7.
                if (a >= 9)
                    o.filterId = d[4], o.status = OneAsZero(Be32(d + 5));
            } else if (in.selector == 1) {
                o.returned = 7;
                if (a >= 7)
                    o.status = OneAsZero(Be32(d + 3));
            } else {
                o.returned = 1;
            }
            break;
        case 3: {  // message
            // Set before any size check, so even a short reply reports length 0 while the flag
            // word keeps its sentinel.
            o.length = 0;
            if (a < 15) {
                o.returned = 15;
                break;
            }
            const uint32_t flags = Be32(d + 11);
            // With selector 14 and bit 24 clear, one extra byte precedes the length field.
            const uint16_t at = in.selector == 14 && (flags & (1u << 24)) == 0 ? 16 : 15;
            if (a < at + 2) {
                o.returned = static_cast<uint16_t>(at + 2);
                break;
            }
            // Summed in 32 bits, since 15 + 2 + 0xFFFF is 65552; the returned count is then capped
            // at 65535.
            const uint32_t needed = at + 2u + Be16(d + at);
            o.returned = static_cast<uint16_t>(std::min<uint32_t>(needed, 0xFFFF));
            if (needed > a)
                break;
            const uint16_t copied = in.withOut ? std::min(Be16(d + at), in.outSize) : 0;
            o.flagWord = flags;
            o.length = copied;
            copyOut(d + at + 2, copied);
            break;
        }
        case 4: {  // indication
            o.length = 0;
            if (a < 15) {
                o.returned = 15;
                break;
            }
            // Reported from 15 bytes on, even if the length field is incomplete; a message sets it
            // only when whole.
            o.flagWord = Be32(d + 11);
            if (a < 17) {
                o.returned = 15;
                break;
            }
            // An announced length beyond the reply is clipped, not refused: 20 bytes announcing 10
            // give 3 data bytes, and 20 is returned if the buffer holds them.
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
            if (a >= 7)
                o.status = Be32(d + 3);
            break;
        case 6:  // family status at 1-4
            o.length = 0;
            o.returned = 5;
            if (a >= 5)
                o.status = Be32(d + 1);
            break;
        case 7: {  // five-baud reply: key bytes at 18-19
            o.length = 0;
            if (a < 12) {
                o.returned = a < 7 ? 7 : 12;
                break;
            }
            const uint32_t box = Be32(d + 3);
            // Either condition ends the reply here: the status is reported, but no key bytes are
            // looked for.
            if (box != 0 || d[11] != 1) {
                o.status = box;
                o.returned = 12;
                break;
            }
            if (a < 14) {
                o.returned = 14;
                break;
            }
            if (Be16(d + 12) < 2) {
                o.status = box;
                o.returned = 14;
                break;
            }
            // The status is still unset here, so a reply cut before its key bytes leaves it at the
            // sentinel.
            if (a < 20) {
                o.returned = 20;
                break;
            }
            o.status = box;
            o.returned = 20;
            // All or nothing: a one-byte buffer gets no key byte and length 0.
            if (in.withOut && in.outSize >= 2)
                o.length = 2, copyOut(d + 18, 2);
            break;
        }
        case 8: {  // fast-initialisation reply: length at 12-13, bytes from 14
            o.length = 0;
            if (a < 12) {
                o.returned = a < 7 ? 7 : 12;
                break;
            }
            const uint32_t box = Be32(d + 3);
            if (box != 0 || d[11] != 2) {
                o.status = box;
                o.returned = 12;
                break;
            }
            if (a < 14) {
                o.returned = 14;
                break;
            }
            const uint16_t announced = Be16(d + 12);
            // A length this large gives the status but no data, and 14 is returned.
            if (announced >= pelloran32::kRequestBufferSize) {
                o.status = box;
                o.returned = 14;
                break;
            }
            o.returned = static_cast<uint16_t>(14 + announced);
            if (14u + announced > a)
                break;
            // A small buffer shortens the copy but not the returned count, which still covers all
            // announced bytes.
            const uint16_t copied = in.withOut ? std::min(announced, in.outSize) : 0;
            o.status = box;
            o.length = copied;
            copyOut(d + 14, copied);
            break;
        }
        case 9:  // box status at 0-3
            o.returned = 4;
            if (a >= 4)
                o.status = OneAsZero(Be32(d));
            break;
        case 10: {  // voltage
            if (a < 4) {
                o.returned = 4;
                break;
            }
            const uint32_t box = Be32(d);
            if (box != 0 || in.selector > 1) {
                o.status = box;
                o.returned = 4;
                break;
            }
            // Selector 0 reads bytes 8-11 and needs 12; selector 1 reads 9-12 and needs 13.
            const uint16_t at = in.selector == 0 ? 8 : 9;
            o.returned = static_cast<uint16_t>(at + 4);
            if (a < at + 4)
                break;
            o.status = box;
            o.millivolts = Be32(d + at);
            break;
        }
        case 11: {  // version text
            if (a < 4) {
                o.returned = 4;
                break;
            }
            const uint32_t box = Be32(d);
            if (box != 0) {
                o.status = box;
                o.returned = 4;
                break;
            }
            o.returned = 17;
            if (a < 17)
                break;
            o.status = box;
            if (in.withOut && in.outSize != 0) {
                // The whole buffer is zeroed, so the bytes after the text are part of the expected
                // output.
                o.out.assign(in.outSize, 0);
                const uint16_t at = in.longText ? 11 : 12;
                // One byte is kept for the terminating zero: a buffer of 4 gets 3 characters, a
                // buffer of 1 none. Both text forms end at byte 16, hence the 17 bytes required.
                const uint16_t count = std::min<uint16_t>(in.longText ? 6 : 5, in.outSize - 1);
                std::copy(d + at, d + at + count, o.out.begin());
            }
            break;
        }
        default:  // box-level reply message: value at 1, status at 2-5
            o.returned = 6;
            if (a >= 6)
                o.value = d[1], o.status = Be32(d + 2);
            break;
    }
    return o;
}

}  // namespace fuzzmodel
