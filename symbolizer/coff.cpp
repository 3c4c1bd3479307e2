// The COFF reader: section letters, line-number tables, the string table and
// the symbol entries of an i386 COFF image in the executable layout (a 28-byte
// optional header after the file header, section headers at image offset 48).
#include "symbols.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t FILE_HEADER_SIZE = 20;
constexpr std::uint64_t OPTIONAL_HEADER_SIZE = 28;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
constexpr std::uint64_t SYMBOL_SIZE = 18;
constexpr std::uint64_t LINE_SIZE = 6;
constexpr std::uint64_t STRING_LENGTH_SIZE = 4;
constexpr std::size_t INLINE_NAME_SIZE = 8;
constexpr std::size_t INLINE_FILE_NAME_SIZE = 16;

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

// One section header, the fields the reader uses.
struct coff_section {
    std::uint32_t line_offset = 0;
    std::uint16_t line_count = 0;
    char letter = KIND_NONE;
};

// One symbol entry as stored, and its first auxiliary entry when there is one.
struct coff_symbol {
    std::span<const std::uint8_t> raw;  // the 18 bytes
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

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool all_zero(std::span<const std::uint8_t> bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Reads entry index with its first auxiliary entry (none when the table ends
// first). False when index is past the table.
bool read_symbol_entry(const coff_reader& reader, std::uint64_t index, coff_symbol& symbol) {
    if (index >= reader.symbol_total) return false;
    const std::uint8_t* p = reader.symbol_bytes.data() + index * SYMBOL_SIZE;
    symbol.raw = std::span<const std::uint8_t>(p, SYMBOL_SIZE);
    symbol.aux_count = p[17];
    if (symbol.aux_count > 0 && index + 1 < reader.symbol_total)
        symbol.aux = std::span<const std::uint8_t>(p + SYMBOL_SIZE, SYMBOL_SIZE);
    else
        symbol.aux = {};
    symbol.name_inline = !all_zero(symbol.raw, 4);
    if (symbol.name_inline) {
        std::memcpy(symbol.inline_name, p, INLINE_NAME_SIZE);
        symbol.inline_name[INLINE_NAME_SIZE] = '\0';
    } else {
        symbol.name_offset = le32(p + 4);
    }
    symbol.value = le32(p + 8);
    symbol.section = static_cast<std::int16_t>(le16(p + 12));
    symbol.type = le16(p + 14);
    symbol.storage_class = p[16];
    return true;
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
        const std::uint8_t* h = headers.data() + s * SECTION_HEADER_SIZE;
        coff_section& section = reader.sections[s];
        section.line_offset = le32(h + 28);
        section.line_count = le16(h + 34);
        std::uint32_t flags = le32(h + 36);
        if (flags & SECTION_TEXT) section.letter = 'T';
        if (flags & SECTION_DATA) section.letter = 'D';
        if (flags & SECTION_BSS) section.letter = 'B';
        if (section.line_count == 0) continue;
        std::vector<std::uint8_t> raw(section.line_count * LINE_SIZE);
        if (!read_image_bytes(reader.stream, reader.offset + section.line_offset, raw.size(), raw.data())) {
            report_bad_image(reader.stream, "line numbers past the end of the file");
            continue;
        }
        std::vector<line_entry>& table = line_tables[s];
        table.resize(section.line_count);
        for (std::size_t k = 0; k < table.size(); ++k) {
            table[k].address = le32(raw.data() + k * LINE_SIZE);
            table[k].line = le16(raw.data() + k * LINE_SIZE + 4);
        }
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
    std::uint64_t length = le32(length_bytes);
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

// The second pass's position in a section's line-number table.
struct line_cursor {
    std::int64_t section = -1;  // -1: no current entry
    std::size_t index = 0;
};

}  // namespace

bool keep_coff_symbol(const char* name) {
    if (name[0] != '_') return false;
    if (std::strncmp(name, "___gnu_compiled", 15) == 0) return false;
    return std::strcmp(name, "__DYNAMIC") != 0;
}

// Reads the COFF image at offset in two passes over its symbol entries: the
// first counts, the second fills source_files and symbols_by_value and turns
// each function's relative line numbers absolute.
void read_coff_symbols(image_stream& stream, std::uint64_t offset) {
    coff_reader reader{stream, offset, {}, {}, 0};
    std::uint8_t header[FILE_HEADER_SIZE];
    if (!read_image_bytes(stream, offset, FILE_HEADER_SIZE, header)) {
        report_bad_image(stream, "COFF header is cut short");
        return;
    }
    std::uint16_t section_count = le16(header + 2);
    std::uint64_t symbol_offset = offset + le32(header + 8);
    std::uint64_t symbol_count_stored = le32(header + 12);
    read_sections(reader, section_count);

    // The symbol entries, as many as the file holds.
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
                if (!all_zero(symbol.aux, 4)) {
                    file.name = copy_name(reinterpret_cast<const char*>(symbol.aux.data()), INLINE_FILE_NAME_SIZE);
                } else {
                    const char* text = string_table_text(le32(symbol.aux.data() + 4));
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
                std::uint32_t length = le32(symbol.aux.data());
                file.first_address = symbol.value;
                if (length == 0) {
                    file.last_address = symbol.value;  // no code: no line is found
                    file.line_count = 0;
                } else {
                    std::uint64_t last = std::uint64_t(symbol.value) + length - 1;
                    file.last_address = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu));
                    file.line_count = le16(symbol.aux.data() + 6);
                }
                file_open = false;
            }
            if ((symbol.type & TYPE_DERIVED_MASK) == TYPE_FUNCTION) {
                // The function's opening line entry gets the function's address.
                current = {};
                function_pending = false;
                std::int64_t s = std::int64_t(symbol.section) - 1;
                if (s >= 0 && s < std::int64_t(reader.sections.size()) && !symbol.aux.empty() &&
                    !line_tables[s].empty()) {
                    std::uint32_t pointer = le32(symbol.aux.data() + 8);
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
                std::uint16_t base = static_cast<std::uint16_t>(le16(symbol.aux.data() + 4) - 1);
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
}
