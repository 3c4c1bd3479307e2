// The COFF reader: section letters, line-number tables, the string table and
// the symbol entries of an i386 COFF image in the executable layout (a 28-byte
// optional header after the file header, section headers at image offset
// 48), then the debugging sections (DWARF line programs, stabs) found by
// name.
#include "debug_lines.h"
#include "symbols.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::uint64_t OPTIONAL_HEADER_SIZE = 28;
constexpr std::uint64_t STRING_LENGTH_SIZE = 4;
constexpr std::size_t INLINE_NAME_SIZE = 8;
constexpr std::size_t INLINE_FILE_NAME_SIZE = 16;

// File header, 20 bytes.
constexpr std::size_t FILE_HEADER_SIZE = 20;
constexpr std::size_t FH_SECTION_COUNT = 2;   // 16 bits
constexpr std::size_t FH_SYMBOL_TABLE = 8;    // 32 bits
constexpr std::size_t FH_SYMBOL_COUNT = 12;   // 32 bits

// Section header, 40 bytes.
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SH_NAME = 0;            // 8 bytes; "/N" names string-table offset N
constexpr std::size_t SH_VIRTUAL_ADDRESS = 12;
constexpr std::size_t SH_SIZE = 16;
constexpr std::size_t SH_RAW_DATA = 20;
constexpr std::size_t SH_LINE_NUMBERS = 28;
constexpr std::size_t SH_LINE_COUNT = 34;     // 16 bits
constexpr std::size_t SH_FLAGS = 36;

// Symbol entry, 18 bytes; auxiliary entries have the same size.
constexpr std::size_t SYMBOL_SIZE = 18;
constexpr std::size_t SYM_NAME = 0;           // 8 bytes inline, or 4 zero bytes and an offset
constexpr std::size_t SYM_NAME_OFFSET = 4;
constexpr std::size_t SYM_VALUE = 8;
constexpr std::size_t SYM_SECTION = 12;       // 16 bits, signed
constexpr std::size_t SYM_TYPE = 14;          // 16 bits
constexpr std::size_t SYM_CLASS = 16;         // 8 bits
constexpr std::size_t SYM_AUX_COUNT = 17;     // 8 bits
// Auxiliary entries.
constexpr std::size_t AUX_FILE_NAME = 0;          // after a file entry: 16 bytes inline, or
constexpr std::size_t AUX_FILE_NAME_OFFSET = 4;   // 4 zero bytes and a string-table offset
constexpr std::size_t AUX_SECTION_LENGTH = 0;     // after a section symbol
constexpr std::size_t AUX_SECTION_LINE_COUNT = 6; // 16 bits
constexpr std::size_t AUX_FUNCTION_LINES = 8;     // after a function: file offset of its line numbers
constexpr std::size_t AUX_BEGIN_LINE = 4;         // after a .bf entry, 16 bits

// Line-number entry, 6 bytes.
constexpr std::size_t LINE_SIZE = 6;
constexpr std::size_t LN_ADDRESS = 0;
constexpr std::size_t LN_LINE = 4;            // 16 bits

constexpr std::uint32_t SECTION_TEXT = 0x20;
constexpr std::uint32_t SECTION_DATA = 0x40;
constexpr std::uint32_t SECTION_BSS = 0x80;

constexpr std::uint8_t CLASS_EXTERNAL = 2;
constexpr std::uint8_t CLASS_STATIC = 3;
constexpr std::uint8_t CLASS_FUNCTION = 0x65;  // .bf and .ef
constexpr std::uint8_t CLASS_FILE = 0x67;

constexpr std::uint16_t TYPE_DERIVED_MASK = 0x30;
constexpr std::uint16_t TYPE_FUNCTION = 0x20;

constexpr char KIND_NONE = '?';  // a section without a known letter

// The file header, the fields the reader uses.
struct coff_file_header {
    std::uint16_t section_count = 0;
    std::uint32_t symbol_table = 0;
    std::uint32_t symbol_count = 0;
};

