// Tar header decoding and the entry line printed by lsvol and unvol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "reader.h"

// Header fields: offsets and widths in the 512-byte block.
constexpr std::size_t NAME_OFFSET = 0;
constexpr std::size_t NAME_SIZE = 100;
constexpr std::size_t MODE_OFFSET = 100;
constexpr std::size_t MODE_SIZE = 8;
constexpr std::size_t SIZE_OFFSET = 124;
constexpr std::size_t SIZE_SIZE = 12;
constexpr std::size_t MTIME_OFFSET = 136;
constexpr std::size_t MTIME_SIZE = 12;
constexpr std::size_t TYPEFLAG_OFFSET = 156;
constexpr std::size_t LINKNAME_OFFSET = 157;
constexpr std::size_t LINKNAME_SIZE = 100;

constexpr char TYPE_SYMLINK = '2';

// Mode bits that the tools look at.
constexpr std::int64_t MODE_DIRECTORY = 040000;
constexpr std::int64_t MODE_OWNER_READ = 0400;
constexpr std::int64_t MODE_OWNER_WRITE = 0200;
constexpr std::int64_t MODE_OWNER_EXECUTE = 0100;

// The decoded numeric fields of a header. Octal fields hold up to 12 digits,
// so the values are kept 64-bit (members of 2 GiB and more, times past 2038).
struct tar_entry {
    std::int64_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// First column of the entry line: offset and octal mode when on, mode letters
// when off. Starts off.
extern bool show_offsets;

// Reads mode, size and mtime as octal text. A field with no octal digit reads
// as 0; the checksum is not examined and no header is rejected.
tar_entry decode_header(const tar_block& block);

// Reads an octal text field: blanks skipped, then digits up to the first
// character that is not 0-7 or the end of the field.
std::int64_t read_octal_field(const std::uint8_t* field, std::size_t width);

// True when the block ends the archive (its name begins with a 0 byte).
bool is_end_of_archive(const tar_block& block);

// The name and link name, up to the first 0 byte or the whole 100-byte field.
std::string_view header_name(const tar_block& block);
std::string_view header_link_name(const tar_block& block);
char header_typeflag(const tar_block& block);

// Bytes of data blocks after the header: size rounded up to whole blocks.
std::int64_t data_span(const tar_entry& entry);
// The entry offset of the next header: one header block plus the data span.
std::int64_t next_entry_offset(std::int64_t offset, const tar_entry& entry);

// The entry line for one header, line end included; shown_name is the name
// to show (the header's own in lsvol, the mapped one in unvol).
std::string format_entry_line(std::int64_t offset, const tar_entry& entry, const tar_block& block,
                              std::string_view shown_name);
// Prints that line on standard output.
void print_entry_line(std::int64_t offset, const tar_entry& entry, const tar_block& block,
                      std::string_view shown_name);
