// libFuzzer target of what the device manager's network scanner reads from
// the network and of the dotted-address parsers:
//   - an answer datagram (in a heap block of exactly its size, at most the
//     scanner's 128-byte buffer; half of them mended into a good own-box
//     answer or a good 61 33 frame) goes through NetworkScanner::verifyReply,
//     readUlmeraReply and isSerialInfoReply, against a model of the answer
//     rules;
//   - a text goes through gatewayBroadcastAddress and the libraries' dotted
//     IPv4 parser (common::ParseIpv4Address), against a model of four
//     dot-separated parts and of the dotted-quad form (decimal parts of one
//     to three digits up to 255, no leading zero; never 255.255.255.255).
// The scanner writes a diagnostic line for every answer it refuses; it goes
// to /dev/null here unless FUZZ_VERBOSE is set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kestrune/scanner/NetworkScanner.h"
#include "Kestrune/session/BoxFrame.h"
#include "common/SocketWait.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "discovery answer invariant broken: %s\n", what);
    std::abort();
}

// Standard error, sent to /dev/null for the length of a call.
class QuietStderr {
public:
    QuietStderr() {
        static const int devNull =
            std::getenv("FUZZ_VERBOSE") == nullptr ? ::open("/dev/null", O_WRONLY) : -1;
        if (devNull < 0)
            return;
        std::fflush(stderr);
        m_Saved = ::dup(2);
        ::dup2(devNull, 2);
    }
    ~QuietStderr() {
        if (m_Saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_Saved, 2);
        ::close(m_Saved);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int m_Saved = -1;
};

uint8_t Xor(const Bytes& b, size_t from, size_t to) {
    uint8_t x = 0;
    for (size_t i = from; i < to; ++i)
        x ^= b[i];
    return x;
}

void CheckAnswer(FuzzedDataProvider& in) {
    const int mend = in.ConsumeIntegralInRange<int>(0, 2);
    Bytes answer = in.ConsumeBytes<uint8_t>(128);
    if (mend == 1 && answer.size() >= 12) {
        // An own-box answer: to the PC, the XOR right.
        answer[0] = 0x55;
        answer[1] = 0xAA;
        answer[2] = 0xF8;
        answer.back() = Xor(answer, 2, answer.size() - 1);
    } else if (mend == 2 && answer.size() >= 10) {
        // A serial-information reply: a good frame 61 33.
        answer[0] = 0x55;
        answer[1] = 0xAA;
        answer[4] = static_cast<uint8_t>((answer.size() - 7) >> 8);
        answer[5] = static_cast<uint8_t>(answer.size() - 7);
        answer[7] = 0x61;
        answer[8] = 0x33;
        answer.back() = Xor(answer, 2, answer.size() - 1);
    }
    const size_t n = answer.size();
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    std::copy(answer.begin(), answer.end(), exact.get());

    bool valid = false;
    int read = 0;
    bool serial = false;
    std::string text = "before", serialText = "before";
    {
        QuietStderr quiet;
        valid = kestrune::NetworkScanner::verifyReply(exact.get(), n);
        read = kestrune::NetworkScanner::readUlmeraReply(exact.get(), n, text);
        serial = kestrune::isSerialInfoReply(exact.get(), n, serialText);
    }

    // Own-box answer: 12 bytes at least, 55 AA F8, the XOR of bytes 2 to
    // n - 2 in byte n - 1; its text the n - 12 bytes from offset 11.
    const bool ownBox = n >= 12 && answer[0] == 0x55 && answer[1] == 0xAA && answer[2] == 0xF8 &&
                        Xor(answer, 2, n - 1) == answer[n - 1];
    if (valid != ownBox || read != (ownBox ? 0 : -1))
        Fail("own-box answer verdict");
    if (text != (ownBox ? std::string(answer.begin() + 11, answer.end() - 1) : "before"))
        Fail("own-box answer text");
    if (mend == 1 && n >= 12 && !ownBox)
        Fail("a good own-box answer refused");

    // Serial information: one whole good frame (size LEN + 7) 61 33 with
    // more than 12 data bytes; the text a length byte and that many bytes,
    // cut at the data's end and at the first NUL.
    bool expectedSerial = false;
    std::string expectedText = "before";
    if (n >= 10 && answer[0] == 0x55 && answer[1] == 0xAA) {
        const size_t length = size_t(answer[4]) << 8 | answer[5];
        if (length + 7 == n && Xor(answer, 2, n - 1) == answer[n - 1] && answer[7] == 0x61 &&
            answer[8] == 0x33 && length - 3 > 12) {
            expectedSerial = true;
            const Bytes data(answer.begin() + 9, answer.end() - 1);
            const size_t count = std::min<size_t>(data[0], data.size() - 1);
            expectedText.assign(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(count));
            expectedText = expectedText.substr(0, expectedText.find('\0'));
        }
    }
    if (serial != expectedSerial || serialText != expectedText)
        Fail("serial-information reply");
}

// The dotted-quad form of inet_pton: four decimal parts of one to three
// digits, each at most 255, without a leading zero.
bool DottedQuad(const std::string& text, uint8_t out[4]) {
    size_t part = 0, digits = 0;
    unsigned value = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            if (digits == 1 && value == 0)
                return false;
            value = value * 10 + unsigned(c - '0');
            if (++digits > 3 || value > 255)
                return false;
        } else if (c == '.' && digits != 0 && part < 4) {
            out[part++] = static_cast<uint8_t>(value);
            digits = 0;
            value = 0;
        } else {
            return false;
        }
    }
    return part == 4;
}

void CheckDotted(FuzzedDataProvider& in) {
    std::string text;
    if (in.ConsumeBool()) {
        // Parts that look like numbers, joined by dots.
        for (size_t parts = in.ConsumeIntegralInRange<size_t>(1, 6); parts > 0; --parts) {
            text += std::to_string(in.ConsumeIntegralInRange<int>(0, 300));
            if (in.ConsumeBool())
                text.insert(text.size() - 1, in.ConsumeBytesAsString(1));
            if (parts > 1)
                text += '.';
        }
    } else {
        text = in.ConsumeRemainingBytesAsString();
    }
    const uint16_t port = 22536;

    // Four dot-separated parts: the text up to its last dot, then 255.
    const size_t dots = std::count(text.begin(), text.end(), '.');
    const std::string expected = dots == 3 ? text.substr(0, text.rfind('.') + 1) + "255" : "";
    if (kestrune::gatewayBroadcastAddress(text) != expected)
        Fail("gateway broadcast address");

    const std::string cText = text.substr(0, text.find('\0'));
    uint8_t quad[4] = {};
    const bool parsed = DottedQuad(cText, quad);
    const bool broadcast = parsed && quad[0] == 255 && quad[1] == 255 && quad[2] == 255 && quad[3] == 255;
    sockaddr_in address{};
    std::memset(&address, 0x5A, sizeof address);
    const sockaddr_in before = address;
    const bool accepted = common::ParseIpv4Address(text.c_str(), port, address);
    if (accepted != (parsed && !broadcast))
        Fail("dotted address verdict");
    if (!accepted) {
        if (std::memcmp(&address, &before, sizeof address) != 0)
            Fail("a refused address written");
        return;
    }
    if (address.sin_family != AF_INET || address.sin_port != htons(port) ||
        std::memcmp(&address.sin_addr, quad, 4) != 0)
        Fail("dotted address value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        CheckAnswer(in);
    else
        CheckDotted(in);
    return 0;
}
