// The line table of the debugging sections: sequences of rows from the DWARF
// and stabs readers, merged into one table in address order.
#include "debug_lines.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

std::vector<debug_line_row> debug_lines;
std::vector<const char*> debug_file_names;

namespace {

// Where one added sequence lies in debug_lines.
struct sequence_span {
    std::size_t first = 0;
    std::size_t count = 0;  // rows, the end row included
};

std::vector<sequence_span> sequences;

// The address of every INDEX_STRIDE-th row, so that a lookup bisects a small
// array first and then one stretch of rows.
constexpr std::size_t INDEX_STRIDE = 32;
std::vector<std::uint32_t> stride_addresses;
std::unordered_map<std::string_view, std::uint32_t> file_index_by_name;

// Rows of each file with their line, for file#line questions: built on the
// first question only.
struct file_line {
    std::uint32_t file = 0;
    std::uint32_t line = 0;
    std::uint32_t address = 0;
};
std::vector<file_line> file_lines;
bool file_lines_built = false;

bool row_before(const debug_line_row& a, const debug_line_row& b) { return a.address < b.address; }

void build_file_lines() {
    file_lines_built = true;
    std::size_t rows = 0;
    for (const debug_line_row& row : debug_lines)
        if (row.file != NO_DEBUG_FILE) ++rows;
    file_lines.reserve(rows);
    for (const debug_line_row& row : debug_lines)
        if (row.file != NO_DEBUG_FILE) file_lines.push_back({row.file, row.line, row.address});
    // By file and line, and for one line by address: the first row of a line
    // is its lowest address.
    std::sort(file_lines.begin(), file_lines.end(), [](const file_line& a, const file_line& b) {
        if (a.file != b.file) return a.file < b.file;
        if (a.line != b.line) return a.line < b.line;
        return a.address < b.address;
    });
}

}  // namespace

std::uint32_t debug_file_index(const char* text, std::size_t length) {
    auto found = file_index_by_name.find(std::string_view(text, length));
    if (found != file_index_by_name.end()) return found->second;
    const char* copy = copy_name(text, length);
    std::uint32_t index = static_cast<std::uint32_t>(debug_file_names.size());
    debug_file_names.push_back(copy);
    file_index_by_name.emplace(std::string_view(copy, std::strlen(copy)), index);
    return index;
}

void reserve_debug_rows(std::size_t count) {
    if (count <= debug_lines.max_size() - debug_lines.size()) debug_lines.reserve(debug_lines.size() + count);
}

void add_debug_sequence(std::span<const debug_line_row> rows, bool ended) {
    std::size_t first = debug_lines.size();
    debug_lines.insert(debug_lines.end(), rows.begin(), rows.end());
    close_debug_sequence(first, ended);
}

void close_debug_sequence(std::size_t first, bool ended) {
    if (first > debug_lines.size()) return;
    std::size_t count = debug_lines.size() - first;
    if (count == 0 || (ended && count == 1)) {
        debug_lines.resize(first);
        return;
    }
    auto begin = debug_lines.begin() + static_cast<std::ptrdiff_t>(first);
    auto end = debug_lines.end();
    if (!std::is_sorted(begin, end, row_before)) {
        // Keep the end row last, and rows at one address in their order.
        if (ended) {
            std::uint32_t last = std::max_element(begin, end - 1, row_before)->address;
            if ((end - 1)->address < last) (end - 1)->address = last;
        }
        std::stable_sort(begin, ended ? end - 1 : end, row_before);
    }
    sequences.push_back({first, count});
}

