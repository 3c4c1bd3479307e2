// Address lookup: the symbol at or below an address, and the source line an
// address belongs to.
#include "debug_lines.h"
#include "symbols.h"

#include <cstdint>
#include <cstring>

namespace {

// "0x" and at most 8 digits, and the terminator.
constexpr std::size_t FALLBACK_SIZE = 11;
char fallback_text[FALLBACK_SIZE];

const char* fallback(std::uint32_t value) {
    std::snprintf(fallback_text, sizeof fallback_text, "%#lx", static_cast<unsigned long>(value));
    return fallback_text;
}

}  // namespace

// Bisects symbols_by_value, through its compact copy symbol_values, for
// the last symbol at or below value. The end markers "_end", "__end" and
// "_etext" name no address: such an address gets its hexadecimal text, as
// does one below every symbol.
const char* value_to_name(std::uint32_t value, std::int32_t* offset) {
    if (offset != nullptr) *offset = 0;
    std::int32_t count = symbol_count();
    if (count <= 0) return fallback(value);
    std::int32_t lo = -1;
    std::int32_t hi = count;
    std::int32_t mid = 0;
    // Values held apart from the records, unless the table was changed
    // after its load.
    const bool compact = symbol_values.size() == symbols_by_value.size();
    // The first steps read their probes from the tree: node is the step's
    // place in it, and stays past its end once the steps leave it.
    const std::size_t tree_size = compact ? symbol_value_tree.size() : 0;
    std::size_t node = 1;
    do {
        mid = (lo + hi) / 2;
        std::uint32_t probe = node < tree_size ? symbol_value_tree[node]
                              : compact       ? symbol_values[static_cast<std::size_t>(mid)]
                                              : symbols_by_value[static_cast<std::size_t>(mid)].value;
        if (probe == value) break;
        bool above = probe < value;
        if (above)
            lo = mid;
        else
            hi = mid;
        if (node < tree_size) node = 2 * node + (above ? 1 : 0);
    } while (hi - lo > 1);
    if (symbols_by_value[mid].value > value) {
        if (mid == 0) return fallback(value);
        --mid;
    }
    const symbol_entry& entry = symbols_by_value[mid];
    if (std::strcmp(entry.name, "_end") == 0 || std::strcmp(entry.name, "__end") == 0 ||
        std::strcmp(entry.name, "_etext") == 0)
        return fallback(value);
    // A distance that a signed 32-bit offset cannot hold would print as a
    // negative offset from a symbol below the address: no name then.
    std::uint32_t distance = value - entry.value;
    if (distance > static_cast<std::uint32_t>(INT32_MAX)) return fallback(value);
    if (offset != nullptr) *offset = static_cast<std::int32_t>(distance);
    return entry.name;
}

// The first source file whose range holds value and that has a line entry at
// or below value decides: its last such entry gives the line. A file whose
// range holds value but whose entries all start above it is passed over, so
// that a later file may answer. When no source file answers, the line table
// of the debugging sections does.
const char* value_to_line(std::uint32_t value, std::int32_t* line, bool exact) {
    // Files without line entries are passed over: only those with entries
    // are walked, in the same order.
    for (std::int32_t i : source_files_with_lines) {
        const source_file& file = source_files[static_cast<std::size_t>(i)];
        if (value < file.first_address || value > file.last_address || file.lines == nullptr)
            continue;
        std::int32_t k = file.line_count - 1;
        while (k >= 0 && file.lines[k].address > value) --k;
        if (k < 0) continue;
        if (exact && file.lines[k].address != value) return nullptr;
        if (line != nullptr) *line = file.lines[k].line;
        return file.name;
    }
    return debug_value_to_line(value, line, exact);
}
