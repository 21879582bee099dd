/*
 * Turns a log line into one run of printable characters: ScrambleLogLine XORs a copy with the key
 * and hands the result to Base64Encode. The key is process-wide state that starts as the built-in
 * one and can be replaced by SetLogScrambleKey. KeyMutex guards it on both sides, so a line is
 * scrambled wholly with one key.
 */
#include "common/LogScrambler.h"

#include <array>
#include <mutex>

namespace common {
namespace {

constexpr char kBuiltInKey[] = "Kx7#qLm2@Vr9!tZp4&Ws";
static_assert(sizeof(kBuiltInKey) - 1 == kLogScrambleKeyLength);

std::mutex& KeyMutex() {
    static std::mutex m;
    return m;
}

// Hands out the shared key itself, not a copy, so callers hold KeyMutex for as long as they use
// it.
std::array<char, kLogScrambleKeyLength>& Key() {
    static std::array<char, kLogScrambleKeyLength> key = [] {
        std::array<char, kLogScrambleKeyLength> k{};
        for (std::size_t i = 0; i < k.size(); ++i)
            k[i] = kBuiltInKey[i];
        return k;
    }();
    return key;
}

}  // namespace

std::string_view DefaultLogScrambleKey() {
    return {kBuiltInKey, kLogScrambleKeyLength};
}

bool SetLogScrambleKey(std::string_view key) {
    if (key.size() != kLogScrambleKeyLength)
        return false;
    std::lock_guard<std::mutex> lock(KeyMutex());
    for (std::size_t i = 0; i < kLogScrambleKeyLength; ++i)
        Key()[i] = key[i];
    return true;
}

std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the uint8_t casts a byte of 0x80 or more would be sign-extended where char is
        // signed and spoil the neighbouring bits.
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte left fills two characters and takes two pads: "M" (0x4D) becomes "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string ScrambleLogLine(const std::string& line) {
    std::string copy = line;
    {
        std::lock_guard<std::mutex> lock(KeyMutex());
        const auto& key = Key();
        // The key restarts with each line, so a line can be read without those before it; byte 20
        // uses key[0] again.
        for (std::size_t i = 0; i < copy.size(); ++i)
            copy[i] = char(copy[i] ^ key[i % kLogScrambleKeyLength]);
    }
    return Base64Encode(copy);
}

}  // namespace common
