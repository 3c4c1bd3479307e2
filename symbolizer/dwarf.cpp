// DWARF line programs: the units of a .debug_line section (versions 2 to 5,
// 32-bit and 64-bit offsets), their directory and file tables, and the rows
// their programs give, added to the debug line table. Every field is read
// through a cursor that stops at the end of its unit; a unit that runs past
// its end, or holds what no producer writes, is reported once and stops
// there, keeping the sequences it finished.
#include "debug_lines.h"
#include "symbols.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Unit header fields, in order.
constexpr std::uint32_t LENGTH_64_BIT = 0xFFFFFFFFu;  // an initial length that announces 64-bit offsets
constexpr std::uint32_t LENGTH_RESERVED = 0xFFFFFFF0u;
constexpr std::uint16_t VERSION_FIRST = 2;
constexpr std::uint16_t VERSION_LAST = 5;
constexpr std::uint64_t COMPILATION_DIRECTORY = 0;  // directory number 0 in every version

// Standard opcodes.
constexpr std::uint8_t DW_LNS_copy = 1;
constexpr std::uint8_t DW_LNS_advance_pc = 2;
constexpr std::uint8_t DW_LNS_advance_line = 3;
constexpr std::uint8_t DW_LNS_set_file = 4;
constexpr std::uint8_t DW_LNS_set_column = 5;
constexpr std::uint8_t DW_LNS_negate_stmt = 6;
constexpr std::uint8_t DW_LNS_set_basic_block = 7;
constexpr std::uint8_t DW_LNS_const_add_pc = 8;
constexpr std::uint8_t DW_LNS_fixed_advance_pc = 9;
constexpr std::uint8_t DW_LNS_set_prologue_end = 10;
constexpr std::uint8_t DW_LNS_set_epilogue_begin = 11;
constexpr std::uint8_t DW_LNS_set_isa = 12;
// Extended opcodes (after a 0 byte and a length).
constexpr std::uint8_t DW_LNE_end_sequence = 1;
constexpr std::uint8_t DW_LNE_set_address = 2;
constexpr std::uint8_t DW_LNE_define_file = 3;

// Version 5 entry formats: content types and forms.
constexpr std::uint64_t DW_LNCT_path = 1;
constexpr std::uint64_t DW_LNCT_directory_index = 2;
constexpr std::uint64_t DW_FORM_block2 = 0x03;
constexpr std::uint64_t DW_FORM_block4 = 0x04;
constexpr std::uint64_t DW_FORM_data2 = 0x05;
constexpr std::uint64_t DW_FORM_data4 = 0x06;
constexpr std::uint64_t DW_FORM_data8 = 0x07;
constexpr std::uint64_t DW_FORM_string = 0x08;
constexpr std::uint64_t DW_FORM_block = 0x09;
constexpr std::uint64_t DW_FORM_block1 = 0x0a;
constexpr std::uint64_t DW_FORM_data1 = 0x0b;
constexpr std::uint64_t DW_FORM_sdata = 0x0d;
constexpr std::uint64_t DW_FORM_strp = 0x0e;
constexpr std::uint64_t DW_FORM_udata = 0x0f;
constexpr std::uint64_t DW_FORM_strx = 0x1a;
constexpr std::uint64_t DW_FORM_data16 = 0x1e;
constexpr std::uint64_t DW_FORM_line_strp = 0x1f;
constexpr std::uint64_t DW_FORM_strx1 = 0x25;
constexpr std::uint64_t DW_FORM_strx4 = 0x28;

// A position in bytes that never moves past their end: a read that would
// fails and leaves ok clear for good.
struct byte_cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
    bool ok = true;
};

bool fail(byte_cursor& c) {
    c.ok = false;
    return false;
}

bool read_u8(byte_cursor& c, std::uint8_t& value) {
    if (!c.ok || !get_u8(c.bytes, c.position, value)) return fail(c);
    c.position += 1;
    return true;
}

bool read_u16(byte_cursor& c, std::uint16_t& value) {
    if (!c.ok || !get_le16(c.bytes, c.position, value)) return fail(c);
    c.position += 2;
    return true;
}

bool read_u32(byte_cursor& c, std::uint32_t& value) {
    if (!c.ok || !get_le32(c.bytes, c.position, value)) return fail(c);
    c.position += 4;
    return true;
}

bool read_u64(byte_cursor& c, std::uint64_t& value) {
    if (!c.ok || !get_le64(c.bytes, c.position, value)) return fail(c);
    c.position += 8;
    return true;
}

