// The symbol module of nametrace: one symbol table per program, loaded once
// from a program file (a COFF or a.out image, bare or behind one or more "MZ"
// stubs) and then read by the address lookups and the name lookups.
//
// Files of the module (all of symbolizer/*.cpp except the driver
// nametrace.cpp form the library `symbols`):
//   symbols.cpp  module state, image access, the bounded field reads,
//                load_symbols, load_image, copy_name, the sort orders
//   coff.cpp     read_coff_symbols, keep_coff_symbol, the COFF records
//   aout.cpp     read_aout_symbols (a.out images with their source-file and
//                source-line entries)
//   stabs.cpp    the stabs entry record shared by the a.out reader and the
//                reader of .stab/.stabstr sections in COFF images
//   dwarf.cpp    the DWARF line programs of .debug_line in COFF images
//   debug_lines.cpp  the line table decoded from debugging sections
//   lookup.cpp   value_to_name, value_to_line
//   names.cpp    name lookup and symbol listing
//   demangle.cpp C++ names through the runtime's demangler
//
// Rules for every reader: bytes from the image are read only through
// read_image_bytes, which never reads outside the image, and every field of
// a record is decoded through get_u8/get_le16/get_le32/get_le64 at a named
// offset, which never read outside the bytes held; every offset, count and
// index taken from the image is checked before use. A reader that meets an
// inconsistent image keeps what is consistent and calls report_bad_image
// once with what is wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// A kept symbol.
struct symbol_entry {
    const char* name = nullptr;  // into string_table, or a copy made by copy_name
    std::uint32_t value = 0;     // an address for code and data
    char kind = 0;               // class letter; uppercase for external symbols
};

// One line-number entry, 6 bytes as in a COFF line-number table.
#pragma pack(push, 2)
struct line_entry {
    std::uint32_t address = 0;   // code address at which the line begins
    std::uint16_t line = 0;      // source line number, absolute after loading
};
#pragma pack(pop)
static_assert(sizeof(line_entry) == 6, "a line entry is 6 bytes");

// A source file with its address range and its line entries.
struct source_file {
    const char* name = nullptr;       // as the image records it
    std::uint32_t first_address = 0;  // lowest address of the file's code
    std::uint32_t last_address = 0;   // highest address, inclusive
    const line_entry* lines = nullptr;  // first of the file's line entries, or none
    std::int32_t line_count = 0;      // entries from lines on that belong to the file
};

// One row of the line table decoded from debugging sections (DWARF line
// programs, stabs in COFF images): from address on, up to the next row, the
// code belongs to line of debug_file_names[file]. A row whose file is
// NO_DEBUG_FILE ends a stretch of code: no line from its address on.
struct debug_line_row {
    std::uint32_t address = 0;
    std::uint32_t line = 0;
    std::uint32_t file = 0;
};
constexpr std::uint32_t NO_DEBUG_FILE = 0xFFFFFFFFu;

// Module state. The readers append to symbols_by_value, source_files and the
// debug line table; load_symbols then sorts symbols_by_value and puts the
// debug line table in address order. symbols_by_name is built from
// symbols_by_value and sorted by name_order, the first time a name question
// needs it (an address question never does).
extern std::vector<symbol_entry> symbols_by_value;  // ascending by value
extern std::vector<symbol_entry> symbols_by_name;   // same records, ascending by name
// The values of symbols_by_value alone, in its order, made last by a load:
// the address lookups bisect this compact copy.
extern std::vector<std::uint32_t> symbol_values;
// The values that the first SYMBOL_TREE_LEVELS steps of every bisection of
// symbol_values probe, as a binary heap (node 1 the first probe, 2n and
// 2n + 1 the next ones below and above node n), so that those steps stay in
// a few cache lines. Empty for a small table.
constexpr int SYMBOL_TREE_LEVELS = 12;
extern std::vector<std::uint32_t> symbol_value_tree;
extern std::vector<source_file> source_files;       // in symbol-table order
// The indexes of the source files that have line entries, in order: the
// only ones an address question can stop at.
extern std::vector<std::int32_t> source_files_with_lines;
// The image's string table, read whole; byte 0 is set to 0 so that offset 0
// names the empty text. Names point into it. A reader that finds no usable
// table leaves it empty.
extern std::vector<char> string_table;
// Line tables that source files point into (COFF: one per section; a.out: one
// per source file). Kept until free_symbols.
extern std::vector<std::vector<line_entry>> line_tables;
// The line table of the debugging sections, ascending by address once loaded,
// and the file names its rows name (each name once).
extern std::vector<debug_line_row> debug_lines;
extern std::vector<const char*> debug_file_names;