// One section header, the fields the reader uses.
struct coff_section {
    char raw_name[INLINE_NAME_SIZE] = {};
    std::uint32_t virtual_address = 0;
    std::uint32_t size = 0;
    std::uint32_t raw_data = 0;
    std::uint32_t line_offset = 0;
    std::uint16_t line_count = 0;
    std::uint32_t flags = 0;
    char letter = KIND_NONE;
};

// One symbol entry as stored, and its first auxiliary entry when there is one.
struct coff_symbol {
    std::span<const std::uint8_t> aux;  // first auxiliary entry, or empty
    char inline_name[INLINE_NAME_SIZE + 1] = {};
    bool name_inline = false;
    std::uint32_t name_offset = 0;
    std::uint32_t value = 0;
    std::int16_t section = 0;
    std::uint16_t type = 0;
    std::uint8_t storage_class = 0;
    std::uint8_t aux_count = 0;
};

struct coff_reader {
    image_stream& stream;
    std::uint64_t offset;
    std::vector<coff_section> sections;
    std::vector<std::uint8_t> symbol_bytes;
    std::uint64_t symbol_total = 0;  // entries present, auxiliary ones included
};

bool all_zero(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        if (!get_u8(bytes, offset + i, b) || b != 0) return false;
    }
    return true;
}

bool read_file_header(std::span<const std::uint8_t> bytes, coff_file_header& header) {
    return get_le16(bytes, FH_SECTION_COUNT, header.section_count) &&
           get_le32(bytes, FH_SYMBOL_TABLE, header.symbol_table) &&
           get_le32(bytes, FH_SYMBOL_COUNT, header.symbol_count);
}

bool read_section_header(std::span<const std::uint8_t> bytes, std::size_t offset, coff_section& section) {
    if (offset > bytes.size() || bytes.size() - offset < SECTION_HEADER_SIZE) return false;
    for (std::size_t k = 0; k < INLINE_NAME_SIZE; ++k) {
        std::uint8_t c = 0;
        get_u8(bytes, offset + SH_NAME + k, c);
        section.raw_name[k] = static_cast<char>(c);
    }
    return get_le32(bytes, offset + SH_VIRTUAL_ADDRESS, section.virtual_address) &&
           get_le32(bytes, offset + SH_SIZE, section.size) &&
           get_le32(bytes, offset + SH_RAW_DATA, section.raw_data) &&
           get_le32(bytes, offset + SH_LINE_NUMBERS, section.line_offset) &&
           get_le16(bytes, offset + SH_LINE_COUNT, section.line_count) &&
           get_le32(bytes, offset + SH_FLAGS, section.flags);
}

bool read_line_number(std::span<const std::uint8_t> bytes, std::size_t offset, line_entry& entry) {
    std::uint32_t address = 0;
    std::uint16_t line = 0;
    if (!get_le32(bytes, offset + LN_ADDRESS, address) || !get_le16(bytes, offset + LN_LINE, line)) return false;
    entry.address = address;
    entry.line = line;
    return true;
}

// Reads entry index with its first auxiliary entry (none when the table ends
// first). False when index is past the table.
bool read_symbol_entry(const coff_reader& reader, std::uint64_t index, coff_symbol& symbol) {
    if (index >= reader.symbol_total) return false;
    std::span<const std::uint8_t> table(reader.symbol_bytes);
    std::size_t at = static_cast<std::size_t>(index * SYMBOL_SIZE);
    std::uint16_t section = 0;
    if (!get_le32(table, at + SYM_VALUE, symbol.value) || !get_le16(table, at + SYM_SECTION, section) ||
        !get_le16(table, at + SYM_TYPE, symbol.type) || !get_u8(table, at + SYM_CLASS, symbol.storage_class) ||
        !get_u8(table, at + SYM_AUX_COUNT, symbol.aux_count))
        return false;
    symbol.section = static_cast<std::int16_t>(section);
    if (symbol.aux_count > 0 && index + 1 < reader.symbol_total)
        symbol.aux = table.subspan(at + SYMBOL_SIZE, SYMBOL_SIZE);
    else
        symbol.aux = {};
    symbol.name_inline = !all_zero(table, at + SYM_NAME, 4);
    if (symbol.name_inline) {
        for (std::size_t k = 0; k < INLINE_NAME_SIZE; ++k) {
            std::uint8_t c = 0;
            get_u8(table, at + SYM_NAME + k, c);
            symbol.inline_name[k] = static_cast<char>(c);
        }
        symbol.inline_name[INLINE_NAME_SIZE] = '\0';
    } else {
        get_le32(table, at + SYM_NAME_OFFSET, symbol.name_offset);
    }
    return true;
}

