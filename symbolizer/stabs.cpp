// Stabs: the entry record shared with the a.out reader, and the line table of
// the .stab/.stabstr sections that gcc -gstabs writes into COFF images.
#include "stabs.h"

#include "debug_lines.h"
#include "symbols.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Fields of an entry.
constexpr std::size_t STAB_NAME = 0;         // 32 bits
constexpr std::size_t STAB_TYPE = 4;         // 8 bits
constexpr std::size_t STAB_OTHER = 5;        // 8 bits
constexpr std::size_t STAB_DESCRIPTION = 6;  // 16 bits
constexpr std::size_t STAB_VALUE = 8;        // 32 bits

// The terminated text at offset in the section of strings, or nullptr when
// it does not lie wholly inside it.
const char* stab_text(std::span<const std::uint8_t> strings, std::uint64_t offset) {
    if (offset >= strings.size()) return nullptr;
    const void* end = std::memchr(strings.data() + offset, 0, strings.size() - offset);
    if (end == nullptr) return nullptr;
    return reinterpret_cast<const char*>(strings.data() + offset);
}

}  // namespace

bool read_stab_entry(std::span<const std::uint8_t> bytes, std::size_t offset, stab_entry& entry) {
    if (offset > bytes.size() || bytes.size() - offset < STAB_SIZE) return false;
    return get_le32(bytes, offset + STAB_NAME, entry.name_offset) && get_u8(bytes, offset + STAB_TYPE, entry.type) &&
           get_u8(bytes, offset + STAB_OTHER, entry.other) &&
           get_le16(bytes, offset + STAB_DESCRIPTION, entry.description) &&
           get_le32(bytes, offset + STAB_VALUE, entry.value);
}

bool stab_names_directory(const char* name) {
    std::size_t n = std::strlen(name);
    return n > 0 && name[n - 1] == '/';
}

// The entries of each object stand behind a header entry (type 0) whose value
// is the size of the object's part of .stabstr; the names of the entries that
// follow count from the start of that part. A source-file entry starts a
// file, an included-file entry switches to another one, a function entry sets
// the address that the line entries after it count from (gcc writes them
// relative to the function outside a.out). Each function's lines make one
// sequence, which ends where the function does: at its end entry (a function
// entry without a name, whose value is the function's size) when there is
// one, else at the next symbol or section end above its start (functions of
// one object may lie in several sections, so neither the next function entry
// nor the source-file entry without a name that ends the object's entries
// tells where its last function ends).
void read_coff_stabs(const image_stream& stream, std::span<const std::uint8_t> stab,
                     std::span<const std::uint8_t> stabstr, std::span<const std::uint32_t> boundaries) {
    if (stab.size() % STAB_SIZE != 0) report_bad_image(stream, ".stab section is not made of whole entries");
    std::uint64_t base = 0;       // where the names of the current object start
    std::uint64_t next_base = 0;  // where those of the next object start
    std::vector<debug_line_row> rows;
    std::uint32_t file = NO_DEBUG_FILE;
    bool in_function = false;
    std::uint32_t function_address = 0;
    std::uint64_t function_end = 0;  // above 0xFFFFFFFF: not known
    constexpr std::uint64_t END_UNKNOWN = std::uint64_t(1) << 32;
    bool names_ok = true;
    // Ends the current function's sequence; lines at or past its end are
    // none of its own.
    auto close_function = [&]() {
        if (function_end < END_UNKNOWN) {
            std::uint32_t end = static_cast<std::uint32_t>(function_end);
            std::erase_if(rows, [&](const debug_line_row& row) { return row.address >= end; });
            if (!rows.empty()) rows.push_back({end, 0, NO_DEBUG_FILE});
            add_debug_sequence(rows, true);
        } else {
            add_debug_sequence(rows, false);
        }
        rows.clear();
        in_function = false;
        function_end = END_UNKNOWN;
    };
    stab_entry entry;
    for (std::size_t at = 0; read_stab_entry(stab, at, entry); at += STAB_SIZE) {
        if (entry.type == STAB_UNIT_HEADER) {
            base = next_base;
            next_base = base + entry.value;
            continue;
        }
        if (entry.type != STAB_SOURCE_FILE && entry.type != STAB_INCLUDED_FILE && entry.type != STAB_FUNCTION &&
            entry.type != STAB_SOURCE_LINE)
            continue;
        const char* name = "";
        if (entry.type != STAB_SOURCE_LINE) {
            name = stab_text(stabstr, base + entry.name_offset);
            if (name == nullptr) {
                names_ok = false;
                continue;
            }
        }
        switch (entry.type) {
        case STAB_SOURCE_FILE:
            if (*name == '\0') {
                close_function();
                file = NO_DEBUG_FILE;
            } else if (!stab_names_directory(name)) {
                close_function();
                file = debug_file_index(name, std::strlen(name));
            }
            break;
        case STAB_INCLUDED_FILE:
            file = debug_file_index(name, std::strlen(name));
            break;
        case STAB_FUNCTION:
            if (*name != '\0') {
                close_function();
                function_address = entry.value;
                in_function = true;
                auto above = std::upper_bound(boundaries.begin(), boundaries.end(), entry.value);
                if (above != boundaries.end()) function_end = *above;
            } else if (in_function) {
                function_end = std::min<std::uint64_t>(function_end, std::uint64_t(function_address) + entry.value);
                close_function();
            }
            break;
        case STAB_SOURCE_LINE:
            if (file != NO_DEBUG_FILE)
                rows.push_back({in_function ? function_address + entry.value : entry.value, entry.description, file});
            break;
        default:
            break;
        }
    }
    close_function();
    if (!names_ok) report_bad_image(stream, "stab name outside .stabstr");
}