// symbols_by_name, built and sorted on the first call after a load.
const std::vector<symbol_entry>& name_order();
// The number of kept symbols and of source files, from the vectors.
std::int32_t symbol_count();
std::int32_t source_file_count();

// An open image: a file opened through the host layer, or bytes in memory
// (tests and fuzzing).
struct image_stream {
    int handle = -1;                             // read through this host handle when >= 0
    std::span<const std::uint8_t> bytes;         // otherwise these bytes
    std::uint64_t size = 0;                      // size of the file or of bytes
    const char* path = "";                       // for messages
    int read_error = 0;                          // host error code of a failed read, else 0
};

// Reads count bytes at offset into destination. False, with nothing read,
// when the range lies (partly) outside the image or the read fails.
bool read_image_bytes(image_stream& stream, std::uint64_t offset, std::uint64_t count,
                      void* destination);
// Little-endian fields of bytes in memory; false when the field does not fit.
// Every record of an image is decoded through these; they are inline, as
// the readers call them for every byte of the debugging sections.
inline bool get_u8(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint8_t& value) {
    if (offset >= bytes.size()) return false;
    value = bytes[offset];
    return true;
}

inline bool get_le16(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint16_t& value) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return false;
    value = static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    return true;
}

inline bool get_le32(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint32_t& value) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return false;
    value = static_cast<std::uint32_t>(bytes[offset]) |
            static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
            static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    return true;
}

inline bool get_le64(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint64_t& value) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (offset > bytes.size() || bytes.size() - offset < 8) return false;
    get_le32(bytes, offset, low);
    get_le32(bytes, offset + 4, high);
    value = std::uint64_t(high) << 32 | low;
    return true;
}
// Writes "<program>: <what>\n" on standard error, only for the first problem
// of a load.
void report_bad_image(const image_stream& stream, const char* what);
// The text at offset in string_table, or nullptr when offset is not inside
// the table (the table always ends with a 0 byte).
const char* string_table_text(std::uint32_t offset);

// How a load ended.
enum class load_result {
    loaded,      // an image was read (perhaps with reported problems), or none was recognised
    not_opened,  // the file could not be opened or read; reported
    refused,     // a Windows PE image; reported
};

// Loads the table from the named program file (a DOS path, through the host
// layer). A file that cannot be opened gives "path: reason" on standard
// error and an empty table.
load_result load_symbols(const char* program_path);
// The same, from the bytes of a program file in memory.
load_result load_symbols_from_bytes(std::span<const std::uint8_t> bytes, const char* program_path);
// Recognises the image at offset (stub, COFF or a.out) and reads it.
load_result load_image(image_stream& stream, std::uint64_t offset);
// Fills the module state from the COFF image at offset.
void read_coff_symbols(image_stream& stream, std::uint64_t offset);
// Fills the module state from the a.out image at offset (aout.cpp).
void read_aout_symbols(image_stream& stream, std::uint64_t offset);
// The COFF keep rule on a symbol's name: a leading underscore, not
// "___gnu_compiled..." and not exactly "__DYNAMIC".
bool keep_coff_symbol(const char* name);
// A new text holding text up to its first 0 byte or n characters, terminated.
// The module owns it until free_symbols.
const char* copy_name(const char* text, std::size_t n);
// The sort orders: negative, 0 or positive as for qsort.
int compare_by_value(const symbol_entry& a, const symbol_entry& b);
int compare_by_name(const symbol_entry& a, const symbol_entry& b);
// Empties the table and frees all its memory, so that a new load can follow.
void free_symbols();

// The name of the symbol at or below value, with the distance in offset (when
// given); otherwise value as "%#lx" in a module buffer, with offset 0.
const char* value_to_name(std::uint32_t value, std::int32_t* offset);
// The source file of value and its line (in line), or nullptr. With exact set,
// only an entry that starts at value counts. COFF and a.out source files are
// asked first, then the line table of the debugging sections.
const char* value_to_line(std::uint32_t value, std::int32_t* line, bool exact);
