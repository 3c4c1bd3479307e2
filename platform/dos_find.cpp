// Host layer: find first / find next with DOS wildcards.
#include "dos_internal.h"

#include <cctype>

#include <dirent.h>
#include <sys/stat.h>

using namespace dos_detail;

namespace {

// Matches one part of a name (base or extension) against its pattern: '*'
// stands for any run of characters, '?' for one character or, at the end of
// the part, for nothing (DOS pads names with blanks that '?' matches).
bool match_part(const std::string& pattern, std::size_t p, const std::string& name, std::size_t n) {
    while (p < pattern.size()) {
        char c = pattern[p];
        if (c == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
            for (std::size_t k = n; k <= name.size(); ++k) {
                if (match_part(pattern, p, name, k)) return true;
            }
            return false;
        }
        if (c == '?') {
            if (n == name.size()) {
                ++p;
                continue;
            }
        } else if (n == name.size() ||
                   std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(name[n]))) {
            return false;
        }
        ++p;
        ++n;
    }
    return n == name.size();
}

// Splits a name at its last dot into base and extension; a dot that begins
// the name belongs to the base.
void split_extension(const std::string& name, std::string& base, std::string& extension, bool& has_dot) {
    std::size_t dot = name.find_last_of('.');
    has_dot = dot != std::string::npos && dot > 0;
    if (!has_dot) {
        base = name;
        extension.clear();
    } else {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
}

void fill_find_data(dos_find_data& data) {
    const std::string& name = data.matches[data.next];
    data.name = name;
    data.attributes = data.match_attributes[data.next];
    data.time = 0;
    data.date = 0;
    data.size = 0;
    struct stat st;
    std::string host = data.directory == "/" ? "/" + name : data.directory + "/" + name;
    if (stat(host.c_str(), &st) == 0) {
        dos_pack_time(st.st_mtime, data.time, data.date);
        if (S_ISREG(st.st_mode)) {
            data.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
        }
    }
    ++data.next;
}

}  // namespace

bool dos_wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern.empty() || name.empty()) return false;
    std::string pattern_base, pattern_extension, base, extension;
    bool pattern_dot = false, name_dot = false;
    split_extension(pattern, pattern_base, pattern_extension, pattern_dot);
    // Without a dot the pattern covers the whole name: "*" matches names
    // with or without an extension.
    if (!pattern_dot) return match_part(pattern, 0, name, 0);
    split_extension(name, base, extension, name_dot);
    return match_part(pattern_base, 0, base, 0) && match_part(pattern_extension, 0, extension, 0);
}

int dos_find_first(const std::string& pattern, std::uint8_t attribute_mask, dos_find_data& data) {
    data.matches.clear();
    data.match_attributes.clear();
    data.next = 0;
    data.name.clear();
    data.attributes = 0;
    data.time = 0;
    data.date = 0;
    data.size = 0;
    std::string directory_part, name_pattern;
    split_last_component(pattern, directory_part, name_pattern);
    std::string host;
    int code = map_path(directory_part, PATH_EXISTING, host);
    if (code != DOS_OK) return code;
    data.directory = host;
    DIR* dir = opendir(host.c_str());
    if (dir == nullptr) {
        code = dos_error_from_errno(errno);
        return code == DOS_ERR_FILE_NOT_FOUND ? DOS_ERR_PATH_NOT_FOUND : code;
    }
    std::uint8_t allowed = attribute_mask & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!dos_wildcard_match(name_pattern, name)) continue;
        struct stat st;
        std::string full = host == "/" ? "/" + name : host + "/" + name;
        if (stat(full.c_str(), &st) != 0) continue;  // a dangling link is no file
        std::uint8_t attributes = attributes_of(name, st);
        std::uint8_t special = attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
        if ((special & ~allowed) != 0) continue;
        data.matches.push_back(name);
        data.match_attributes.push_back(attributes);
    }
    closedir(dir);
    if (data.matches.empty()) return DOS_ERR_FILE_NOT_FOUND;
    fill_find_data(data);
    return DOS_OK;
}

int dos_find_next(dos_find_data& data) {
    if (data.next >= data.matches.size() || data.next >= data.match_attributes.size()) {
        return DOS_ERR_NO_MORE_FILES;
    }
    fill_find_data(data);
    return DOS_OK;
}
