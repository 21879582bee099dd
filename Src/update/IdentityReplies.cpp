#include "Src/update/IdentityReplies.h"

#include <algorithm>

namespace pelloran32 {

namespace {

// What the pattern's '.' leaves out.
bool IsLineEnd(uint8_t byte) {
    return byte == '\n' || byte == '\r';
}

bool IsDigit(uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

bool HasLineEnd(const uint8_t* first, const uint8_t* last) {
    return std::any_of(first, last, IsLineEnd);
}

}  // namespace

// A backtracking match tries the application version's end (the '-') from
// the left; for each, \d* and \D* are greedy, so the system version's start c
// is tried from the end of "digits, then non-digits" behind the '-' down to
// the byte after it, one position each; for each start, the lazy dots and
// the lazy tail give one end, the first that fits. The first match is thus:
// the leftmost '-' that has a start in its range, and there the largest
// start. The tables below give, for each start, its end (or none), and the
// largest start up to each position, so each '-' costs O(1).
std::vector<std::string> SystemVersionFields(const uint8_t* reply, std::size_t count) {
    if (reply == nullptr || count < 3 || reply[0] != 0x6C || reply[1] != 0x0A || IsLineEnd(reply[2]))
        return {};
    const std::size_t n = count;
    // For each position i (n stands for "none"): the first line end, digit
    // and non-digit at or after i, and the third dot at or after i.
    std::vector<std::size_t> lineEnd(n + 1, n), digit(n + 1, n), nonDigit(n + 1, n), thirdDot(n + 1, n);
    std::size_t dots[3] = {n, n, n};
    std::size_t lastLineEnd = n;
    for (std::size_t i = n; i-- > 0;) {
        const uint8_t byte = reply[i];
        lineEnd[i] = IsLineEnd(byte) ? i : lineEnd[i + 1];
        digit[i] = IsDigit(byte) ? i : digit[i + 1];
        nonDigit[i] = IsDigit(byte) ? nonDigit[i + 1] : i;
        if (byte == '.') {
            dots[2] = dots[1];
            dots[1] = dots[0];
            dots[0] = i;
        }
        thirdDot[i] = dots[2];
        if (lastLineEnd == n && IsLineEnd(byte))
            lastLineEnd = i;
    }

    // The end e of a system version starting at c (n: it cannot start there):
    // text bytes from c to e holding three dots, a non-digit at e, and only
    // text bytes behind e. With a line end behind c, that line end must be
    // both the first behind c and the last of the reply, and e is it (a line
    // end is a non-digit); without one, e is the first non-digit behind the
    // third dot.
    auto versionEnd = [&](std::size_t c) -> std::size_t {
        const std::size_t stop = lineEnd[c];
        const std::size_t third = thirdDot[c];
        if (third >= stop)
            return n;
        if (stop < n)
            return stop == lastLineEnd ? stop : n;
        return nonDigit[third + 1];
    };
    // The largest start at or before each position (n: none).
    std::vector<std::size_t> lastStart(n + 1, n);
    for (std::size_t x = 0; x <= n; ++x) {
        if (versionEnd(x) < n)
            lastStart[x] = x;
        else if (x > 0)
            lastStart[x] = lastStart[x - 1];
    }

    for (std::size_t dash = 3; dash < lineEnd[3]; ++dash) {
        if (reply[dash] != '-')
            continue;
        const std::size_t last = digit[nonDigit[dash + 1]];
        const std::size_t start = lastStart[last];
        if (start < n && start > dash) {
            return {std::string(reply + 3, reply + dash),
                    std::string(reply + start, reply + versionEnd(start))};
        }
    }
    return {};
}

// The lazy run before 00 00 0D holds no line end, so the first 00 00 0D
// that fits is found by trying each start once.
std::vector<std::string> SerialFields(const uint8_t* reply, std::size_t count) {
    constexpr std::size_t kSerial = 12;
    constexpr std::size_t kEntry = 3 + kSerial + 3;  // 00 00 0D, serial, 00 00 0A
    if (reply == nullptr || count < 2 + kEntry || reply[0] != 0x61 || reply[1] != 0x03)
        return {};
    // Only text bytes may follow the entry: it must end after the last line end.
    std::size_t tail = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (IsLineEnd(reply[i]))
            tail = i + 1;
    }
    for (std::size_t k = 2; k + kEntry <= count; ++k) {
        if (k > 2 && IsLineEnd(reply[k - 1]))
            break;
        const uint8_t* entry = reply + k;
        if (entry[0] == 0x00 && entry[1] == 0x00 && entry[2] == 0x0D && entry[15] == 0x00 &&
            entry[16] == 0x00 && entry[17] == 0x0A && tail <= k + kEntry &&
            !HasLineEnd(entry + 3, entry + 3 + kSerial))
            return {std::string(entry + 3, entry + 3 + kSerial)};
    }
    return {};
}

// A full match ends at the zero byte, which fixes the twelve bytes before it.
std::vector<std::string> SerialTextFields(const uint8_t* reply, std::size_t count) {
    constexpr std::size_t kSerial = 12;
    if (reply == nullptr || count < 2 + kSerial + 1 || reply[0] != 0x61 || reply[1] != 0x33 ||
        reply[count - 1] != 0x00)
        return {};
    const uint8_t* serial = reply + count - 1 - kSerial;
    if (HasLineEnd(serial, serial + kSerial))
        return {};
    return {std::string(serial, serial + kSerial)};
}

}  // namespace pelloran32