// A 32-bit or 64-bit offset, as the unit's format says.
bool read_offset(byte_cursor& c, bool offsets_64, std::uint64_t& value) {
    if (offsets_64) return read_u64(c, value);
    std::uint32_t value32 = 0;
    if (!read_u32(c, value32)) return false;
    value = value32;
    return true;
}

bool skip(byte_cursor& c, std::uint64_t count) {
    if (!c.ok || count > c.bytes.size() - c.position) return fail(c);
    c.position += static_cast<std::size_t>(count);
    return true;
}

// Unsigned LEB128; bits beyond 64 are dropped.
bool read_uleb(byte_cursor& c, std::uint64_t& value) {
    value = 0;
    unsigned shift = 0;
    for (;;) {
        std::uint8_t byte = 0;
        if (!read_u8(c, byte)) return false;
        if (shift < 64) value |= std::uint64_t(byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) return true;
    }
}

bool read_sleb(byte_cursor& c, std::int64_t& value) {
    std::uint64_t bits = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    do {
        if (!read_u8(c, byte)) return false;
        if (shift < 64) bits |= std::uint64_t(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) bits |= ~std::uint64_t(0) << shift;
    value = static_cast<std::int64_t>(bits);
    return true;
}

// A terminated text inside the cursor's bytes; the cursor moves past its 0.
bool read_text(byte_cursor& c, const char*& text, std::size_t& length) {
    if (!c.ok || c.position >= c.bytes.size()) return fail(c);
    const void* end = std::memchr(c.bytes.data() + c.position, 0, c.bytes.size() - c.position);
    if (end == nullptr) return fail(c);
    text = reinterpret_cast<const char*>(c.bytes.data() + c.position);
    length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (c.bytes.data() + c.position));
    c.position += length + 1;
    return true;
}

// The terminated text at offset of a string section, or nullptr.
const char* section_text(std::span<const std::uint8_t> section, std::uint64_t offset) {
    if (offset >= section.size()) return nullptr;
    if (std::memchr(section.data() + offset, 0, section.size() - offset) == nullptr) return nullptr;
    return reinterpret_cast<const char*>(section.data() + offset);
}

// The sections a unit's names may lie in.
struct string_sections {
    std::span<const std::uint8_t> line_str;
    std::span<const std::uint8_t> str;
};

// A directory or file of a unit's tables.
struct path_entry {
    std::string name;
    std::uint64_t directory = 0;
};

// Reads one value of a version 5 entry in the given form. A path comes back
// in text (when the form gives text), a number in number. False when the
// form is unknown or the value does not fit.
bool read_form(byte_cursor& c, std::uint64_t form, bool offsets_64, const string_sections& strings,
               std::string& text, std::uint64_t& number, bool& have_text) {
    have_text = false;
    std::uint64_t offset = 0;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::int64_t signed_value = 0;
    const char* found = nullptr;
    std::size_t length = 0;
    switch (form) {
    case DW_FORM_string:
        if (!read_text(c, found, length)) return false;
        text.assign(found, length);
        have_text = true;
        return true;
    case DW_FORM_line_strp:
    case DW_FORM_strp:
        if (!read_offset(c, offsets_64, offset)) return false;
        found = section_text(form == DW_FORM_line_strp ? strings.line_str : strings.str, offset);
        if (found != nullptr) {
            text = found;
            have_text = true;
        }
        return true;
    case DW_FORM_strx:
    case DW_FORM_udata:
        return read_uleb(c, number);
    case DW_FORM_sdata:
        if (!read_sleb(c, signed_value)) return false;
        number = static_cast<std::uint64_t>(signed_value);
        return true;
    case DW_FORM_data1:
        if (!read_u8(c, u8)) return false;
        number = u8;
        return true;
    case DW_FORM_data2:
        if (!read_u16(c, u16)) return false;
        number = u16;
        return true;
    case DW_FORM_data4:
        if (!read_u32(c, u32)) return false;
        number = u32;
        return true;
    case DW_FORM_data8:
        return read_u64(c, number);
    case DW_FORM_data16:
        return skip(c, 16);
    case DW_FORM_block:
        return read_uleb(c, number) && skip(c, number);
    case DW_FORM_block1:
        return read_u8(c, u8) && skip(c, u8);
    case DW_FORM_block2:
        return read_u16(c, u16) && skip(c, u16);
    case DW_FORM_block4:
        return read_u32(c, u32) && skip(c, u32);
    default:
        // The indexed strings (strx1 to strx4) need the string offsets of a
        // compilation unit: their names stay unknown.
        if (form >= DW_FORM_strx1 && form <= DW_FORM_strx4) return skip(c, form - DW_FORM_strx1 + 1);
        return fail(c);
    }
}

