/*
 * Cuts the reply out of a received chunk after two length tests, the head first because the length
 * is read from it.
 */
#include "Src/update/UpdateReply.h"

#include "common/FrameCodec.h"

namespace pelloran32 {
namespace {
constexpr std::size_t kFrameHead = common::kFrameCommandAt;  // 55 AA target source L(2) sequence
}  // namespace

UpdateReplyCheck ReplyOfChunk(const uint8_t* bytes, std::size_t count, std::vector<uint8_t>& reply) {
    if (bytes == nullptr || count < kFrameHead)
        return UpdateReplyCheck::ShorterThanHeader;
    const std::size_t size = common::FrameLength(bytes);
    if (kFrameHead + size > count)
        return UpdateReplyCheck::ShorterThanFrame;
    // With size 0 the - 1 would reach back before the data; size 3 gives two bytes, command and
    // sub-command.
    if (size == 0)
        reply.clear();
    else
        reply.assign(bytes + kFrameHead, bytes + kFrameHead + size - 1);
    return UpdateReplyCheck::Ok;
}

}  // namespace pelloran32
