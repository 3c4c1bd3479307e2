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
constexpr std::size_t CHECKSUM_OFFSET = 148;
constexpr std::size_t CHECKSUM_SIZE = 8;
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

// Reads mode, size and mtime (octal text or base-256, see read_number_field).
// A field with no octal digit reads as 0; a base-256 value that does not fit
// 64 bits reads as 0 too (read_number_field tells it apart).
tar_entry decode_header(const tar_block& block);

// Reads an octal text field: blanks skipped, then digits up to the first
// character that is not 0-7 or the end of the field.
std::int64_t read_octal_field(const std::uint8_t* field, std::size_t width);

// Reads a numeric field in either encoding tar programs write. A first byte
// with its top bit set marks base-256: 0x80 a positive big-endian number in
// the remaining bits, 0xff a negative one in two's complement (GNU sizes of
// 8 GiB and more, times before 1970). Anything else is octal text as
// read_octal_field reads it. Returns false, with value 0, when a base-256
// number does not fit a signed 64-bit value.
bool read_number_field(const std::uint8_t* field, std::size_t width, std::int64_t& value);

// True when the header's checksum field matches the sum of its 512 bytes with
// the field itself counted as 8 blanks, summed as unsigned bytes or, as some
// old programs did, as signed bytes. A field without a digit matches nothing.
bool verify_header_checksum(const tar_block& block);

// True when all 512 bytes are 0.
bool is_zero_block(const tar_block& block);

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
// to show (the header's own in lsvol, the mapped one in unvol). The first
// column is the offset and octal mode with show_offsets, the mode letters
// without.
std::string format_entry_line(std::int64_t offset, const tar_entry& entry, const tar_block& block,
                              std::string_view shown_name, bool show_offsets);
// Prints that line on standard output.
void print_entry_line(std::int64_t offset, const tar_entry& entry, const tar_block& block,
                      std::string_view shown_name, bool show_offsets);