void finish_debug_lines() {
    if (sequences.empty()) return;
    auto start_before = [](const sequence_span& a, const sequence_span& b) {
        return debug_lines[a.first].address < debug_lines[b.first].address;
    };
    bool ordered = std::is_sorted(sequences.begin(), sequences.end(), start_before);
    if (!ordered) std::stable_sort(sequences.begin(), sequences.end(), start_before);
    // Keep the sequences that start at or after the end of the one kept
    // before them; an unended sequence ends where the next starts.
    std::vector<debug_line_row> merged;
    if (!ordered) merged.reserve(debug_lines.size());
    std::size_t kept_rows = 0;
    bool dropped = false;
    std::uint32_t end_of_kept = 0;
    bool any_kept = false;
    for (const sequence_span& s : sequences) {
        const debug_line_row* rows = debug_lines.data() + s.first;
        if (any_kept && rows[0].address < end_of_kept) {
            dropped = true;
            continue;
        }
        any_kept = true;
        end_of_kept = rows[s.count - 1].address;
        if (!ordered) {
            merged.insert(merged.end(), rows, rows + s.count);
        } else if (dropped || kept_rows != s.first) {
            std::memmove(debug_lines.data() + kept_rows, rows, s.count * sizeof(debug_line_row));
        }
        kept_rows += s.count;
    }
    if (!ordered) debug_lines.swap(merged);
    debug_lines.resize(kept_rows);
    // Give back what a growing table left over, when that is much.
    if (debug_lines.capacity() - debug_lines.size() > debug_lines.size() / 4) debug_lines.shrink_to_fit();
    stride_addresses.clear();
    for (std::size_t k = 0; k < debug_lines.size(); k += INDEX_STRIDE) stride_addresses.push_back(debug_lines[k].address);
    std::vector<sequence_span>().swap(sequences);
    std::unordered_map<std::string_view, std::uint32_t>().swap(file_index_by_name);
}

void free_debug_lines() {
    std::vector<debug_line_row>().swap(debug_lines);
    std::vector<const char*>().swap(debug_file_names);
    std::vector<sequence_span>().swap(sequences);
    std::vector<std::uint32_t>().swap(stride_addresses);
    std::unordered_map<std::string_view, std::uint32_t>().swap(file_index_by_name);
    std::vector<file_line>().swap(file_lines);
    file_lines_built = false;
}

const char* debug_value_to_line(std::uint32_t value, std::int32_t* line, bool exact) {
    // The last row at or below value; among rows of one address the last
    // one given holds. It lies in the stretch before the first one that
    // starts above value.
    std::size_t stretch = static_cast<std::size_t>(
        std::upper_bound(stride_addresses.begin(), stride_addresses.end(), value) - stride_addresses.begin());
    if (stretch == 0) return nullptr;
    auto first = debug_lines.begin() + static_cast<std::ptrdiff_t>((stretch - 1) * INDEX_STRIDE);
    auto last = debug_lines.begin() + static_cast<std::ptrdiff_t>(std::min(debug_lines.size(), stretch * INDEX_STRIDE));
    auto after = std::upper_bound(first, last, value,
                                  [](std::uint32_t v, const debug_line_row& row) { return v < row.address; });
    const debug_line_row& row = *(after - 1);
    if (row.file == NO_DEBUG_FILE || row.file >= debug_file_names.size()) return nullptr;
    if (exact && row.address != value) return nullptr;
    if (line != nullptr) *line = static_cast<std::int32_t>(std::min<std::uint32_t>(row.line, INT32_MAX));
    return debug_file_names[row.file];
}

bool debug_file_known(const char* name, std::size_t length) {
    for (const char* file : debug_file_names)
        if (std::strlen(file) == length && std::memcmp(file, name, length) == 0) return true;
    return false;
}

bool debug_line_address(const char* name, std::size_t length, std::uint32_t line, std::uint32_t& address) {
    if (!file_lines_built) build_file_lines();
    for (std::uint32_t f = 0; f < debug_file_names.size(); ++f) {
        const char* file = debug_file_names[f];
        if (std::strlen(file) != length || std::memcmp(file, name, length) != 0) continue;
        auto found = std::lower_bound(file_lines.begin(), file_lines.end(), file_line{f, line, 0},
                                      [](const file_line& a, const file_line& b) {
                                          if (a.file != b.file) return a.file < b.file;
                                          if (a.line != b.line) return a.line < b.line;
                                          return a.address < b.address;
                                      });
        if (found == file_lines.end() || found->file != f || found->line != line) return false;
        address = found->address;
        return true;
    }
    return false;
}