// A 32-bit field of an auxiliary entry, or 0 when there is none.
std::uint32_t aux32(const coff_symbol& symbol, std::size_t offset) {
    std::uint32_t value = 0;
    get_le32(symbol.aux, offset, value);
    return value;
}

std::uint16_t aux16(const coff_symbol& symbol, std::size_t offset) {
    std::uint16_t value = 0;
    get_le16(symbol.aux, offset, value);
    return value;
}

// The symbol's name for comparisons: the inline text, the string-table text,
// or "" (after a report) for an offset outside the string table.
const char* symbol_name(coff_reader& reader, const coff_symbol& symbol) {
    if (symbol.name_inline) return symbol.inline_name;
    const char* text = string_table_text(symbol.name_offset);
    if (text != nullptr) return text;
    report_bad_image(reader.stream, "symbol name offset past the string table");
    return "";
}

bool is_kept(coff_reader& reader, const coff_symbol& symbol) {
    if (symbol.storage_class != CLASS_EXTERNAL && symbol.storage_class != CLASS_STATIC) return false;
    return keep_coff_symbol(symbol_name(reader, symbol));
}

// A section's name: the 8 bytes inline, or for "/N" the text at offset N
// (decimal) of the string table. "" when that offset is not in the table.
std::string section_name(const coff_section& section) {
    std::size_t length = 0;
    while (length < INLINE_NAME_SIZE && section.raw_name[length] != '\0') ++length;
    if (length < 2 || section.raw_name[0] != '/' || section.raw_name[1] < '0' || section.raw_name[1] > '9')
        return std::string(section.raw_name, length);
    std::uint32_t offset = 0;
    for (std::size_t k = 1; k < length; ++k) {
        char c = section.raw_name[k];
        if (c < '0' || c > '9') return "";
        offset = offset * 10 + static_cast<std::uint32_t>(c - '0');  // at most 7 digits
    }
    const char* text = string_table_text(offset);
    return text != nullptr ? text : "";
}

// Section headers: their letters and line-number tables. A table outside the
// image leaves its section without one.
void read_sections(coff_reader& reader, std::uint16_t section_count) {
    std::uint64_t start = reader.offset + FILE_HEADER_SIZE + OPTIONAL_HEADER_SIZE;
    std::uint64_t available = start < reader.stream.size ? reader.stream.size - start : 0;
    std::uint64_t count = section_count;
    if (available / SECTION_HEADER_SIZE < count) {
        report_bad_image(reader.stream, "section headers past the end of the file");
        count = available / SECTION_HEADER_SIZE;
    }
    std::vector<std::uint8_t> headers(count * SECTION_HEADER_SIZE);
    if (!read_image_bytes(reader.stream, start, headers.size(), headers.data())) {
        report_bad_image(reader.stream, "section headers cannot be read");
        count = 0;
    }
    reader.sections.resize(count);
    line_tables.resize(count);
    for (std::uint64_t s = 0; s < count; ++s) {
        coff_section& section = reader.sections[s];
        read_section_header(headers, s * SECTION_HEADER_SIZE, section);
        if (section.flags & SECTION_TEXT) section.letter = 'T';
        if (section.flags & SECTION_DATA) section.letter = 'D';
        if (section.flags & SECTION_BSS) section.letter = 'B';
        if (section.line_count == 0) continue;
        std::vector<std::uint8_t> raw(section.line_count * LINE_SIZE);
        if (!read_image_bytes(reader.stream, reader.offset + section.line_offset, raw.size(), raw.data())) {
            report_bad_image(reader.stream, "line numbers past the end of the file");
            continue;
        }
        std::vector<line_entry>& table = line_tables[s];
        table.resize(section.line_count);
        for (std::size_t k = 0; k < table.size(); ++k) read_line_number(raw, k * LINE_SIZE, table[k]);
    }
}

