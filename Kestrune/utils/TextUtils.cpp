/*
 * Converts between UTF-8 and wide text, and supplies a serial-number test and a wall-clock
 * reading. The functions share no state.
 */
#include "Kestrune/utils/TextUtils.h"

#include <chrono>

namespace kestrune {

// Tests plain ASCII ranges, independent of the locale; an empty serial gives false.
bool serialHasLetter(const std::string& serial) {
    for (const char c : serial) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            return true;
    }
    return false;
}

// The system clock can be set back, so a later call may return a smaller value.
int64_t currentTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the sequence length from the lead byte, then adds six bits for each continuation byte. C3
// A9 starts with 3 and becomes 3 << 6 | 0x29 = 0xE9.
std::wstring toWide(const std::string& text) {
    std::wstring wide;
    // Each pass consumes at least one byte and adds one element, so the byte count is an upper
    // bound.
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a sequence.
            wide.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            // The text ends inside a sequence.
            if (i + k >= text.size()) {
                ok = false;
                break;
            }
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                ok = false;
            else
                code = code << 6 | (next & 0x3F);
        }
        if (!ok) {
            wide.push_back(static_cast<wchar_t>(0xFFFD));
            // Skips the lead byte alone, so the byte that broke the sequence is decoded afresh: C3
            // 41 gives U+FFFD and then "A".
            ++i;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(code));
        i += extra + 1;
    }
    return wide;
}

// Encodes each element by itself in one to four bytes, chosen by its value; a value of 0x110000 or
// more adds nothing.
std::string toNarrow(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            narrow.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            narrow.push_back(static_cast<char>(0xC0 | c >> 6));
            narrow.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Four, six and six bits: 0x20AC becomes E2 82 AC.
            narrow.push_back(static_cast<char>(0xE0 | c >> 12));
            narrow.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            narrow.push_back(static_cast<char>(0xF0 | c >> 18));
            narrow.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return narrow;
}

}  // namespace kestrune
