/*
 * Turns scrambled log files back into plain lines for tests to check. ReadScrambledLogs gathers
 * the files of a folder, ReadScrambledLog splits each at "\r\n", and every piece goes through
 * Base64Decode before the XOR with the key.
 */
#include "tests/support/LogReader.h"

#include "tests/support/TestHome.h"

namespace testsupport {

std::string Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0)
            break;
        // For "TWE=", 19 and 22 give 12 bits, whose top 8 are 77, 'M'; 4 leftover bits and the
        // next 6 give 97, 'a'.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::vector<std::string> ReadScrambledLog(const std::filesystem::path& file, std::string_view key) {
    std::vector<std::string> lines;
    const std::string text = ReadFileText(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Base64Decode(std::string_view(text).substr(start, end - start));
        // The key restarts on each line and repeats along it, so it must not be empty.
        for (std::size_t i = 0; i < line.size(); ++i)
            line[i] = char(line[i] ^ key[i % key.size()]);
        lines.push_back(line);
        // Without a final "\r\n" this passes the text's end and stops the loop.
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> ReadScrambledLogs(const std::filesystem::path& folder, std::string_view key) {
    std::vector<std::string> all;
    for (const auto& file : FilesUnder(folder)) {
        auto lines = ReadScrambledLog(file, key);
        all.insert(all.end(), lines.begin(), lines.end());
    }
    return all;
}

}  // namespace testsupport
