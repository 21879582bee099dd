#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// The box frame as the device manager builds and checks it:
//   55 AA target source LEN(2, big-endian) serial command sub-command data... XOR
// LEN = data length + 3; the XOR covers every byte from the target to the
// last data byte; a frame is LEN + 7 bytes. A reply carries the request's
// command + 0x40 and the same sub-command.
inline constexpr uint8_t kFrameTargetMainUnit = 0xF0;
inline constexpr uint8_t kFrameTargetSystemSide = 0xF1;  // the box's system and Wi-Fi side
inline constexpr uint8_t kFrameSourcePc = 0xF8;
inline constexpr std::size_t kFrameMinSize = 10;  // a frame without data

// The process-wide frame serial counter (0 at start): increments it (255
// wraps to 0) and returns the new value, so the first frame carries 1.
// Atomic; any thread.
uint8_t nextFrameSerial();
// Sets the counter; the next frame carries value + 1.
void resetFrameSerial(uint8_t value);
// XOR of the bytes; 0 for none.
uint8_t frameXor(const uint8_t* bytes, std::size_t count);

// One frame, byte for byte as on the wire. Not shared between threads.
class BoxFrame {
public:
    // Builds a request with the next frame serial. False, frame untouched,
    // when exactly one of data and length is empty (data without a length, or
    // a length without data), or when the data do not fit LEN.
    bool build(uint8_t target, uint8_t source, uint8_t command, uint8_t subCommand, const uint8_t* data,
               std::size_t length);
    // Appends data to a built frame, updating LEN and the XOR. No data leaves
    // the frame as it is. True, or false (frame untouched) when the frame is
    // not built or LEN would overflow.
    bool appendData(const uint8_t* data, std::size_t length);

    // True for exactly one complete frame: at least 10 bytes, 55 AA, size
    // LEN + 7 and a matching XOR.
    static bool isValid(const uint8_t* bytes, std::size_t size);
    // Copies the bytes when isValid accepts them; false (frame unchanged) otherwise.
    bool assign(const uint8_t* bytes, std::size_t size);

    // The first data byte; null for a frame without data.
    const uint8_t* payload() const;
    // LEN - 3 (0 for an empty frame).
    uint16_t dataLength() const;

    const std::vector<uint8_t>& bytes() const { return m_Bytes; }
    std::size_t size() const { return m_Bytes.size(); }
    bool empty() const { return m_Bytes.empty(); }
    void clear() { m_Bytes.clear(); }
    // Bytes 6, 7 and 8; 0 for an empty frame.
    uint8_t serial() const { return m_Bytes.size() >= kFrameMinSize ? m_Bytes[6] : 0; }
    uint8_t command() const { return m_Bytes.size() >= kFrameMinSize ? m_Bytes[7] : 0; }
    uint8_t subCommand() const { return m_Bytes.size() >= kFrameMinSize ? m_Bytes[8] : 0; }

    // A frame whose data are a secret (a Wi-Fi key): the connections then log
    // only its first nine bytes. The Wi-Fi request 2C 12 counts as secret
    // without being marked.
    void markSecret() { m_Secret = true; }
    bool carriesSecret() const;

private:
    std::vector<uint8_t> m_Bytes;
    bool m_Secret = false;
};

// The longest frame the box sends (its buffer size); a sync pair announcing
// more is no frame start.
inline constexpr std::size_t kMaxFrameSize = 9216;

// Cuts the first complete valid frame out of received bytes: true with it in
// `frame`. Bytes in front of it that cannot start a frame are dropped with it;
// a frame not complete yet stays (with what follows) for the next bytes; when
// no frame is found only bytes that cannot start one are dropped. Pure: no
// I/O, no shared state.
bool cutFrame(std::vector<uint8_t>& buffer, BoxFrame& frame);

// Readers of reply payloads. Each returns false for a frame without data;
// a length field that runs past the data is cut at the data's end.

// The first data byte (a reply's status).
bool readReplyStatus(const BoxFrame& frame, int& status);
// The box mode of a 61 14 reply: its first data byte (0 boot loader, 1
// application, 2 J2534 mode). Boxes that know only one mode answer without
// data, which means mode 1.
int readBoxMode(const BoxFrame& frame);
// A length byte and that many bytes, cut at the first NUL (61 33: serial information).
bool readReplyText(const BoxFrame& frame, std::string& text);
// Two texts, each a 2-byte length and that many bytes, cut at the first NUL (61 03: identity).
bool readIdentityTexts(const BoxFrame& frame, std::string& first, std::string& second);
// Five entries, each a 2-byte length and that many bytes; each text is its
// entry after the entry's first byte, cut at the first NUL (61 05: versions).
bool readVersionTexts(const BoxFrame& frame, std::array<std::string, 5>& texts);
// Two texts, each a length byte and exactly that many bytes (6C 0A: system version).
bool readSystemVersionTexts(const BoxFrame& frame, std::string& first, std::string& second);
// True when the received bytes are one valid 61 33 frame with more than 12
// data bytes; `text` then holds its text as readReplyText reads it.
bool isSerialInfoReply(const uint8_t* bytes, std::size_t count, std::string& text);

}  // namespace kestrune
