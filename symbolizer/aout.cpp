// a.out symbol reading: the symbol table of an a.out image, with its
// source-file (N_SO) and source-line (N_SLINE) debugging entries, into the
// module state of the symbol module.
#include "stabs.h"
#include "symbols.h"

#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr std::uint64_t AOUT_HEADER_SIZE = 32;
constexpr std::uint64_t STRING_TABLE_LENGTH_SIZE = 4;

// Types with the external bit (bit 0) cleared.
constexpr std::uint8_t AOUT_TEXT = 0x04;
constexpr std::uint8_t AOUT_DATA = 0x06;
constexpr std::uint8_t AOUT_BSS = 0x08;
constexpr std::uint8_t AOUT_INDIRECT = 0x0A;
constexpr std::uint8_t AOUT_SET_FIRST = 0x14;  // set elements: 0x14, 0x16, 0x18, 0x1A, 0x1C
constexpr std::uint8_t AOUT_SET_LAST = 0x1C;

// The header: eight 32-bit words.
struct aout_header {
    std::uint32_t magic = 0;
    std::uint32_t text_size = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_size = 0;
    std::uint32_t symbol_table_size = 0;
    std::uint32_t entry = 0;
    std::uint32_t text_relocation_size = 0;
    std::uint32_t data_relocation_size = 0;
};

// What an entry means to the reader.
enum class entry_role { ignored, kept, dropped_text, source_file, source_line };

struct classified_entry {
    entry_role role = entry_role::ignored;
    const char* name = nullptr;
    char kind = 0;
};

// Fields of the header.
constexpr std::size_t AH_MAGIC = 0;
constexpr std::size_t AH_TEXT_SIZE = 4;
constexpr std::size_t AH_DATA_SIZE = 8;
constexpr std::size_t AH_BSS_SIZE = 12;
constexpr std::size_t AH_SYMBOL_TABLE_SIZE = 16;
constexpr std::size_t AH_ENTRY = 20;
constexpr std::size_t AH_TEXT_RELOCATION_SIZE = 24;
constexpr std::size_t AH_DATA_RELOCATION_SIZE = 28;

bool read_aout_header(std::span<const std::uint8_t> bytes, aout_header& header) {
    return get_le32(bytes, AH_MAGIC, header.magic) && get_le32(bytes, AH_TEXT_SIZE, header.text_size) &&
           get_le32(bytes, AH_DATA_SIZE, header.data_size) && get_le32(bytes, AH_BSS_SIZE, header.bss_size) &&
           get_le32(bytes, AH_SYMBOL_TABLE_SIZE, header.symbol_table_size) &&
           get_le32(bytes, AH_ENTRY, header.entry) &&
           get_le32(bytes, AH_TEXT_RELOCATION_SIZE, header.text_relocation_size) &&
           get_le32(bytes, AH_DATA_RELOCATION_SIZE, header.data_relocation_size);
}

bool ends_with(const char* text, const char* ending) {
    std::size_t n = std::strlen(text);
    std::size_t m = std::strlen(ending);
    return n >= m && std::memcmp(text + n - m, ending, m) == 0;
}

// Text symbols that mark an object file or a compiler ("hello.o",
// "gcc2_compiled.", "___gnu_compiled_c") are not kept; they close the range of
// the source file before them.
bool is_dropped_text_name(const char* name) {
    return std::strncmp(name, "___gnu", 6) == 0 || ends_with(name, "d.") || ends_with(name, ".o");
}

// The kind letter of a kept type (external bit cleared), or 0 when the type is
// not kept.
char kind_of_type(std::uint8_t type) {
    switch (type) {
    case AOUT_TEXT: return 't';
    case AOUT_DATA: return 'd';
    case AOUT_BSS: return 'b';
    case AOUT_INDIRECT: return 'i';
    default:
        if (type >= AOUT_SET_FIRST && type <= AOUT_SET_LAST && type % 2 == 0) return 'v';
        return 0;
    }
}

// Reads the string table that starts at offset: a 32-bit length that counts
// itself, then the terminated names. A missing table or a length below 4
// gives an empty table. Returns false when the table is cut short or its last
// name is not terminated; what could be read is kept, always terminated.
bool read_string_table(image_stream& stream, std::uint64_t offset) {
    string_table.assign(1, '\0');
    std::uint8_t length_bytes[STRING_TABLE_LENGTH_SIZE];
    if (!read_image_bytes(stream, offset, STRING_TABLE_LENGTH_SIZE, length_bytes)) return true;
    std::uint32_t length = 0;
    get_le32(std::span<const std::uint8_t>(length_bytes), 0, length);
    if (length < STRING_TABLE_LENGTH_SIZE) return true;

    bool whole = true;
    std::uint64_t wanted = length;
    std::uint64_t available = stream.size > offset ? stream.size - offset : 0;
    if (wanted > available) {
        wanted = available;
        whole = false;
    }
    string_table.assign(static_cast<std::size_t>(wanted), '\0');
    if (wanted > STRING_TABLE_LENGTH_SIZE &&
        !read_image_bytes(stream, offset + STRING_TABLE_LENGTH_SIZE, wanted - STRING_TABLE_LENGTH_SIZE,
                          string_table.data() + STRING_TABLE_LENGTH_SIZE)) {
        string_table.assign(1, '\0');
        return false;
    }
    // Offset 0 names the empty text; the length field is not a name.
    string_table[0] = '\0';
    if (string_table.back() != '\0') {
        string_table.push_back('\0');
        whole = false;
    }
    return whole;
}

}  // namespace

