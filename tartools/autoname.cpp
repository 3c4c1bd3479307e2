#include "autoname.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "dos.h"
#include "dos_links.h"
#include "extract.h"
#include "names.h"

namespace {

constexpr std::uint8_t ALL_ENTRIES = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;

bool is_separator(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = upper(c);
    return result;
}

// Characters a chosen name keeps from the original.
bool is_kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string kept_characters(std::string_view text, std::size_t most) {
    std::string result;
    for (char c : text) {
        if (result.size() == most) break;
        if (is_kept(c)) result += upper(c);
    }
    return result;
}

// One component of a working name: where it lies in the text.
struct component_span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The components that name something: empty ones and "." only pass through.
std::vector<component_span> components_of(std::string_view name) {
    std::vector<component_span> spans;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string_view text = name.substr(start, end - start);
        if (!text.empty() && text != ".") spans.push_back({start, end});
        start = end + 1;
    }
    return spans;
}

// The key of a directory in the chooser's tables: its components, upper
// case, joined by '/'.
std::string directory_key(const std::vector<std::string>& components) {
    std::string key;
    for (const std::string& c : components) {
        if (!key.empty()) key += '/';
        key += upper_text(c);
    }
    return key;
}

// The names taken in a directory, read from it the first time they are needed.
std::unordered_set<std::string>& taken_in(dos_name_chooser& chooser, const std::string& key,
                                          const std::string& directory) {
    auto found = chooser.taken.find(key);
    if (found != chooser.taken.end()) return found->second;
    std::unordered_set<std::string>& names = chooser.taken[key];
    dos_find_data data;
    std::string pattern = directory.empty() ? "*" : directory + "/*";
    for (int rc = dos_find_first(pattern, ALL_ENTRIES, data); rc == DOS_OK; rc = dos_find_next(data))
        names.insert(upper_text(data.name));
    return names;
}

// Whether name is free in directory (a path as unvol gives it, "" for the
// current directory): no entry there has it in any case, no link, and it is
// not the change list's place.
bool is_free(dos_name_chooser& chooser, const std::string& key, const std::string& directory,
             const std::string& name) {
    if (taken_in(chooser, key, directory).count(upper_text(name)) != 0) return false;
    std::string path = directory.empty() ? name : directory + "/" + name;
    if (names_change_list(path)) return false;
    int kind = DOS_ENTRY_MISSING;
    int rc = dos_get_entry_kind(path, kind);
    return rc == DOS_OK && kind == DOS_ENTRY_MISSING;
}

