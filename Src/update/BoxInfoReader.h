#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Src/update/MySocket.h"

namespace pelloran32 {

// Status of every failure of the update and identity exports that report a
// text.
inline constexpr int kUpdateTextFailure = 250113;  // 0x3D101

// Reads the fields of a whole reply (command byte to last data byte), in
// order; an empty list when the reply is not of the reader's form
// (Src/update/IdentityReplies.h).
using ReplyReader = std::vector<std::string> (*)(const uint8_t* reply, std::size_t count);

// Up to three immediate exchanges of the 2-byte request; the first reply
// that gives as many fields as there are targets fills the targets in order.
// Without such a reply the targets keep their values.
void QueryBoxFields(const uint8_t request[2], const std::shared_ptr<MySocket>& socket, bool toMainUnit,
                    ReplyReader read, const std::vector<std::string*>& targets);

// Reads the networked box's identity and versions (the box at the setting
// UpdateBoxAddress): the system side's versions when readSystem is 1, the
// alphanumeric serial after a restart of the main unit when readAlphanumeric
// is 1. On success writes the text of quoted key/value pairs into `out`
// (capacity in *outLength on entry, bytes written on return; no NUL) and
// returns 0. On failure writes the reason the same way into `error` and
// returns kUpdateTextFailure. Null buffers or length cells are left alone.
// Blocks the caller (up to 10 s per box connection that fails, 4 s for a
// restart). Never throws.
int ReadBoxInfo(char* out, uint16_t* outLength, char* error, uint16_t* errorLength, uint8_t readSystem,
                uint8_t readAlphanumeric);

// Copies min(*length, text size) bytes of the text to `buffer` and stores
// that count in *length; nothing when either is null.
void CopyOutText(const std::string& text, char* buffer, uint16_t* length);

}  // namespace pelloran32
