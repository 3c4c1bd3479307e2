// Host layer: DOS paths on the host. Drive C: is the directory named by
// HOSTDOS_ROOT; every call by name maps its path here.
#include "dos_internal.h"

#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include <unistd.h>

namespace {

// Whether a path ('/' separators) climbs with ".." above the directory it
// starts from, which lies depth levels below the root of drive C:.
bool climbs_above_root(const std::string& path, std::size_t depth) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (depth == 0) return true;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

// Takes the drive off a DOS path and turns its separators into '/'. rest is
// the path that remains; when it begins with '/' it lies below root, the
// host directory of drive C: (without a trailing '/'). Returns DOS_OK,
// DOS_ERR_INVALID_DRIVE for another drive, or DOS_ERR_PATH_NOT_FOUND when
// ".." climbs above the root.
int split_dos_path(const std::string& dos_path, std::string& rest, std::string& root) {
    rest = dos_path;
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        if (std::toupper(static_cast<unsigned char>(rest[0])) != 'C') return DOS_ERR_INVALID_DRIVE;
        rest.erase(0, 2);
    }
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // The root of drive C: has no parent: ".." above it is not found. A
    // relative path starts as deep as the current directory.
    if (rest.find("..") != std::string::npos) {
        bool known = true;  // a working directory outside drive C: is not checked
        std::size_t depth = 0;
        if (rest[0] != '/') {
            std::string current;
            known = dos_current_directory(current) == DOS_OK;
            if (known && !current.empty()) {
                depth = 1 + static_cast<std::size_t>(std::count(current.begin(), current.end(), '\\'));
            }
        }
        if (known && climbs_above_root(rest, depth)) return DOS_ERR_PATH_NOT_FOUND;
    }
    root = hostdos_setting("ROOT", "/");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return DOS_OK;
}

}  // namespace

namespace dos_detail {

// Splits a DOS path into its directory part (with its trailing separator, or
// drive part) and its last component.
void split_last_component(const std::string& path, std::string& directory, std::string& name) {
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
    if (cut == std::string::npos) {
        directory.clear();
        name = path;
    } else {
        directory = path.substr(0, cut + 1);
        name = path.substr(cut + 1);
    }
}

int map_path(const std::string& dos_path, int use, std::string& host_path) {
    std::string rest, root;
    int code = split_dos_path(dos_path, rest, root);
    if (code != DOS_OK) return code;
    if (names_mode() == NAMES_DOS) return resolve_dos_names(rest, root, use, host_path);
    if (rest.empty() || rest[0] != '/') {
        host_path = rest.empty() ? "." : rest;
    } else if (root == "/") {
        host_path = rest;
    } else if (rest == "/") {
        host_path = root;
    } else {
        host_path = root + rest;
    }
    return DOS_OK;
}

}  // namespace dos_detail

int dos_host_path(const std::string& dos_path, std::string& host_path) {
    return dos_detail::map_path(dos_path, dos_detail::PATH_EXISTING, host_path);
}

int dos_current_drive() {
    return 2;
}

int dos_current_directory(std::string& directory) {
    directory.clear();
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return dos_error_from_errno(errno);
        buffer.resize(buffer.size() * 2);
    }
    std::string cwd = buffer.data();
    std::string root = hostdos_setting("ROOT", "/");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string below;
    if (root == "/") {
        below = cwd;
    } else if (cwd == root) {
        below = "";
    } else if (cwd.compare(0, root.size(), root) == 0 && cwd.size() > root.size() && cwd[root.size()] == '/') {
        below = cwd.substr(root.size());
    } else {
        return DOS_ERR_PATH_NOT_FOUND;  // the working directory lies outside drive C:
    }
    while (!below.empty() && below[0] == '/') below.erase(0, 1);
    std::replace(below.begin(), below.end(), '/', '\\');
    directory = below;
    return DOS_OK;
}