// The string table after the symbol entries: its length counts its own 4
// bytes. A length below 4 means an empty table; a table cut short by the end
// of the file keeps what is there. A 0 byte is kept after the table.
void read_string_table(coff_reader& reader, std::uint64_t start) {
    std::uint8_t length_bytes[STRING_LENGTH_SIZE];
    if (!read_image_bytes(reader.stream, start, STRING_LENGTH_SIZE, length_bytes)) {
        if (start < reader.stream.size) report_bad_image(reader.stream, "string table is cut short");
        return;
    }
    std::uint32_t length = 0;
    get_le32(std::span<const std::uint8_t>(length_bytes), 0, length);
    if (length < STRING_LENGTH_SIZE) return;
    std::uint64_t body = length - STRING_LENGTH_SIZE;
    std::uint64_t available = reader.stream.size - start - STRING_LENGTH_SIZE;
    if (body > available) {
        report_bad_image(reader.stream, "string table past the end of the file");
        body = available;
    }
    string_table.assign(STRING_LENGTH_SIZE + body + 1, '\0');
    if (!read_image_bytes(reader.stream, start + STRING_LENGTH_SIZE, body,
                          string_table.data() + STRING_LENGTH_SIZE)) {
        report_bad_image(reader.stream, "string table cannot be read");
        string_table.clear();
    }
}

// The raw bytes of the first section with the given name; empty when there
// is none, or (reported) when its data lies outside the image.
std::vector<std::uint8_t> section_bytes(coff_reader& reader, const char* name) {
    for (const coff_section& section : reader.sections) {
        if (section_name(section) != name) continue;
        std::vector<std::uint8_t> bytes;
        if (section.size == 0) return bytes;
        std::uint64_t start = reader.offset + section.raw_data;
        if (section.raw_data == 0 || start > reader.stream.size || reader.stream.size - start < section.size) {
            report_bad_image(reader.stream, "debugging section past the end of the file");
            return bytes;
        }
        bytes.resize(section.size);
        if (!read_image_bytes(reader.stream, start, bytes.size(), bytes.data())) {
            report_bad_image(reader.stream, "debugging section cannot be read");
            bytes.clear();
        }
        return bytes;
    }
    return {};
}

// The line tables of the debugging sections: DWARF line programs, and stabs.
void read_debug_sections(coff_reader& reader) {
    std::vector<std::uint8_t> line = section_bytes(reader, ".debug_line");
    if (!line.empty()) {
        std::vector<std::uint8_t> line_str = section_bytes(reader, ".debug_line_str");
        std::vector<std::uint8_t> str = section_bytes(reader, ".debug_str");
        read_dwarf_lines(reader.stream, line, line_str, str);
    }
    std::vector<std::uint8_t>().swap(line);
    std::vector<std::uint8_t> stab = section_bytes(reader, ".stab");
    if (!stab.empty()) {
        std::vector<std::uint8_t> stabstr = section_bytes(reader, ".stabstr");
        std::vector<std::uint32_t> boundaries;
        boundaries.reserve(symbols_by_value.size() + reader.sections.size());
        for (const symbol_entry& entry : symbols_by_value) boundaries.push_back(entry.value);
        for (const coff_section& section : reader.sections)
            if (section.size != 0)
                boundaries.push_back(static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(std::uint64_t(section.virtual_address) + section.size, 0xFFFFFFFFu)));
        std::sort(boundaries.begin(), boundaries.end());
        read_coff_stabs(reader.stream, stab, stabstr, boundaries);
    }
}

// The second pass's position in a section's line-number table.
struct line_cursor {
    std::int64_t section = -1;  // -1: no current entry
    std::size_t index = 0;
};

}  // namespace

bool keep_coff_symbol(const char* name) {
    if (name[0] != '_') return false;
    if (name[1] != '_') return true;
    if (std::strncmp(name, "___gnu_compiled", 15) == 0) return false;
    return std::strcmp(name, "__DYNAMIC") != 0;
}

