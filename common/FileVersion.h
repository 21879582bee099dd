#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The file version of a deliverable: a note in its ELF file (owner
// "Pelloran", type 1, two 32-bit words: major << 16 | minor and
// build << 16 | revision), read by parsing the file, never by loading it.

// Places the note into the object that expands it (one per deliverable).
#define PELLORAN_FILE_VERSION_NOTE(major, minor, build, revision)                              \
    __attribute__((section(".note.pelloran.version"), used, aligned(4))) static const struct { \
        uint32_t NameSize, DescSize, Type;                                                     \
        char Name[12];                                                                         \
        uint32_t Version[2];                                                                   \
    } kPelloranFileVersionNote = {                                                             \
        9,                                                                                     \
        8,                                                                                     \
        1,                                                                                     \
        "Pelloran",                                                                            \
        {(uint32_t(major) << 16) | uint32_t(minor), (uint32_t(build) << 16) | uint32_t(revision)}}

namespace common {

// The two version words of the file; false for a missing or unreadable file,
// a file that is not ELF, or one without the note.
bool ReadFileVersion(const std::filesystem::path& file, uint32_t& mostSignificant,
                     uint32_t& leastSignificant);

// "0%d" / "0%d.%d" / "0%d.%d.%d" / "0%d.%d.%d.%d" for 1, 2, 3 or any other
// number of parts (1.16.0.0 with two parts: "01.16"); "" without a version.
std::string GetFileVersionText(const std::filesystem::path& file, int parts);

}  // namespace common
