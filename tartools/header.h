// Tar header decoding and the entry line printed by lsvol and unvol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
constexpr std::size_t MAGIC_OFFSET = 257;
constexpr std::size_t PREFIX_OFFSET = 345;
constexpr std::size_t PREFIX_SIZE = 155;
// A header whose last four bytes hold "tar" and a 0 byte has a 131-byte prefix
// followed by access and change times.
constexpr std::size_t SHORT_PREFIX_SIZE = 131;
constexpr std::size_t TRAILER_OFFSET = 508;
// GNU headers: where a continued member's part begins, and the sparse map.
constexpr std::size_t GNU_OFFSET_OFFSET = 369;
constexpr std::size_t GNU_OFFSET_SIZE = 12;
constexpr std::size_t GNU_SPARSE_OFFSET = 386;       // 4 pairs of 12-byte offset and size
constexpr std::size_t GNU_SPARSE_HEADER_PAIRS = 4;
constexpr std::size_t GNU_IS_EXTENDED_OFFSET = 482;  // non-zero: an extension block follows
constexpr std::size_t GNU_REAL_SIZE_OFFSET = 483;
constexpr std::size_t GNU_REAL_SIZE_SIZE = 12;
constexpr std::size_t GNU_SPARSE_FIELD_SIZE = 12;
constexpr std::size_t GNU_EXTENSION_PAIRS = 21;      // pairs in an extension block, from offset 0
constexpr std::size_t GNU_EXTENSION_IS_EXTENDED_OFFSET = 504;

constexpr char TYPE_FILE = '0';
constexpr char TYPE_OLD_FILE = '\0';
constexpr char TYPE_HARD_LINK = '1';
constexpr char TYPE_SYMLINK = '2';
constexpr char TYPE_DIRECTORY = '5';
// Records that describe the next entry or the rest of the archive.
constexpr char TYPE_LONG_NAME = 'L';        // GNU: the next entry's full name
constexpr char TYPE_LONG_LINK = 'K';        // GNU: the next entry's full link target
constexpr char TYPE_PAX_HEADER = 'x';       // pax records for the next entry
constexpr char TYPE_PAX_GLOBAL = 'g';       // pax records for the rest of the archive
constexpr char TYPE_SOLARIS_HEADER = 'X';   // read as 'x'
// GNU entries of their own.
constexpr char TYPE_GNU_SPARSE = 'S';       // a file with holes, map in the header
constexpr char TYPE_GNU_LABEL = 'V';        // the volume label: no file
constexpr char TYPE_GNU_CONTINUED = 'M';    // the rest of a member begun on an earlier volume
constexpr char TYPE_GNU_DUMPDIR = 'D';      // a directory with a list of its names as data

// Mode bits that the tools look at.
constexpr std::int64_t MODE_DIRECTORY = 040000;
constexpr std::int64_t MODE_OWNER_READ = 0400;
constexpr std::int64_t MODE_OWNER_WRITE = 0200;
constexpr std::int64_t MODE_OWNER_EXECUTE = 0100;

// One stretch of data of a file with holes: where it lies in the file and
// how many bytes it has. The bytes between stretches are zeros.
struct sparse_chunk {
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

enum class sparse_format {
    none,
    map_known,    // GNU 'S' headers and pax 0.0 and 0.1: sparse_map holds the map
    map_in_data,  // pax 1.0: the map heads the member's data
};

// One entry as the walk decodes it from its header and the metadata records
// before it. Numbers are 64-bit (members of 2 GiB and more, times before 1970
// and past 2038 and 2106).
struct tar_entry {
    std::int64_t mode = 0;
    std::int64_t size = 0;         // the file's size, as listed and extracted
    std::int64_t mtime = 0;
    std::int64_t stored_size = 0;  // data bytes after the header in the archive
    std::string name;              // the full name (prefix, long name or pax path joined)
    std::string link_name;         // the full link target
    char typeflag = TYPE_FILE;
    std::int64_t continued_at = 0; // 'M': offset in the member where this part begins
    sparse_format sparse = sparse_format::none;
    std::vector<sparse_chunk> sparse_map;
};

// Reads the header alone: mode, size and mtime (octal text or base-256, see
// read_number_field; a field with no octal digit, or a base-256 value that
// does not fit 64 bits, reads as 0), the name with the ustar prefix joined,
// the link name and the typeflag. Metadata records are applied by the walk.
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

// True for a directory entry: typeflag '5' (or GNU's 'D'), or a name ending
// in '/'.
bool is_directory_entry(const tar_entry& entry);

// Bytes of data blocks after the header: the stored size rounded up to whole
// blocks. A directory entry and a hard link carry none, whatever their size
// field says.
std::int64_t data_span(const tar_entry& entry);
// The entry offset of the next header: one header block plus the data span.
std::int64_t next_entry_offset(std::int64_t offset, const tar_entry& entry);

// The entry line, line end included; shown_name is the name to show (the
// full name in lsvol, the mapped one in unvol). The first column is the
// offset and octal mode with show_offsets, the mode letters without; a
// symbolic link ends in " -> " and its target.
std::string format_entry_line(std::int64_t offset, const tar_entry& entry, std::string_view shown_name,
                              bool show_offsets);
// Prints that line on standard output.
void print_entry_line(std::int64_t offset, const tar_entry& entry, std::string_view shown_name,
                      bool show_offsets);