// Reads a version 5 table (directories or files): its entry format, its
// count and its entries.
bool read_v5_table(byte_cursor& c, bool offsets_64, const string_sections& strings,
                   std::vector<path_entry>& entries) {
    std::uint8_t format_count = 0;
    if (!read_u8(c, format_count)) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> format(format_count);
    for (auto& [content, form] : format)
        if (!read_uleb(c, content) || !read_uleb(c, form)) return false;
    std::uint64_t count = 0;
    if (!read_uleb(c, count)) return false;
    // Each entry takes at least one byte, unless it has no fields at all.
    if (count > c.bytes.size() - c.position && format_count != 0) return fail(c);
    if (format_count == 0 && count != 0) return fail(c);
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        path_entry entry;
        for (const auto& [content, form] : format) {
            std::string text;
            std::uint64_t number = 0;
            bool have_text = false;
            if (!read_form(c, form, offsets_64, strings, text, number, have_text)) return false;
            if (content == DW_LNCT_path && have_text) entry.name = std::move(text);
            if (content == DW_LNCT_directory_index) entry.directory = number;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

bool is_absolute(const std::string& name) {
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    return name.size() >= 2 && name[1] == ':';
}

// A file's name as the program's tables give it: the name alone when it lies
// in the compilation directory (directory 0) or is absolute, else its
// directory, '/' and the name.
std::uint32_t file_index(const path_entry& file, const std::vector<path_entry>& directories) {
    std::string name = file.name;
    if (file.directory != COMPILATION_DIRECTORY && !is_absolute(name) && file.directory < directories.size()) {
        const std::string& directory = directories[static_cast<std::size_t>(file.directory)].name;
        if (!directory.empty()) name = directory + (directory.back() == '/' ? "" : "/") + name;
    }
    if (file.name.empty()) return NO_DEBUG_FILE;
    return debug_file_index(name.data(), name.size());
}

// The header of a unit, the fields the program needs.
struct line_header {
    std::uint16_t version = 0;
    std::uint8_t minimum_instruction_length = 1;
    std::uint8_t maximum_operations = 1;
    bool default_is_stmt = true;
    std::int8_t line_base = 0;
    std::uint8_t line_range = 1;
    std::uint8_t opcode_base = 1;
    std::vector<std::uint8_t> standard_opcode_lengths;  // for opcodes 1 .. opcode_base - 1
};

// The registers of the line-number state machine that give rows.
struct line_state {
    std::uint64_t address = 0;
    std::uint64_t op_index = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
};

// Where a unit's finished sequences go: into the debug line table, or, on a
// first pass over the section, only into a count of their rows, so that the
// table can be allocated once at its full size.
struct sequence_sink {
    bool counting = false;
    std::size_t rows = 0;
};

// Runs one unit's program (the bytes after its header) and adds its
// sequences: rows go straight into debug_lines, and first is where the
// sequence being decoded starts there. file_indexes maps the program's file
// numbers to names. False when the program runs past the unit or holds a
// bad operand.
bool run_line_program(byte_cursor& c, const line_header& header, std::vector<std::uint32_t>& file_indexes,
                      std::uint64_t first_file_number, sequence_sink& sink, std::size_t& first) {
    line_state state;
    auto row_file = [&]() -> std::uint32_t {
        if (state.file < first_file_number || state.file - first_file_number >= file_indexes.size())
            return NO_DEBUG_FILE;
        return file_indexes[static_cast<std::size_t>(state.file - first_file_number)];
    };
    auto emit = [&]() {
        // Counting takes every row, also those of a sequence left without
        // its end, so that filling never outgrows the room made.
        if (sink.counting) {
            ++sink.rows;
            return;
        }
        // A row without a file, or one for line 0 (code of no source line),
        // ends what came before it.
        std::uint32_t file = state.line == 0 ? NO_DEBUG_FILE : row_file();
        debug_lines.push_back({static_cast<std::uint32_t>(state.address),
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(state.line, 0xFFFFFFFFu)), file});
    };
    auto advance = [&](std::uint64_t operation_advance) {
        if (header.maximum_operations <= 1) {
            state.address += header.minimum_instruction_length * operation_advance;
        } else {
            std::uint64_t total = state.op_index + operation_advance;
            state.address += header.minimum_instruction_length * (total / header.maximum_operations);
            state.op_index = total % header.maximum_operations;
        }
    };
    while (c.position < c.bytes.size()) {
        std::uint8_t opcode = 0;
        if (!read_u8(c, opcode)) return false;
        if (opcode >= header.opcode_base) {
            std::uint8_t adjusted = static_cast<std::uint8_t>(opcode - header.opcode_base);
            advance(adjusted / header.line_range);
            state.line += static_cast<std::uint64_t>(std::int64_t(header.line_base) + adjusted % header.line_range);
            emit();
            continue;
        }
        std::uint64_t operand = 0;
        std::int64_t signed_operand = 0;
        std::uint16_t u16 = 0;
        switch (opcode) {
        case 0: {
            std::uint64_t length = 0;
            std::uint8_t sub = 0;
            if (!read_uleb(c, length) || length == 0 || length > c.bytes.size() - c.position) return fail(c);
            std::size_t end = c.position + static_cast<std::size_t>(length);
            if (!read_u8(c, sub)) return false;
            if (sub == DW_LNE_end_sequence) {
                emit();
                if (!sink.counting) {
                    debug_lines.back().file = NO_DEBUG_FILE;
                    close_debug_sequence(first, true);
                    first = debug_lines.size();
                }
                state = line_state{};
            } else if (sub == DW_LNE_set_address) {
                std::size_t size = end - c.position;
                std::uint32_t address32 = 0;
                std::uint64_t address64 = 0;
                if (size == 4 && read_u32(c, address32)) state.address = address32;
                else if (size == 8 && read_u64(c, address64)) state.address = address64;
                else return fail(c);
                state.op_index = 0;
            } else if (sub == DW_LNE_define_file && header.version <= 4) {
                const char* name = nullptr;
                std::size_t name_length = 0;
                std::uint64_t directory = 0;
                std::uint64_t ignored = 0;
                if (!read_text(c, name, name_length) || !read_uleb(c, directory) || !read_uleb(c, ignored) ||
                    !read_uleb(c, ignored))
                    return false;
                // Directories are not kept past the header: a defined file
                // is named as given.
                file_indexes.push_back(name_length == 0 ? NO_DEBUG_FILE : debug_file_index(name, name_length));
            }
            // Other extended opcodes (discriminators and the like) are passed over.
            if (c.position > end) return fail(c);
            c.position = end;
            break;
        }
        case DW_LNS_copy:
            emit();
            break;
        case DW_LNS_advance_pc:
            if (!read_uleb(c, operand)) return false;
            advance(operand);
            break;
        case DW_LNS_advance_line:
            if (!read_sleb(c, signed_operand)) return false;
            state.line += static_cast<std::uint64_t>(signed_operand);
            break;
        case DW_LNS_set_file:
            if (!read_uleb(c, state.file)) return false;
            break;
        case DW_LNS_const_add_pc:
            advance((255 - header.opcode_base) / header.line_range);
            break;
        case DW_LNS_fixed_advance_pc:
            if (!read_u16(c, u16)) return false;
            state.address += u16;
            state.op_index = 0;
            break;
        case DW_LNS_set_column:
        case DW_LNS_negate_stmt:
        case DW_LNS_set_basic_block:
        case DW_LNS_set_prologue_end:
        case DW_LNS_set_epilogue_begin:
        case DW_LNS_set_isa:
        default: {
            // Known or not, a standard opcode takes the number of unsigned
            // operands its header entry gives.
            std::uint8_t count = header.standard_opcode_lengths[opcode - 1];
            for (std::uint8_t k = 0; k < count; ++k)
                if (!read_uleb(c, operand)) return false;
            break;
        }
        }
    }
    return true;
}

// Reads the unit whose header starts at c's position (c covers the unit
// only). False, after which the unit is given up, when the header is bad.
bool read_line_unit(byte_cursor& c, bool offsets_64, const string_sections& strings, sequence_sink& sink,
                    const char*& problem) {
    line_header header;
    std::uint64_t header_length = 0;
    std::uint8_t u8 = 0;
    if (!read_u16(c, header.version)) return false;
    if (header.version < VERSION_FIRST || header.version > VERSION_LAST) {
        problem = "DWARF line table of an unknown version";
        return false;
    }
    if (header.version >= 5) {
        std::uint8_t address_size = 0;
        std::uint8_t selector_size = 0;
        if (!read_u8(c, address_size) || !read_u8(c, selector_size)) return false;
    }
    if (!read_offset(c, offsets_64, header_length)) return false;
    if (header_length > c.bytes.size() - c.position) return fail(c);
    std::size_t program_start = c.position + static_cast<std::size_t>(header_length);
    if (!read_u8(c, header.minimum_instruction_length)) return false;
    if (header.version >= 4 && !read_u8(c, header.maximum_operations)) return false;
    if (!read_u8(c, u8)) return false;
    header.default_is_stmt = u8 != 0;
    if (!read_u8(c, u8)) return false;
    header.line_base = static_cast<std::int8_t>(u8);
    if (!read_u8(c, header.line_range) || !read_u8(c, header.opcode_base)) return false;
    if (header.line_range == 0 || header.opcode_base == 0) {
        problem = "DWARF line table header with a line range or opcode base of 0";
        return false;
    }
    header.standard_opcode_lengths.resize(header.opcode_base - 1u);
    for (std::uint8_t& length : header.standard_opcode_lengths)
        if (!read_u8(c, length)) return false;

    std::vector<path_entry> directories;
    std::vector<path_entry> files;
    std::uint64_t first_file_number = 0;
    if (header.version >= 5) {
        if (!read_v5_table(c, offsets_64, strings, directories) || !read_v5_table(c, offsets_64, strings, files))
            return false;
    } else {
        // Directory 0 is the compilation directory, not in the list: the
        // list's first entry is directory 1. Files count from 1.
        directories.push_back({});
        for (;;) {
            const char* text = nullptr;
            std::size_t length = 0;
            if (!read_text(c, text, length)) return false;
            if (length == 0) break;
            directories.push_back({std::string(text, length), 0});
        }
        for (;;) {
            const char* text = nullptr;
            std::size_t length = 0;
            path_entry file;
            std::uint64_t ignored = 0;
            if (!read_text(c, text, length)) return false;
            if (length == 0) break;
            file.name.assign(text, length);
            if (!read_uleb(c, file.directory) || !read_uleb(c, ignored) || !read_uleb(c, ignored)) return false;
            files.push_back(std::move(file));
        }
        first_file_number = 1;
    }
    if (c.position > program_start) return fail(c);
    std::vector<std::uint32_t> file_indexes;
    file_indexes.reserve(files.size());
    for (const path_entry& file : files) file_indexes.push_back(file_index(file, directories));
    c.position = program_start;
    std::size_t first = debug_lines.size();
    bool ok = run_line_program(c, header, file_indexes, first_file_number, sink, first);
    // Rows after the last end of sequence, or before a fault, are dropped.
    if (!sink.counting && first < debug_lines.size()) debug_lines.resize(first);
    return ok;
}

// One pass over the units of .debug_line; reports only when not counting.
void read_line_units(const image_stream& stream, std::span<const std::uint8_t> debug_line,
                     const string_sections& strings, sequence_sink& sink) {
    auto report = [&](const char* what) {
        if (!sink.counting) report_bad_image(stream, what);
    };
    byte_cursor section{debug_line, 0, true};
    while (section.position < debug_line.size()) {
        std::uint32_t length32 = 0;
        std::uint64_t length = 0;
        bool offsets_64 = false;
        if (!read_u32(section, length32)) {
            report("DWARF line table cut short");
            return;
        }
        length = length32;
        if (length32 == LENGTH_64_BIT) {
            offsets_64 = true;
            if (!read_u64(section, length)) {
                report("DWARF line table cut short");
                return;
            }
        } else if (length32 >= LENGTH_RESERVED) {
            report("DWARF line table with a reserved length");
            return;
        }
        if (length > debug_line.size() - section.position) {
            report("DWARF line table past the end of its section");
            return;
        }
        byte_cursor unit{debug_line.subspan(section.position, static_cast<std::size_t>(length)), 0, true};
        section.position += static_cast<std::size_t>(length);
        const char* problem = "DWARF line table cut short or damaged";
        if (!read_line_unit(unit, offsets_64, strings, sink, problem)) report(problem);
    }
}

}  // namespace

// Two passes: the first counts the rows, so that the table is allocated once
// (a table grown by doubling would hold up to twice its size while it is
// copied); the second fills it.
void read_dwarf_lines(const image_stream& stream, std::span<const std::uint8_t> debug_line,
                      std::span<const std::uint8_t> debug_line_str, std::span<const std::uint8_t> debug_str) {
    string_sections strings{debug_line_str, debug_str};
    sequence_sink count;
    count.counting = true;
    read_line_units(stream, debug_line, strings, count);
    reserve_debug_rows(count.rows);
    sequence_sink fill;
    read_line_units(stream, debug_line, strings, fill);
}
