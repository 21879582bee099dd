/*
 * Finds a version note in an ELF file with plain file reads and formats it as text.
 * ReadFileVersion checks the identification bytes and picks the 32-bit or 64-bit layout, then
 * ScanSections passes the bytes of small note sections to FindNote. The first note with the right
 * owner and type ends the search. GetFileVersionText builds on ReadFileVersion and turns its two
 * words into one to four numbers.
 */
#include "common/FileVersion.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace common {
namespace {

// Owner and type must stay equal to what PELLORAN_FILE_VERSION_NOTE writes; a change on one side
// alone makes the note unfindable.
constexpr char kNoteOwner[] = "Pelloran";
constexpr uint32_t kNoteType = 1;
// Version notes are tiny; anything larger is not ours.
constexpr uint64_t kMaxSectionSize = 4096;

bool ReadAt(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    // gcount shows a read cut short by the end of the file, so a truncated file gives false and
    // not a half-filled structure.
    return static_cast<std::size_t>(in.gcount()) == size;
}

// Walks the notes of one section's bytes.
bool FindNote(const std::vector<uint8_t>& bytes, uint32_t& ms, uint32_t& ls) {
    std::size_t at = 0;
    // Name and descriptor are each padded to four bytes: the 9-byte owner takes 12, so its
    // descriptor starts 24 bytes after the note does.
    auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
    // Twelve bytes are the three size and type words; a shorter remainder cannot hold a note.
    while (at + 12 <= bytes.size()) {
        uint32_t nameSize, descSize, type;
        std::memcpy(&nameSize, &bytes[at], 4);
        std::memcpy(&descSize, &bytes[at + 4], 4);
        std::memcpy(&type, &bytes[at + 8], 4);
        const std::size_t name = at + 12;
        const std::size_t desc = name + align4(nameSize);
        // Each size is bounded alone first, so the sum cannot wrap even with a 32-bit size_t.
        // Passing also proves that the name, which lies before the descriptor, is inside the
        // section.
        if (nameSize > bytes.size() || descSize > bytes.size() || desc + descSize > bytes.size())
            return false;
        // The name size counts the terminating zero, hence sizeof (9) and not the string length
        // (8).
        if (type == kNoteType && nameSize == sizeof kNoteOwner &&
            std::memcmp(&bytes[name], kNoteOwner, nameSize) == 0 && descSize >= 8) {
            std::memcpy(&ms, &bytes[desc], 4);
            std::memcpy(&ls, &bytes[desc + 4], 4);
            return true;
        }
        // Moves on by at least the 12 header bytes, so the loop ends even when both sizes are
        // zero.
        at = desc + align4(descSize);
    }
    return false;
}

// The 32-bit and 64-bit ELF structures share their field names, so one body serves both; only the
// types differ.
template <typename Ehdr, typename Shdr>
bool ScanSections(std::ifstream& in, uint32_t& ms, uint32_t& ls) {
    Ehdr header{};
    if (!ReadAt(in, 0, &header, sizeof header))
        return false;
    // The table is read straight into an array of Shdr, so the entry size must match exactly. The
    // limit on the count bounds the allocation a damaged header could ask for.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > 4096)
        return false;
    std::vector<Shdr> sections(header.e_shnum);
    if (!ReadAt(in, header.e_shoff, sections.data(), sizeof(Shdr) * sections.size()))
        return false;
    for (const Shdr& section : sections) {
        if (section.sh_type != SHT_NOTE || section.sh_size == 0 || section.sh_size > kMaxSectionSize)
            continue;
        std::vector<uint8_t> bytes(section.sh_size);
        if (!ReadAt(in, section.sh_offset, bytes.data(), bytes.size()))
            continue;
        if (FindNote(bytes, ms, ls))
            return true;
    }
    return false;
}

}  // namespace

bool ReadFileVersion(const std::filesystem::path& file, uint32_t& mostSignificant,
                     uint32_t& leastSignificant) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    unsigned char ident[EI_NIDENT] = {};
    if (!ReadAt(in, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    // Only files of this machine's byte order are read (the deliverables are).
    const bool littleEndian = ident[EI_DATA] == ELFDATA2LSB;
    // Header fields and note words are copied as they stand, with no byte swapping, so the other
    // byte order would give wrong offsets and versions.
    if (littleEndian != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__))
        return false;
    uint32_t ms = 0, ls = 0;
    bool found = false;
    if (ident[EI_CLASS] == ELFCLASS64) {
        found = ScanSections<Elf64_Ehdr, Elf64_Shdr>(in, ms, ls);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        found = ScanSections<Elf32_Ehdr, Elf32_Shdr>(in, ms, ls);
    }
    if (!found)
        return false;
    // Written only here, so the caller's variables keep their values on every failure.
    mostSignificant = ms;
    leastSignificant = ls;
    return true;
}

std::string GetFileVersionText(const std::filesystem::path& file, int parts) {
    uint32_t ms = 0, ls = 0;
    if (!ReadFileVersion(file, ms, ls))
        return "";
    char text[256];
    switch (parts) {
        case 1:
            // The 0 is a literal prefix, not padding: major 1 gives "01" and major 12 gives "012".
            std::snprintf(text, sizeof text, "0%u", ms >> 16);
            break;
        case 2:
            std::snprintf(text, sizeof text, "0%u.%u", ms >> 16, ms & 0xFFFF);
            break;
        case 3:
            std::snprintf(text, sizeof text, "0%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16);
            break;
        default:
            std::snprintf(text, sizeof text, "0%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
            break;
    }
    return text;
}

}  // namespace common
