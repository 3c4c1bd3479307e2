// Host layer: the DOS-name mode (HOSTDOS_NAMES=dos). The names a DOS
// directory can hold, and the lookup of host names without regard to case,
// with a per-directory cache of the names each host directory holds.
#include "dos_internal.h"

#include "settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <time.h>
#include <sys/stat.h>

namespace {

constexpr std::size_t DOS_BASE_MAX = 8;
constexpr std::size_t DOS_EXTENSION_MAX = 3;
// Longest path DOS addresses ("C:\" included), and longest directory path.
constexpr std::size_t DOS_PATH_MAX = 79;
constexpr std::size_t DOS_DIRECTORY_PATH_MAX = 66;
// Directories whose names are kept at once; past it the cache starts afresh.
constexpr std::size_t CACHED_DIRECTORIES_MAX = 4096;
// A directory read within this time of its last change may change again
// without a new modification time (file times move in clock ticks).
constexpr std::int64_t UNSETTLED_NANOSECONDS = 50'000'000;

// Characters a DOS directory entry cannot hold (besides control characters,
// DEL, blanks and bytes of 0x80 and above).
constexpr const char* DOS_REFUSED_CHARACTERS = "\"*+,/:;<=>?[\\]|";

// Names DOS takes for its character devices, with or without an extension.
constexpr const char* DOS_DEVICE_NAMES[] = {
    "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$",
};

char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The names one host directory holds, by their upper-case form. Valid while
// the directory's device, inode and modification time are those recorded;
// changes the layer makes itself are applied to the names at once, with the
// time they leave. (Another program's change in the same clock tick as the
// layer's own may so be seen late.)
struct directory_names {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    // Read in the same moment as the directory last changed: a change right
    // after the reading may not move the time, so a name not found is looked
    // for once more in a fresh reading.
    bool unsettled = false;
    std::unordered_map<std::string, std::vector<std::string>> by_folded;
};

std::unordered_map<std::string, directory_names> directory_cache;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the names of a host directory into names. Returns false when it
// cannot be read.
bool scan_directory(const std::string& directory, directory_names& names) {
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return false;
    names.by_folded.clear();
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.by_folded[dos_detail::dos_fold(name)].push_back(name);
    }
    closedir(dir);
    // Of several host names that differ only in case, the lowest in byte
    // order is the one found, whatever order the directory lists them in.
    for (auto& [folded, host_names] : names.by_folded) std::sort(host_names.begin(), host_names.end());
    return true;
}

// How names_of takes the cached names of a directory.
constexpr int NAMES_TRUSTED = 0;  // as cached, without looking at the directory
constexpr int NAMES_CHECKED = 1;  // as cached while the directory has not changed
constexpr int NAMES_FRESH = 2;    // read again

// The cached names of a host directory, read afresh when it is not cached,
// changed behind the layer's back, or how is NAMES_FRESH; nullptr when it
// cannot be read.
directory_names* names_of(const std::string& directory, int how) {
    auto found = directory_cache.find(directory);
    if (found != directory_cache.end() && how == NAMES_TRUSTED) return &found->second;
    struct stat st;
    if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    if (found != directory_cache.end() && how != NAMES_FRESH) {
        directory_names& names = found->second;
        if (names.device == st.st_dev && names.inode == st.st_ino) {
            if (same_time(names.modified, st.st_mtim)) return &names;
        }
    }
    if (found == directory_cache.end() && directory_cache.size() >= CACHED_DIRECTORIES_MAX) {
        directory_cache.clear();
    }
    directory_names& names = directory_cache[directory];
    names.device = st.st_dev;
    names.inode = st.st_ino;
    names.modified = st.st_mtim;
    if (!scan_directory(directory, names)) {
        directory_cache.erase(directory);
        return nullptr;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t since_change = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                                (now.tv_nsec - st.st_mtim.tv_nsec);
    // (A time ahead of this clock, as from another host's clock, is taken as
    // settled, or every name not found would read the directory again.)
    names.unsettled = since_change > -UNSETTLED_NANOSECONDS && since_change < UNSETTLED_NANOSECONDS;
    return &names;
}

// After the layer's own change to a cached directory: its names are known as
// they are now, with the time the change left.
void names_changed(const std::string& directory, directory_names& names) {
    struct stat st;
    if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || st.st_dev != names.device ||
        st.st_ino != names.inode) {
        directory_cache.erase(directory);
        return;
    }
    names.modified = st.st_mtim;
    names.unsettled = false;
}