// Reads the COFF image at offset in two passes over its symbol entries: the
// first counts, the second fills source_files and symbols_by_value and turns
// each function's relative line numbers absolute. Then the debugging
// sections add their line tables.
void read_coff_symbols(image_stream& stream, std::uint64_t offset) {
    coff_reader reader{stream, offset, {}, {}, 0};
    std::uint8_t header_bytes[FILE_HEADER_SIZE];
    coff_file_header header;
    if (!read_image_bytes(stream, offset, FILE_HEADER_SIZE, header_bytes) ||
        !read_file_header(std::span<const std::uint8_t>(header_bytes), header)) {
        report_bad_image(stream, "COFF header is cut short");
        return;
    }
    std::uint64_t symbol_offset = offset + header.symbol_table;
    std::uint64_t symbol_count_stored = header.symbol_count;

    // The symbol entries, as many as the file holds. A stripped image has
    // none, and no string table either.
    if (symbol_count_stored == 0) {
        std::fprintf(stderr, "%s: no symbols\n", stream.path);
    } else {
        std::uint64_t available = symbol_offset < stream.size ? stream.size - symbol_offset : 0;
        reader.symbol_total = std::min(symbol_count_stored, available / SYMBOL_SIZE);
        if (reader.symbol_total < symbol_count_stored)
            report_bad_image(stream, "symbol table past the end of the file");
        reader.symbol_bytes.resize(reader.symbol_total * SYMBOL_SIZE);
        if (!read_image_bytes(stream, symbol_offset, reader.symbol_bytes.size(), reader.symbol_bytes.data())) {
            report_bad_image(stream, "symbol table cannot be read");
            reader.symbol_total = 0;
        }
        if (reader.symbol_total == symbol_count_stored)
            read_string_table(reader, symbol_offset + symbol_count_stored * SYMBOL_SIZE);
    }
    read_sections(reader, header.section_count);

    // First pass: count.
    std::size_t kept = 0;
    std::size_t files = 0;
    coff_symbol symbol;
    for (std::uint64_t i = 0; read_symbol_entry(reader, i, symbol); i += 1 + symbol.aux_count) {
        if (symbol.storage_class == CLASS_FILE) ++files;
        else if (is_kept(reader, symbol)) ++kept;
    }
    symbols_by_value.reserve(kept);
    source_files.reserve(files);
    // Where each file's lines start, so that its line count can be held to
    // the table that they lie in.
    std::vector<line_cursor> file_lines;
    file_lines.reserve(files);

    // Second pass: fill.
    bool file_open = false;
    bool function_pending = false;
    line_cursor current;
    for (std::uint64_t i = 0; read_symbol_entry(reader, i, symbol); i += 1 + symbol.aux_count) {
        if (symbol.aux_count > 0 && symbol.aux.empty())
            report_bad_image(stream, "auxiliary entry past the end of the symbol table");
        if (symbol.storage_class == CLASS_FILE) {
            source_file file;
            file.name = "";
            if (!symbol.aux.empty()) {
                if (!all_zero(symbol.aux, AUX_FILE_NAME, 4)) {
                    char name[INLINE_FILE_NAME_SIZE];
                    for (std::size_t k = 0; k < INLINE_FILE_NAME_SIZE; ++k) {
                        std::uint8_t c = 0;
                        get_u8(symbol.aux, AUX_FILE_NAME + k, c);
                        name[k] = static_cast<char>(c);
                    }
                    file.name = copy_name(name, INLINE_FILE_NAME_SIZE);
                } else {
                    const char* text = string_table_text(aux32(symbol, AUX_FILE_NAME_OFFSET));
                    if (text != nullptr) file.name = text;
                    else report_bad_image(stream, "file name offset past the string table");
                }
            }
            source_files.push_back(file);
            file_lines.push_back({});
            file_open = true;
        } else if (symbol.storage_class == CLASS_EXTERNAL || symbol.storage_class == CLASS_STATIC) {
            const char* name = symbol_name(reader, symbol);
            if (file_open && std::strcmp(name, ".text") == 0 && !symbol.aux.empty()) {
                source_file& file = source_files.back();
                std::uint32_t length = aux32(symbol, AUX_SECTION_LENGTH);
                file.first_address = symbol.value;
                if (length == 0) {
                    file.last_address = symbol.value;  // no code: no line is found
                    file.line_count = 0;
                } else {
                    std::uint64_t last = std::uint64_t(symbol.value) + length - 1;
                    file.last_address = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu));
                    file.line_count = aux16(symbol, AUX_SECTION_LINE_COUNT);
                }
                file_open = false;
            }
            if ((symbol.type & TYPE_DERIVED_MASK) == TYPE_FUNCTION) {
                // The function's opening line entry gets the function's
                // address. A line-number pointer of 0 means the function has
                // no line numbers.
                current = {};
                function_pending = false;
                std::int64_t s = std::int64_t(symbol.section) - 1;
                std::uint32_t pointer = aux32(symbol, AUX_FUNCTION_LINES);
                if (s >= 0 && s < std::int64_t(reader.sections.size()) && pointer != 0 &&
                    !line_tables[s].empty()) {
                    std::uint32_t base = reader.sections[s].line_offset;
                    std::uint64_t index = pointer >= base ? (pointer - base) / LINE_SIZE : UINT64_MAX;
                    if (index < line_tables[s].size()) {
                        line_tables[s][index].address = symbol.value;
                        current = {s, static_cast<std::size_t>(index)};
                        function_pending = true;
                    } else {
                        report_bad_image(stream, "function line numbers outside the section's table");
                    }
                }
            }
            if (keep_coff_symbol(name)) {
                symbol_entry entry;
                entry.name = symbol.name_inline ? copy_name(symbol.inline_name, INLINE_NAME_SIZE) : name;
                entry.value = symbol.value;
                if (symbol.section == -2) entry.kind = 'D';
                else if (symbol.section == -1) entry.kind = 'A';
                else if (symbol.section == 0) entry.kind = 'U';
                else if (symbol.section > 0 && std::size_t(symbol.section) <= reader.sections.size())
                    entry.kind = reader.sections[symbol.section - 1].letter;
                else entry.kind = KIND_NONE;
                if (symbol.storage_class == CLASS_STATIC && entry.kind >= 'A' && entry.kind <= 'Z')
                    entry.kind = static_cast<char>(entry.kind + 0x20);
                symbols_by_value.push_back(entry);
            }
        } else if (symbol.storage_class == CLASS_FUNCTION) {
            if (file_open && !source_files.empty() && source_files.back().lines == nullptr &&
                current.section >= 0) {
                source_files.back().lines = &line_tables[current.section][current.index];
                file_lines.back() = current;
            }
            if (function_pending && !symbol.aux.empty()) {
                // Line numbers after a function's opening entry count from its
                // begin line; the opening entry itself gets begin line - 1.
                std::vector<line_entry>& table = line_tables[current.section];
                std::uint16_t base = static_cast<std::uint16_t>(aux16(symbol, AUX_BEGIN_LINE) - 1);
                table[current.index].line = base;
                std::size_t k = current.index + 1;
                for (; k < table.size() && table[k].line != 0; ++k)
                    table[k].line = static_cast<std::uint16_t>(table[k].line + base);
                current.index += 1;
                if (current.index >= table.size()) current = {};
            }
            function_pending = false;
        }
    }

    // A file's line count may not reach past the table its lines lie in.
    for (std::size_t f = 0; f < source_files.size(); ++f) {
        source_file& file = source_files[f];
        if (file.lines == nullptr) continue;
        std::size_t room = line_tables[file_lines[f].section].size() - file_lines[f].index;
        if (file.line_count < 0 || std::size_t(file.line_count) > room) {
            report_bad_image(stream, "line count of a source file past its line-number table");
            file.line_count = static_cast<std::int32_t>(std::min<std::size_t>(room, INT32_MAX));
        }
    }
    std::vector<std::uint8_t>().swap(reader.symbol_bytes);

    read_debug_sections(reader);
}
