/*
 * Builds, checks and decodes the frames exchanged with the box. build and appendData encode
 * requests, while cutFrame searches received bytes for a whole frame and copies it through assign,
 * which takes only what isValid accepts. The text readers walk the payload with PayloadReader,
 * which stops at the end of the data, so a wrong length field shortens a text instead of reaching
 * beyond the frame. Frames share no state except the atomic serial counter.
 */
#include "Kestrune/session/BoxFrame.h"

#include <atomic>

namespace kestrune {
namespace {

using common::kFrameHeaderBytes;
using common::kFrameRequestFields;

std::atomic<uint8_t> g_FrameSerial{0};

// Bounded reading of a payload.
class PayloadReader {
public:
    // Holds pointers into the frame's bytes, so the frame must outlive the reader and stay
    // unchanged. Without a payload both are null and valid() is false.
    explicit PayloadReader(const BoxFrame& frame)
        : m_At(frame.payload()),
          m_End(frame.payload() == nullptr ? nullptr : frame.payload() + frame.dataLength()) {}

    bool valid() const { return m_At != nullptr; }
    // Yields 0 past the end, so a missing length field reads as an empty text.
    std::size_t u8() {
        if (m_At >= m_End)
            return 0;
        return *m_At++;
    }
    std::size_t u16() {
        // Read in its own statement because the operands of | have no fixed evaluation order. The
        // bytes 01 2C give 300.
        const std::size_t high = u8();
        return high << 8 | u8();
    }
    // The next n bytes, fewer at the end of the data.
    std::string take(std::size_t n) {
        const std::size_t left = static_cast<std::size_t>(m_End - m_At);
        if (n > left)
            n = left;
        std::string bytes(reinterpret_cast<const char*>(m_At), n);
        m_At += n;
        return bytes;
    }

private:
    const uint8_t* m_At;
    const uint8_t* m_End;
};

std::string CutAtNul(std::string text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

}  // namespace

uint8_t nextFrameSerial() {
    // fetch_add returns the value before the increment, hence the second + 1; the cast turns 256
    // into 0.
    return static_cast<uint8_t>(g_FrameSerial.fetch_add(1) + 1);
}

void resetFrameSerial(uint8_t value) {
    g_FrameSerial.store(value);
}

bool BoxFrame::build(uint8_t target, uint8_t source, uint8_t command, uint8_t subCommand, const uint8_t* data,
                     std::size_t length) {
    if ((data == nullptr) != (length == 0))
        return false;
    // LEN also counts serial, command and sub-command, which lowers the limit for the data.
    if (length > common::kFrameMaxLength - kFrameRequestFields)
        return false;
    // Encoding into a new vector and swapping it in at the end allows data to point into this
    // frame's own bytes.
    std::vector<uint8_t> bytes(length + kFrameMinSize);
    const common::FrameHead head{target, source, nextFrameSerial()};
    common::EncodeRequest(head, command, subCommand, data, length, bytes.data(), bytes.size());
    m_Bytes.swap(bytes);
    // Building clears the mark, so markSecret has to come after build; appendData keeps it.
    m_Secret = false;
    return true;
}

bool BoxFrame::appendData(const uint8_t* data, std::size_t length) {
    if (m_Bytes.size() < kFrameMinSize)
        return false;
    if (data == nullptr || length == 0)
        return true;
    const std::size_t oldLength = m_Bytes.size() - kFrameMinSize;
    if (oldLength + length > common::kFrameMaxLength - kFrameRequestFields)
        return false;
    // Takes the old data without header and XOR. A 12-byte frame holds 2 data bytes; appending 3
    // gives 5 data bytes and a 15-byte frame.
    std::vector<uint8_t> joined(m_Bytes.begin() + common::kFrameDataAt, m_Bytes.end() - 1);
    joined.insert(joined.end(), data, data + length);
    std::vector<uint8_t> bytes(joined.size() + kFrameMinSize);
    // Keeps the frame's serial, so appending uses up no number from the counter.
    const common::FrameHead head{m_Bytes[2], m_Bytes[3], serial()};
    common::EncodeRequest(head, command(), subCommand(), joined.data(), joined.size(), bytes.data(),
                          bytes.size());
    m_Bytes.swap(bytes);
    return true;
}

bool BoxFrame::isValid(const uint8_t* bytes, std::size_t size) {
    return common::IsWholeFrame(bytes, size);
}

bool BoxFrame::assign(const uint8_t* bytes, std::size_t size) {
    if (!isValid(bytes, size))
        return false;
    m_Bytes.assign(bytes, bytes + size);
    m_Secret = false;
    return true;
}

const uint8_t* BoxFrame::payload() const {
    return m_Bytes.size() > kFrameMinSize ? m_Bytes.data() + common::kFrameDataAt : nullptr;
}

uint16_t BoxFrame::dataLength() const {
    if (m_Bytes.size() < kFrameHeaderBytes)
        return 0;
    // Stored bytes are a whole frame of at least 10 bytes, so LEN is at least 3 and the
    // subtraction cannot wrap.
    return static_cast<uint16_t>(common::FrameLength(m_Bytes.data()) - kFrameRequestFields);
}

bool BoxFrame::carriesSecret() const {
    return m_Secret || (command() == 0x2C && subCommand() == 0x12);
}

bool cutFrame(std::vector<uint8_t>& buffer, BoxFrame& frame) {
    const std::size_t size = buffer.size();
    // The value size means that no unfinished start has been seen; only the earliest one is
    // recorded.
    std::size_t keepFrom = size;  // where a frame may still be completed by later bytes
    for (std::size_t p = 0; p + 1 < size; ++p) {
        if (buffer[p] != common::kFrameSync1 || buffer[p + 1] != common::kFrameSync2)
            continue;
        // The length field has not fully arrived. A later start would have even fewer bytes, so
        // the search ends.
        if (size - p < kFrameHeaderBytes) {
            if (keepFrom == size)
                keepFrom = p;
            break;
        }
        const std::size_t total = common::FrameLength(buffer.data() + p) + common::kFrameOverheadBytes;
        // Without this limit, a chance sync pair with a huge length would hold back the buffer
        // while waiting for bytes that never come.
        if (total > kMaxFrameSize)
            continue;
        if (size - p < total) {
            if (keepFrom == size)
                keepFrom = p;
            continue;  // not complete yet; a complete frame further on may still be here
        }
        // On a bad checksum the search resumes at the next byte, not after total, because a real
        // frame may begin inside the false one.
        if (frame.assign(buffer.data() + p, total)) {
            // What lies before it can no longer become a frame.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p + total));
            return true;
        }
    }
    // A lone 0x55 at the end may be the start of the next frame.
    if (keepFrom == size && size > 0 && buffer[size - 1] == common::kFrameSync1)
        keepFrom = size - 1;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    return false;
}

bool readReplyStatus(const BoxFrame& frame, int& status) {
    if (frame.payload() == nullptr)
        return false;
    status = frame.payload()[0];
    return true;
}

int readBoxMode(const BoxFrame& frame) {
    // Stays 1 without a payload, because readReplyStatus then leaves its argument alone.
    int mode = 1;
    readReplyStatus(frame, mode);
    return mode;
}

bool readReplyText(const BoxFrame& frame, std::string& text) {
    PayloadReader in(frame);
    if (!in.valid())
        return false;
    const std::size_t length = in.u8();
    text = CutAtNul(in.take(length));
    return true;
}

bool readIdentityTexts(const BoxFrame& frame, std::string& first, std::string& second) {
    PayloadReader in(frame);
    if (!in.valid())
        return false;
    first = CutAtNul(in.take(in.u16()));
    second = CutAtNul(in.take(in.u16()));
    return true;
}

bool readVersionTexts(const BoxFrame& frame, std::array<std::string, 5>& texts) {
    PayloadReader in(frame);
    if (!in.valid())
        return false;
    for (std::string& text : texts) {
        const std::string entry = in.take(in.u16());
        // substr(1) would throw on an empty entry, hence the test. The bytes 00 04 01 31 2E 30
        // give "1.0".
        text = entry.empty() ? std::string() : CutAtNul(entry.substr(1));
    }
    return true;
}

bool readSystemVersionTexts(const BoxFrame& frame, std::string& first, std::string& second) {
    PayloadReader in(frame);
    if (!in.valid())
        return false;
    first = in.take(in.u8());
    second = in.take(in.u8());
    return true;
}

bool isSerialInfoReply(const uint8_t* bytes, std::size_t count, std::string& text) {
    BoxFrame frame;
    if (!frame.assign(bytes, count))
        return false;
    if (frame.command() != 0x61 || frame.subCommand() != 0x33 || frame.dataLength() <= 12)
        return false;
    return readReplyText(frame, text);
}

}  // namespace kestrune
