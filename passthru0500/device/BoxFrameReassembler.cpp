/*
 * Appends each chunk to the leftover bytes, moves one position through them past noise and
 * finished frames, and erases everything before it once at the end.
 */
#include "passthru0500/device/BoxFrameReassembler.h"

#include "common/FrameCodec.h"

namespace pelloran50 {

void BoxFrameReassembler::Feed(const uint8_t* data, uint32_t length,
                               const std::function<void(ByteBuffer)>& onFrame) {
    if (data != nullptr && length != 0)
        m_Pending.insert(m_Pending.end(), data, data + length);
    const size_t size = m_Pending.size();
    const uint8_t* bytes = m_Pending.data();
    size_t pos = 0;
    while (pos < size) {
        // A frame starts at 55 AA (or at a 55 that ends the bytes so far).
        if (bytes[pos] != common::kFrameSync1 || (pos + 1 < size && bytes[pos + 1] != common::kFrameSync2)) {
            ++pos;
            continue;
        }
        if (size - pos < kHeaderBytes)
            break;
        // L counts sequence and payload, so L = 3 gives 10 bytes in all: 6 of header, 3 counted, 1
        // checksum.
        const std::size_t declared = common::FrameLength(bytes + pos);
        const std::size_t total = declared + common::kFrameOverheadBytes;
        if (declared == 0 || total > kMaxFrameBytes) {
            ++pos;
            continue;
        }
        if (size - pos < total)
            break;
        const uint8_t* frame = bytes + pos;
        if (!common::FrameXorMatches(frame, total)) {
            ++pos;
            continue;
        }
        // The loop still reads m_Pending through bytes and size, so onFrame must not call Feed or
        // Clear on this object.
        onFrame(ByteBuffer(frame, static_cast<int32_t>(total)));
        pos += total;
    }
    // After a break, pos is at the unfinished frame's 0x55, which therefore stays.
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace pelloran50
