/*
 * Walks the section table of an ELF file: header first, then section headers, then the name table,
 * by which the wanted section is found and copied out. The structures are read straight into
 * memory, so only files with the matching layout are accepted.
 */
#include "elfsection.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace zenta {
namespace {

bool readAt(std::ifstream &in, std::uint64_t offset, void *out, std::size_t size)
{
    in.seekg(std::streamoff(offset));
    in.read(static_cast<char *>(out), std::streamsize(size));
    return bool(in);
}

} // namespace

std::optional<std::string> readElfSection(const std::string &path, const std::string &name)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;

    Elf64_Ehdr header;
    // Requiring the name table's index to be below the section count also rules out an empty
    // table.
    if (!readAt(in, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return std::nullopt;

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(in, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return std::nullopt;

    const Elf64_Shdr &names = sections[header.e_shstrndx];
    // Sizes come from the file, so they are capped at 1 MiB before memory is allocated.
    if (names.sh_size > (1u << 20))
        return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    if (!readAt(in, names.sh_offset, nameTable.data(), nameTable.size()))
        return std::nullopt;

    for (const Elf64_Shdr &section : sections) {
        // A SHT_NOBITS section occupies no bytes in the file, so there is nothing to read.
        if (section.sh_name >= nameTable.size() || section.sh_type == SHT_NOBITS)
            continue;
        if (std::strncmp(nameTable.c_str() + section.sh_name, name.c_str(), nameTable.size() - section.sh_name) != 0)
            continue;
        if (section.sh_size > (1u << 20))
            return std::nullopt;
        std::string data(section.sh_size, '\0');
        if (!readAt(in, section.sh_offset, data.data(), data.size()))
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

std::optional<std::string> readProductVersionText(const std::string &path)
{
    auto data = readElfSection(path, ".zenta_version");
    if (!data)
        return std::nullopt;
    // Going through c_str() cuts the text at the first NUL.
    return std::string(data->c_str());
}

} // namespace zenta
