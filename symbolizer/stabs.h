// The stabs entry: the 12-byte record of an a.out symbol table and of a
// .stab section, shared by the a.out reader and the reader of stabs in COFF
// images.
#pragma once

#include <cstdint>
#include <span>

constexpr std::size_t STAB_SIZE = 12;

// Types of the entries the readers look at (the external bit cleared).
constexpr std::uint8_t STAB_EXTERNAL = 0x01;   // bit 0 of an a.out symbol's type
constexpr std::uint8_t STAB_UNIT_HEADER = 0x00;  // in a .stab section: the header of one object's entries
constexpr std::uint8_t STAB_FUNCTION = 0x24;     // N_FUN: a function's start, or (no name) its end
constexpr std::uint8_t STAB_SOURCE_LINE = 0x44;  // N_SLINE: description = line, value = address
constexpr std::uint8_t STAB_SOURCE_FILE = 0x64;  // N_SO: a source file, or a directory (name ending '/')
constexpr std::uint8_t STAB_INCLUDED_FILE = 0x84;  // N_SOL: the lines that follow are of this file

// One entry.
struct stab_entry {
    std::uint32_t name_offset = 0;  // into the string table
    std::uint8_t type = 0;
    std::uint8_t other = 0;
    std::uint16_t description = 0;  // the line number of a source-line entry
    std::uint32_t value = 0;
};

// Decodes the entry at offset; false when it does not fit in bytes.
bool read_stab_entry(std::span<const std::uint8_t> bytes, std::size_t offset, stab_entry& entry);
// Whether a source-file entry's name is a directory ("/usr/src/"), which names
// no file of its own.
bool stab_names_directory(const char* name);
