#include "names.h"

#include <cstdio>

#include "dos.h"

namespace {

map_entry* name_table[NAME_BUCKETS] = {};
change_entry* change_list = nullptr;  // newest first

constexpr std::uint8_t TEXT_END_MARK = 0x1A;  // Ctrl-Z ends a DOS text file

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next word of line at or after pos, or an empty view when none is left.
std::string_view next_word(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

// Reads the whole file through the host layer; returns the DOS error code.
int read_whole_file(const std::string& path, std::string& text) {
    dos_handle handle = -1;
    int rc = dos_open(path, DOS_OPEN_READ, handle);
    if (rc != DOS_OK) return rc;
    char chunk[4096];
    for (;;) {
        std::size_t got = 0;
        rc = dos_read(handle, chunk, sizeof chunk, got);
        if (rc != DOS_OK || got == 0) break;
        text.append(chunk, got);
    }
    dos_close(handle);
    return rc;
}

// Takes one change-file line: the first two words, if there are two. The
// line's text ends at a 0 byte, as a name cannot hold one.
void take_change_line(std::string_view line) {
    line = line.substr(0, line.find('\0'));
    std::size_t pos = 0;
    std::string_view first = next_word(line, pos);
    std::string_view second = next_word(line, pos);
    if (!second.empty()) add_mapping(first, second);
}

}  // namespace

std::uint32_t name_hash(std::string_view text) {
    std::uint32_t sum = 0;
    for (char c : text) sum += static_cast<std::uint8_t>(c);
    while (sum > NAME_BUCKETS - 1) sum = (sum >> 11) + (sum & (NAME_BUCKETS - 1));
    return sum;
}

void add_mapping(std::string_view from, std::string_view to) {
    map_entry*& head = name_table[name_hash(from)];
    head = new map_entry{head, std::string(from), std::string(to)};
}

std::string_view map_name(std::string_view name) {
    for (const map_entry* e = name_table[name_hash(name)]; e != nullptr; e = e->next)
        if (e->from == name) return e->to;
    return name;
}

bool read_change_file(const std::string& path) {
    std::string text;
    int rc = read_whole_file(path, text);
    if (rc != DOS_OK) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), dos_error_text(rc));
        return false;
    }
    // Read as a text file: the end mark ends it, and CR LF is a line end.
    std::size_t mark = text.find(static_cast<char>(TEXT_END_MARK));
    if (mark != std::string::npos) text.resize(mark);
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    text.swap(lines);
    std::string_view rest = text;
    while (!rest.empty()) {
        // One line, through its line end, of at most CHANGE_LINE_MAX characters;
        // the rest of a longer line is read as a line of its own. A last line
        // without a line end is taken too.
        std::size_t end = rest.find('\n');
        std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        if (length > CHANGE_LINE_MAX) length = CHANGE_LINE_MAX;
        std::string_view line = rest.substr(0, length);
        take_change_line(line);
        rest.remove_prefix(length);
    }
    return true;
}

void record_change(std::string_view from, std::string to, int state) {
    change_list = new change_entry{change_list, std::string(from), std::move(to), state};
}

rule_result apply_change_rules(std::string& name) {
    for (const change_entry* e = change_list; e != nullptr; e = e->next) {
        if (e->state == CHANGE_SINGLE) continue;
        if (name.compare(0, e->from.size(), e->from) != 0 || name.size() < e->from.size()) continue;
        if (e->state == CHANGE_SKIP) {
            std::printf("  [ skipping %s ]\n", name.c_str());
            return RULE_SKIPPED;
        }
        name = e->to + name.substr(e->from.size());
        return RULE_CHANGED;
    }
    return RULE_NONE;
}

bool write_change_list() {
    std::string text;
    for (const change_entry* e = change_list; e != nullptr; e = e->next) {
        text += e->from;
        text += " -> ";
        text += e->to;
        text += '\n';
    }
    dos_handle handle = -1;
    int rc = dos_create(CHANGE_LIST_PATH, DOS_ATTR_NORMAL, handle);
    if (rc == DOS_OK) {
        std::size_t written = 0;
        rc = dos_write(handle, text.data(), text.size(), written);
        if (rc == DOS_OK && written != text.size()) rc = DOS_ERR_DISK_FULL;
        int close_rc = dos_close(handle);
        if (rc == DOS_OK) rc = close_rc;
    }
    if (rc != DOS_OK) {
        std::fprintf(stderr, "%s: %s\n", CHANGE_LIST_PATH, dos_error_text(rc));
        return false;
    }
    return true;
}

const change_entry* newest_change() { return change_list; }

void clear_name_tables() {
    for (map_entry*& head : name_table) {
        while (head != nullptr) {
            map_entry* next = head->next;
            delete head;
            head = next;
        }
    }
    while (change_list != nullptr) {
        change_entry* next = change_list->next;
        delete change_list;
        change_list = next;
    }
}
