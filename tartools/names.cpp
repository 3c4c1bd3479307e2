#include "names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "dos.h"
#include "settings.h"

namespace {

map_entry* name_table[NAME_BUCKETS] = {};
change_entry* change_list = nullptr;  // newest first

// The rules of the change list (prefix and skip entries) indexed by their
// from text, so that applying them costs the same however long the list is:
// for each from, the newest rule, and the lengths that some from has. The
// single changes are only written out and never looked at here.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
struct indexed_rule {
    const change_entry* entry = nullptr;
    std::uint64_t order = 0;  // larger is newer
};
struct rule_index {
    std::unordered_map<std::string, indexed_rule, text_hash, std::equal_to<>> by_from;
    std::vector<std::size_t> lengths;  // sorted, each once
    std::uint64_t recorded = 0;
};
rule_index rules;

// Whether names given to unvol can reach the change list's place, and the
// list's name there; looked up on first use.
struct change_list_place {
    bool known = false;
    bool reachable = false;
    std::string name;
};
change_list_place list_place;

void index_rule(const change_entry* entry) {
    ++rules.recorded;
    rules.by_from[entry->from] = indexed_rule{entry, rules.recorded};
    std::size_t length = entry->from.size();
    auto at = std::lower_bound(rules.lengths.begin(), rules.lengths.end(), length);
    if (at == rules.lengths.end() || *at != length) rules.lengths.insert(at, length);
}

// The newest rule whose from begins name, or null.
const change_entry* newest_rule_for(std::string_view name) {
    const indexed_rule* best = nullptr;
    for (std::size_t length : rules.lengths) {
        if (length > name.size()) break;
        auto found = rules.by_from.find(name.substr(0, length));
        if (found != rules.by_from.end() && (best == nullptr || found->second.order > best->order))
            best = &found->second;
    }
    return best == nullptr ? nullptr : best->entry;
}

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

// Whether HOSTDOS_ROOT names the root of drive C:.
bool drive_root_is_set() { return !hostdos_setting("ROOT", "").empty(); }

// Whether two path components name the same entry: ignoring case where the
// host layer keeps to DOS names, exactly otherwise.
bool same_name(std::string_view a, std::string_view b) {
    if (!dos_names_mode()) return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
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
    if (state != CHANGE_SINGLE) index_rule(change_list);
}

rule_result apply_change_rules(std::string& name) {
    const change_entry* e = newest_rule_for(name);
    if (e == nullptr) return RULE_NONE;
    if (e->state == CHANGE_SKIP) {
        std::printf("  [ skipping %s ]\n", name.c_str());
        return RULE_SKIPPED;
    }
    name = e->to + name.substr(e->from.size());
    return RULE_CHANGED;
}

std::string change_list_path() {
    std::string name = dos_names_mode() ? CHANGE_LIST_DOS_NAME : CHANGE_LIST_NAME;
    return drive_root_is_set() ? "/" + name : name;
}

bool names_change_list(std::string_view name) {
    // Names are relative to the current directory and never climb: they
    // reach the list only where it lies in the current directory. That is
    // settled once; the current directory stays the same for a run.
    if (!list_place.known) {
        list_place.known = true;
        std::string current;
        list_place.reachable =
            !drive_root_is_set() || (dos_current_directory(current) == DOS_OK && current.empty());
        std::string list = change_list_path();
        list_place.name = list.substr(list.find_last_of('/') + 1);
    }
    if (!list_place.reachable) return false;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") return same_name(component, list_place.name);
        start = end + 1;
    }
    return false;
}

bool write_change_list() {
    std::string text;
    for (const change_entry* e = change_list; e != nullptr; e = e->next) {
        text += e->from;
        text += " -> ";
        text += e->to;
        text += '\n';
    }
    // Written in full to a new file beside the list, then renamed over it:
    // a link at the list's place is replaced, never followed, and a failure
    // leaves the previous list whole.
    std::string path = change_list_path();
    std::string directory = path.substr(0, path.find_last_of('/') + 1);
    std::string temporary;
    dos_handle handle = -1;
    int rc = DOS_ERR_FILE_EXISTS;
    for (int n = 0; n < CHANGE_LIST_TEMPORARIES && rc == DOS_ERR_FILE_EXISTS; ++n) {
        char temporary_name[16];
        std::snprintf(temporary_name, sizeof temporary_name, "tarch%03d.tmp", n);
        temporary = directory + temporary_name;
        rc = dos_create_new(temporary, DOS_ATTR_NORMAL, handle);
    }
    if (rc == DOS_OK) {
        std::size_t written = 0;
        rc = dos_write(handle, text.data(), text.size(), written);
        if (rc == DOS_OK && written != text.size()) rc = DOS_ERR_DISK_FULL;
        int close_rc = dos_close(handle);
        if (rc == DOS_OK) rc = close_rc;
        if (rc == DOS_OK) rc = dos_replace(temporary, path);
        if (rc != DOS_OK) dos_delete(temporary);
    }
    if (rc != DOS_OK) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), dos_error_text(rc));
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
    rules = rule_index{};
    list_place = change_list_place{};
}