// The host names in names that equal name ignoring case, or nullptr.
const std::vector<std::string>* spellings_of(const directory_names& names, const std::string& name) {
    auto found = names.by_folded.find(dos_detail::dos_fold(name));
    if (found == names.by_folded.end() || found->second.empty()) return nullptr;
    return &found->second;
}

// The host path of an entry of a host directory ("" is the current one).
std::string join_host_path(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Splits a host path into the directory part, as resolve_dos_names builds
// it, and the last name; a trailing '/' is not a name.
void split_host_path(std::string host_path, std::string& directory, std::string& name) {
    while (host_path.size() > 1 && host_path.back() == '/') host_path.pop_back();
    std::size_t slash = host_path.find_last_of('/');
    if (slash == std::string::npos) {
        directory.clear();
        name = host_path;
    } else {
        directory = slash == 0 ? "/" : host_path.substr(0, slash);
        name = host_path.substr(slash + 1);
    }
}

// Whether a new name fits the path limits of DOS below the directories
// named by dos_directories (from the root of C:): the directory part
// ("C:\" and the directories) at most 66 characters and the whole path at
// most 79, or the whole path at most 66 for a new directory.
bool fits_dos_path(const std::vector<std::string>& dos_directories, const std::string& name, int use) {
    std::size_t directory_length = 3;  // "C:\"
    for (std::size_t i = 0; i < dos_directories.size(); ++i) {
        directory_length += dos_directories[i].size() + (i > 0 ? 1 : 0);
    }
    std::size_t full_length = directory_length + (dos_directories.empty() ? 0 : 1) + name.size();
    if (use == dos_detail::PATH_NEW_DIRECTORY) return full_length <= DOS_DIRECTORY_PATH_MAX;
    return directory_length <= DOS_DIRECTORY_PATH_MAX && full_length <= DOS_PATH_MAX;
}

// The state of one walk over the components of a path.
struct name_walk {
    bool from_root = false;
    std::string start;      // host directory the walk starts in ("" is the current one)
    std::string host_path;  // the host path walked so far
    // The directories walked below the start, for the length limits, and how
    // many ".." climbed above it.
    std::vector<std::string> dos_directories;
    std::size_t climbed = 0;
};

// Result of walk_names that asks for a walk that checks every directory.
constexpr int WALK_UNSURE = -1;

// The directories from the root of C: to the end of a walk, for the length
// limits. A working directory outside drive C: counts as its root.
std::vector<std::string> dos_directories_of(const name_walk& walk) {
    std::vector<std::string> directories;
    if (!walk.from_root) {
        std::string current;
        if (dos_current_directory(current) == DOS_OK) {
            for (std::size_t start = 0; start < current.size();) {
                std::size_t end = current.find('\\', start);
                if (end == std::string::npos) end = current.size();
                if (end > start) directories.push_back(current.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    directories.resize(directories.size() - std::min(walk.climbed, directories.size()));
    directories.insert(directories.end(), walk.dos_directories.begin(), walk.dos_directories.end());
    return directories;
}

// Walks the components from walk.start, each to its host spelling; a new
// last name (use PATH_NEW, PATH_NEW_DIRECTORY) is checked against the rules
// and takes its upper-case form. trusted takes the directories before the
// last as cached. Returns DOS_OK, DOS_ERR_PATH_NOT_FOUND, or, for a trusted
// walk that the cache cannot settle, WALK_UNSURE.
int walk_names(name_walk& walk, const std::vector<std::string>& components, int use, bool trusted) {
    walk.host_path = walk.start;
    walk.dos_directories.clear();
    walk.climbed = 0;
    bool found_so_far = true;  // past a missing name nothing more is looked up
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        bool last = i + 1 == components.size();
        std::string host_name = component;
        if (component == ".") {
            // stays where it is
        } else if (component == "..") {
            if (walk.dos_directories.empty()) {
                ++walk.climbed;
            } else {
                walk.dos_directories.pop_back();
            }
        } else {
            if (found_so_far) {
                int found = dos_detail::find_name_ignoring_case(walk.host_path, component, trusted && !last, host_name);
                if (found != dos_detail::NAME_FOUND) {
                    // Only the last name's directory was checked.
                    if (trusted && (!last || found == dos_detail::NAME_NO_DIRECTORY)) return WALK_UNSURE;
                    found_so_far = false;
                    if (last && found == dos_detail::NAME_MISSING && use != dos_detail::PATH_EXISTING) {
                        if (!dos_valid_name(component) ||
                            !fits_dos_path(dos_directories_of(walk), component, use)) {
                            return DOS_ERR_PATH_NOT_FOUND;
                        }
                        host_name = dos_detail::dos_fold(component);  // stored in upper case, as DOS stores it
                    }
                }
            }
            walk.dos_directories.push_back(host_name);
        }
        walk.host_path = join_host_path(walk.host_path, host_name);
    }
    return DOS_OK;
}

}  // namespace

namespace dos_detail {

std::string dos_fold(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = fold(c);
    return folded;
}

int names_mode() {
    std::string value = hostdos_setting("NAMES", "host");
    std::string folded = dos_fold(value);
    if (folded == "HOST") return NAMES_HOST;
    if (folded == "DOS") return NAMES_DOS;
    std::fprintf(stderr, "HOSTDOS_NAMES: unknown value \"%s\" (host or dos)\n", value.c_str());
    std::exit(1);
}

int resolve_dos_names(const std::string& rest, const std::string& root, int use, std::string& host_path) {
    std::vector<std::string> components;
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) components.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    name_walk walk;
    walk.from_root = !rest.empty() && rest[0] == '/';
    walk.start = walk.from_root ? root : "";
    // Directories known from earlier calls are taken as they were; only the
    // directory of the last name is checked. Whatever that cannot settle is
    // walked again, checking every directory.
    int code = walk_names(walk, components, use, true);
    if (code == WALK_UNSURE) code = walk_names(walk, components, use, false);
    if (code != DOS_OK) return code;
    std::string& directory = walk.host_path;
    if (!components.empty() && rest.back() == '/' && directory.back() != '/') directory.push_back('/');
    host_path = directory.empty() ? std::string(1, '.') : directory;
    return DOS_OK;
}

int find_name_ignoring_case(const std::string& directory, const std::string& name, bool trusted,
                            std::string& host_name) {
    directory_names* names = names_of(directory, trusted ? NAMES_TRUSTED : NAMES_CHECKED);
    if (names == nullptr) return NAME_NO_DIRECTORY;
    const std::vector<std::string>* spellings = spellings_of(*names, name);
    if (spellings == nullptr && !trusted && names->unsettled) {
        names = names_of(directory, NAMES_FRESH);
        if (names == nullptr) return NAME_NO_DIRECTORY;
        spellings = spellings_of(*names, name);
    }
    if (spellings == nullptr) return NAME_MISSING;
    // The name as given wins over its other spellings.
    bool exact = std::find(spellings->begin(), spellings->end(), name) != spellings->end();
    host_name = exact ? name : spellings->front();
    return NAME_FOUND;
}

void note_name_added(const std::string& host_path) {
    std::string directory, host_name;
    split_host_path(host_path, directory, host_name);
    auto found = directory_cache.find(directory);
    if (found == directory_cache.end()) return;
    std::vector<std::string>& host_names = found->second.by_folded[dos_fold(host_name)];
    if (std::find(host_names.begin(), host_names.end(), host_name) == host_names.end()) {
        host_names.push_back(host_name);
        std::sort(host_names.begin(), host_names.end());
    }
    names_changed(directory, found->second);
}

void note_name_removed(const std::string& host_path) {
    std::string directory, host_name;
    split_host_path(host_path, directory, host_name);
    auto found = directory_cache.find(directory);
    if (found == directory_cache.end()) return;
    auto bucket = found->second.by_folded.find(dos_fold(host_name));
    if (bucket != found->second.by_folded.end()) {
        std::vector<std::string>& host_names = bucket->second;
        host_names.erase(std::remove(host_names.begin(), host_names.end(), host_name), host_names.end());
        if (host_names.empty()) found->second.by_folded.erase(bucket);
    }
    names_changed(directory, found->second);
}

}  // namespace dos_detail

bool dos_valid_name(const std::string& name) {
    std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > DOS_BASE_MAX) return false;
    if (dot != std::string::npos && (extension.empty() || extension.size() > DOS_EXTENSION_MAX)) return false;
    if (extension.find('.') != std::string::npos) return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '.') continue;
        if (byte <= 0x20 || byte >= 0x7F) return false;
        if (std::strchr(DOS_REFUSED_CHARACTERS, c) != nullptr) return false;
    }
    std::string folded_base = dos_detail::dos_fold(base);
    for (const char* device : DOS_DEVICE_NAMES) {
        if (folded_base == device) return false;
    }
    return true;
}

bool dos_names_mode() {
    return dos_detail::names_mode() == dos_detail::NAMES_DOS;
}
