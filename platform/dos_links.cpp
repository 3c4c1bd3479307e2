// Host layer: creation that follows no symbolic link, and entries looked at
// without following one. Paths map as for every call by name; the lookup of
// the host path itself is made by openat2 with RESOLVE_NO_SYMLINKS, from the
// current directory or from the root of C:.
#include "dos_links.h"

#include "dos_internal.h"
#include "settings.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace dos_detail;

namespace {

// A host path split into the directory a lookup starts from and the path
// below it.
struct start_point {
    int directory = AT_FDCWD;  // closed by the caller when not AT_FDCWD
    std::string below;
};

// Where a lookup of host starts: the current directory for a relative path,
// the root of C: (opened as it is, links and all) for one below it, the host
// root otherwise. Returns an errno value, or 0.
int start_of(const std::string& host, start_point& start) {
    start = start_point{};
    if (host.empty() || host[0] != '/') {
        start.below = host;
        return 0;
    }
    std::string root = hostdos_setting("ROOT", "/");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string from = "/";
    if (root != "/" && host.compare(0, root.size(), root) == 0 &&
        (host.size() == root.size() || host[root.size()] == '/'))
        from = root;
    std::size_t first = host.find_first_not_of('/', from == "/" ? 0 : from.size());
    start.below = first == std::string::npos ? std::string(1, '.') : host.substr(first);
    start.directory = open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return start.directory < 0 ? errno : 0;
}

// openat with no symbolic link followed in any component of path. Where the
// kernel has no openat2, each component is looked at first. Returns the
// descriptor, or -1 with errno set.
int open_no_links(int directory, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat st;
        if (fstatat(directory, path.substr(0, at).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
    }
    return openat(directory, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

// The DOS code for a failed lookup that follows no link: a link on the path
// is a path that cannot be found.
int no_links_error(int error_number, const std::string& host) {
    if (error_number == ELOOP || error_number == ENOTDIR) return DOS_ERR_PATH_NOT_FOUND;
    return path_error(error_number, host);
}

}  // namespace

int dos_get_entry_kind(const std::string& path, int& kind) {
    kind = DOS_ENTRY_MISSING;
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    while (host.size() > 1 && host.back() == '/') host.pop_back();  // the entry itself, not what it points to
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DOS_OK;
        return dos_error_from_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        kind = DOS_ENTRY_LINK;
    } else if (S_ISDIR(st.st_mode)) {
        kind = DOS_ENTRY_DIRECTORY;
    } else {
        kind = DOS_ENTRY_FILE;
    }
    return DOS_OK;
}

int dos_create_new_no_links(const std::string& path, std::uint8_t attributes, dos_handle& handle) {
    handle = -1;
    std::string host;
    int code = map_path(path, PATH_NEW, host);
    if (code != DOS_OK) return code;
    start_point start;
    int error_number = start_of(host, start);
    int fd = -1;
    if (error_number == 0) {
        mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
        fd = open_no_links(start.directory, start.below, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd < 0) error_number = errno;
    }
    if (start.directory != AT_FDCWD) close(start.directory);
    if (fd < 0) return no_links_error(error_number, host);
    note_name_added(host);
    handle = fd;
    return DOS_OK;
}

int dos_make_directory_no_links(const std::string& path) {
    std::string host;
    int code = map_path(path, PATH_NEW_DIRECTORY, host);
    if (code != DOS_OK) return code;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    start_point start;
    int error_number = start_of(host, start);
    if (error_number == 0) {
        // The directory it goes in is opened without a link; the new name
        // itself is never followed by mkdir.
        std::size_t slash = start.below.find_last_of('/');
        std::string name = slash == std::string::npos ? start.below : start.below.substr(slash + 1);
        int parent = start.directory;
        if (slash != std::string::npos) {
            parent = open_no_links(start.directory, start.below.substr(0, slash), O_PATH | O_DIRECTORY, 0);
            if (parent < 0) error_number = errno;
        }
        if (parent >= 0 || parent == AT_FDCWD) {
            if (mkdirat(parent, name.c_str(), 0777) != 0) error_number = errno;
            if (parent != start.directory) close(parent);
        }
    }
    if (start.directory != AT_FDCWD) close(start.directory);
    if (error_number == EEXIST) return DOS_ERR_ACCESS_DENIED;
    if (error_number == ENOENT) return DOS_ERR_PATH_NOT_FOUND;
    if (error_number != 0) return no_links_error(error_number, host);
    note_name_added(host);
    return DOS_OK;
}