// Fills the module state from the a.out image at offset: kept symbols, source
// files with their ranges and one line table per source file. An image whose
// symbol table lies outside the file loads nothing; a bad string table or
// name offset is reported once, and the entries concerned are passed over.
void read_aout_symbols(image_stream& stream, std::uint64_t offset) {
    std::uint8_t header_bytes[AOUT_HEADER_SIZE];
    aout_header header;
    if (!read_image_bytes(stream, offset, AOUT_HEADER_SIZE, header_bytes) ||
        !read_aout_header(std::span<const std::uint8_t>(header_bytes), header)) {
        report_bad_image(stream, "a.out header cut short");
        return;
    }

    // Five 32-bit sizes cannot overflow 64 bits.
    std::uint64_t symbols_offset = offset + AOUT_HEADER_SIZE + header.text_size + header.data_size +
                                   header.text_relocation_size + header.data_relocation_size;
    std::uint64_t entry_count = header.symbol_table_size / STAB_SIZE;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(
        symbols_offset <= stream.size && stream.size - symbols_offset >= header.symbol_table_size
            ? entry_count * STAB_SIZE
            : 0));
    if (raw.size() != entry_count * STAB_SIZE ||
        !read_image_bytes(stream, symbols_offset, raw.size(), raw.data())) {
        report_bad_image(stream, "a.out symbol table lies outside the file");
        return;
    }
    bool table_ok = read_string_table(stream, symbols_offset + header.symbol_table_size);
    if (!table_ok) report_bad_image(stream, "a.out string table cut short or not terminated");

    std::span<const std::uint8_t> raw_bytes(raw);
    std::vector<stab_entry> entries(static_cast<std::size_t>(entry_count));
    std::vector<classified_entry> roles(entries.size());
    bool names_ok = true;

    // First pass: what each entry is, and how many symbols and files there are.
    std::size_t kept_count = 0;
    std::size_t file_count = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        stab_entry& entry = entries[i];
        read_stab_entry(raw_bytes, i * STAB_SIZE, entry);
        std::uint8_t type = static_cast<std::uint8_t>(entry.type & ~STAB_EXTERNAL);
        classified_entry& role = roles[i];
        if (type == STAB_SOURCE_LINE) {
            role.role = entry_role::source_line;
            continue;
        }
        char kind = kind_of_type(type);
        if (kind == 0 && type != STAB_SOURCE_FILE) continue;
        const char* name = string_table_text(entry.name_offset);
        if (name == nullptr) {
            names_ok = false;
            continue;
        }
        role.name = name;
        if (type == STAB_SOURCE_FILE) {
            // A directory entry ("/usr/src/") names no file of its own.
            if (!stab_names_directory(name)) {
                role.role = entry_role::source_file;
                ++file_count;
            }
        } else if (type == AOUT_TEXT && is_dropped_text_name(name)) {
            role.role = entry_role::dropped_text;
        } else {
            role.role = entry_role::kept;
            role.kind = (entry.type & STAB_EXTERNAL) ? static_cast<char>(kind - 0x20) : kind;
            ++kept_count;
        }
    }
    if (!names_ok) report_bad_image(stream, "a.out symbol name outside the string table");

    // Second pass: symbols, files, their ranges and line counts.
    symbols_by_value.reserve(symbols_by_value.size() + kept_count);
    std::size_t first_file = source_files.size();
    source_files.reserve(first_file + file_count);
    auto close_last_file = [&](std::uint32_t next_start) {
        if (source_files.size() > first_file && source_files.back().last_address == 0)
            source_files.back().last_address = next_start - 1;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const stab_entry& entry = entries[i];
        const classified_entry& role = roles[i];
        switch (role.role) {
        case entry_role::kept:
            symbols_by_value.push_back(symbol_entry{role.name, entry.value, role.kind});
            break;
        case entry_role::dropped_text:
            close_last_file(entry.value);
            break;
        case entry_role::source_file: {
            close_last_file(entry.value);
            source_file file;
            file.name = role.name;
            file.first_address = entry.value;
            source_files.push_back(file);
            break;
        }
        case entry_role::source_line:
            // Lines before the first source-file entry belong to no file.
            if (source_files.size() > first_file) ++source_files.back().line_count;
            break;
        case entry_role::ignored:
            break;
        }
    }

    // Third pass: one line table per file, in table order.
    std::size_t table_base = line_tables.size();
    line_tables.resize(table_base + (source_files.size() - first_file));
    std::size_t current = 0;  // 1 + index of the current file among this image's files
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const classified_entry& role = roles[i];
        if (role.role == entry_role::source_file) {
            ++current;
            line_tables[table_base + current - 1].reserve(
                static_cast<std::size_t>(source_files[first_file + current - 1].line_count));
        } else if (role.role == entry_role::source_line && current > 0) {
            line_entry line;
            line.address = entries[i].value;
            line.line = entries[i].description;
            line_tables[table_base + current - 1].push_back(line);
        }
    }
    // A file without line entries has no line table.
    for (std::size_t k = first_file; k < source_files.size(); ++k) {
        const std::vector<line_entry>& table = line_tables[table_base + (k - first_file)];
        source_files[k].lines = table.empty() ? nullptr : table.data();
    }
}