// The directories of the current directory from the root of C:.
std::vector<std::string> current_components() {
    std::string current;
    std::vector<std::string> parts;
    if (dos_current_directory(current) != DOS_OK) return parts;
    std::size_t start = 0;
    while (start < current.size()) {
        std::size_t end = current.find('\\', start);
        if (end == std::string::npos) end = current.size();
        if (end > start) parts.push_back(current.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string dos_name_for(std::string_view component, unsigned number) {
    std::size_t first = component.find_first_not_of('.');
    std::string_view text = first == std::string_view::npos ? std::string_view() : component.substr(first);
    std::size_t dot = text.rfind('.');
    std::string_view base_text = dot == std::string_view::npos ? text : text.substr(0, dot);
    std::string_view extension_text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    std::string base = kept_characters(base_text, DOS_BASE_MAX);
    std::string extension = kept_characters(extension_text, DOS_EXTENSION_MAX);
    if (base.empty()) base = EMPTY_BASE;
    if (number > 0) {
        std::string suffix = "~" + std::to_string(number);
        base.resize(std::min(base.size(), DOS_BASE_MAX - suffix.size()));
        base += suffix;
    }
    return extension.empty() ? base : base + "." + extension;
}

bool fits_dos_limits(const std::vector<std::string>& directories, const std::string& name, bool directory) {
    std::size_t directory_length = 3;  // "C:\"
    for (std::size_t i = 0; i < directories.size(); ++i) directory_length += directories[i].size() + (i > 0 ? 1 : 0);
    std::size_t full_length = directory_length + (directories.empty() ? 0 : 1) + name.size();
    if (directory) return full_length <= DOS_DIRECTORY_PATH_MAX;
    return directory_length <= DOS_DIRECTORY_PATH_MAX && full_length <= DOS_PATH_MAX;
}

bool choose_automatic_change(dos_name_chooser& chooser, const std::string& working_name, int kind,
                             const std::vector<std::string>& tried, automatic_change& change) {
    bool dos = dos_names_mode();
    std::vector<component_span> spans = components_of(working_name);
    if (!chooser.current_known) {
        chooser.current = current_components();
        chooser.current_known = true;
    }
    std::vector<std::string> from_root = chooser.current;  // for the limits of DOS
    std::vector<std::string> above;                              // components before the one looked at
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::string text = working_name.substr(spans[i].start, spans[i].end - spans[i].start);
        std::string prefix = working_name.substr(0, spans[i].end);
        bool last = i + 1 == spans.size();
        bool as_directory = !last || kind != FAIL_FILE;
        int entry = DOS_ENTRY_MISSING;
        bool fails = text == ".." || names_change_list(prefix);
        if (!fails && chooser.directories.count(prefix) != 0) {
            entry = DOS_ENTRY_DIRECTORY;
        } else if (!fails) {
            fails = dos_get_entry_kind(prefix, entry) != DOS_OK;
            if (entry == DOS_ENTRY_DIRECTORY) chooser.directories.insert(prefix);
        }
        if (!fails) {
            if (entry == DOS_ENTRY_DIRECTORY && as_directory) {
                // A directory on the path is used as it is; the entry's own
                // directory exists already and is kept.
                if (last) return false;
                above.push_back(text);
                from_root.push_back(text);
                continue;
            }
            if (entry != DOS_ENTRY_MISSING) {
                fails = true;  // a file, or a link, where this name would go
            } else if (dos) {
                fails = !dos_valid_name(text) || !fits_dos_limits(from_root, text, as_directory);
            }
        }
        if (!fails) {
            // A new name that can be made: what failed is no matter of names.
            if (last) return false;
            above.push_back(text);
            from_root.push_back(text);
            continue;
        }
        // A new name for this component, in its own directory, or where it
        // does not fit there, in the deepest directory above it where it does.
        std::string rest = working_name.substr(spans[i].end);
        for (std::size_t level = above.size() + 1; level-- > 0;) {
            std::vector<std::string> parent(above.begin(), above.begin() + static_cast<std::ptrdiff_t>(level));
            std::vector<std::string> parent_from_root(from_root.begin(),
                                                      from_root.end() - static_cast<std::ptrdiff_t>(above.size() - level));
            std::string parent_text = level == above.size()   ? working_name.substr(0, spans[i].start)
                                      : level == 0             ? std::string()
                                                               : working_name.substr(0, spans[level - 1].end) + "/";
            std::string directory = parent_text;
            while (!directory.empty() && is_separator(directory.back())) directory.pop_back();
            std::string key = directory_key(parent);
            std::string number_key = key + "/" + dos_name_for(text, 0);
            unsigned& next = chooser.next_number[number_key];
            for (unsigned number = next; number <= LAST_CLASH_NUMBER; ++number) {
                std::string name = dos_name_for(text, number);
                if (dos && !fits_dos_limits(parent_from_root, name, as_directory)) break;
                if (!dos_valid_name(name) || !is_free(chooser, key, directory, name)) continue;
                std::string to = parent_text + name;
                if (std::find(tried.begin(), tried.end(), to + rest) != tried.end()) continue;
                next = number + 1;
                taken_in(chooser, key, directory).insert(name);
                change.from = prefix;
                change.to = to;
                change.state = as_directory ? CHANGE_PREFIX : CHANGE_SINGLE;
                return true;
            }
        }
        return false;
    }
    return false;
}

void note_created(dos_name_chooser& chooser, std::string_view path) {
    std::vector<component_span> spans = components_of(path);
    if (spans.empty()) return;
    std::vector<std::string> parent;
    for (std::size_t i = 0; i + 1 < spans.size(); ++i)
        parent.emplace_back(path.substr(spans[i].start, spans[i].end - spans[i].start));
    auto found = chooser.taken.find(directory_key(parent));
    if (found == chooser.taken.end()) return;
    const component_span& last = spans.back();
    found->second.insert(upper_text(path.substr(last.start, last.end - last.start)));
}
