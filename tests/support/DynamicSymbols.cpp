/*
 * Lists the symbols an ELF file defines by walking its section table, and asks the dynamic loader
 * whether a library is already in the process. The whole file is held in memory and its headers
 * and symbols come through one bounds-checked read, so one that lies outside the file throws. The
 * loader query leaves the reference count as it was.
 */
#include "tests/support/DynamicSymbols.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

template <typename T>
T ReadAt(const std::vector<char>& file, std::size_t offset) {
    // Subtracting after the first test cannot wrap, as offset + sizeof(T) could for a huge offset.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        throw std::runtime_error("ELF structure outside the file");
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

}  // namespace

std::set<std::string> DefinedDynamicSymbols(const std::filesystem::path& library) {
    std::ifstream in(library, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto header = ReadAt<Elf64_Ehdr>(file, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error(library.string() + " is not a 64-bit ELF file");

    std::set<std::string> names;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto section = ReadAt<Elf64_Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize);
        // A zero entry size would keep the symbol loop below at the same offset for ever.
        if (section.sh_type != SHT_DYNSYM || section.sh_entsize == 0)
            continue;
        // A symbol table's sh_link is the index of the section holding its names.
        const auto strings =
            ReadAt<Elf64_Shdr>(file, header.e_shoff + std::size_t{section.sh_link} * header.e_shentsize);
        if (strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size)
            throw std::runtime_error("ELF string table outside the file");
        for (std::size_t off = 0; off + section.sh_entsize <= section.sh_size; off += section.sh_entsize) {
            const auto symbol = ReadAt<Elf64_Sym>(file, section.sh_offset + off);
            // Undefined symbols are imports, and name offset 0 is the empty name.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= strings.sh_size)
                continue;
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            // Bounded by the table's end, in case the last name has no terminator.
            names.emplace(name, strnlen(name, strings.sh_size - symbol.st_name));
        }
    }
    return names;
}

bool IsMapped(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);  // NOLOAD still counted a reference
    return true;
}

}  // namespace testsupport
