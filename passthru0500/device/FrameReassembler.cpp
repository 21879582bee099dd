#include "passthru0500/device/FrameReassembler.h"

#include <algorithm>

#include "passthru0500/device/BoxFrameCodec.h"

namespace pelloran50 {
namespace {
// A 16-bit store index never passes it.
constexpr size_t kWorkBufferSize = 65536;
}  // namespace

FrameReassembler::FrameReassembler() : m_Work(kWorkBufferSize) {}

// Frames are 55 AA target source L(2) sequence payload XOR, L counting the
// sequence byte and the payload. The parser keeps the semantics of a 16-bit
// store index over a buffer that reads zero past what it holds: `written`
// marks how far it holds bytes since it was last emptied.
void FrameReassembler::Feed(const uint8_t* data, int length, const std::function<void(ByteBuffer)>& onFrame) {
    uint16_t i = 0;
    uint16_t need = 0;
    bool inFrame = false;
    uint32_t written = 0;
    const auto at = [&](uint32_t k) -> uint8_t { return k < written ? m_Work[k] : 0; };
    const auto empty = [&] {
        i = 0;
        written = 0;
    };

    for (int n = 0; n < length; ++n) {
        const uint8_t b = data[n];
        bool again = true;
        while (again) {
            again = false;
            m_Work[i] = b;
            if (uint32_t(i) + 1 > written)
                written = uint32_t(i) + 1;
            ++i;
            if (at(0) == 0x55 && at(1) == 0xAA) {
                if (!inFrame && i >= 6) {
                    const uint32_t declared = uint32_t(at(4)) * 256 + at(5);
                    // A frame longer than the 16-bit index can count
                    // (L above 65528) is never complete: its count must not
                    // wrap to a few bytes and pass a header for a frame.
                    if (declared != 0 && declared + 7 <= 0xFFFF) {
                        need = static_cast<uint16_t>(declared + 7);
                        inFrame = true;
                    }
                }
                if (need != 0 && need == i) {
                    inFrame = false;
                    need = 0;
                    if (i >= 3 && m_Work[i - 1] == BoxFrameCodec::Checksum(m_Work.data() + 2, uint32_t(i) - 3)) {
                        onFrame(ByteBuffer(m_Work.data(), i));
                    }
                    empty();
                }
            } else {
                empty();
                if (m_Pending.Size() > 0 && b != 0x55) {
                    // The byte continues the frame an earlier chunk began.
                    const uint32_t size = std::min<uint32_t>(m_Pending.Size(), kWorkBufferSize - 1);
                    std::copy(m_Pending.Data(), m_Pending.Data() + size, m_Work.begin());
                    i = static_cast<uint16_t>(size);
                    written = size;
                    m_Pending.Clear();
                    again = true;
                } else if (b == 0x55) {
                    m_Pending.Clear();
                    m_Work[0] = 0x55;
                    i = 1;
                    written = 1;
                }
            }
        }
    }
    if (i > 0)
        m_Pending = ByteBuffer(m_Work.data(), i);
    else
        m_Pending.Clear();
}

}  // namespace pelloran50
