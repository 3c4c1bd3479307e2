// Host layer: directory entries by name: attributes, delete, rename and make
// directory.
#include "dos_internal.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dos_detail;

namespace dos_detail {

// Only the owner's write bit counts, whoever the process runs as, so a file without S_IWUSR stays
// read-only even for root.
bool owner_may_write(const struct stat& st) {
    return (st.st_mode & S_IWUSR) != 0;
}

// Attributes of a directory entry as DOS would show them.
std::uint8_t attributes_of(const std::string& name, const struct stat& st) {
    std::uint8_t attributes = 0;
    // The directory test comes first, so a directory never gets the system bit; anything that is
    // neither a directory nor a regular file is marked system.
    if (S_ISDIR(st.st_mode)) {
        attributes |= DOS_ATTR_DIRECTORY;
    } else if (!S_ISREG(st.st_mode)) {
        attributes |= DOS_ATTR_SYSTEM;  // devices, pipes, sockets
    }
    // "." and ".." are excluded, so only names like ".profile" get the hidden bit; an empty name
    // gets none.
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= DOS_ATTR_HIDDEN;
    if (!owner_may_write(st)) attributes |= DOS_ATTR_READ_ONLY;
    return attributes;
}

}  // namespace dos_detail

// The attributes are zeroed first, so every failure leaves 0. stat follows links: a link to a
// regular file reads as a plain file, and a dangling link gives an error through path_error.
int dos_get_attributes(const std::string& path, std::uint8_t& attributes) {
    attributes = 0;
    std::string host;
    int code = map_path(path, PATH_EXISTING, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return path_error(errno, host);
    std::string directory, name;
    // The trailing slashes are cut so the last component is the directory's own name:
    // "/home/.cache/" yields ".cache", which is hidden. A lone "/" is kept.
    std::string named = host;
    while (named.size() > 1 && named.back() == '/') named.pop_back();  // a trailing separator names the directory
    split_last_component(named, directory, name);
    attributes = attributes_of(name, st);
    return DOS_OK;
}

int dos_set_attributes(const std::string& path, std::uint8_t attributes) {
    std::string host;
    int code = map_path(path, PATH_EXISTING, host);
    if (code != DOS_OK) return code;
    // This check runs after the path is mapped but before the entry is looked at. Hidden, system
    // and archive bits are ignored.
    if (attributes & (DOS_ATTR_DIRECTORY | DOS_ATTR_VOLUME)) return DOS_ERR_ACCESS_DENIED;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return path_error(errno, host);
    // 07777 keeps the setuid, setgid and sticky bits. Setting read-only clears all three write
    // bits, while clearing it restores only the owner's: 0664 becomes 0444, then 0644.
    mode_t mode = st.st_mode & 07777;
    if (attributes & DOS_ATTR_READ_ONLY) {
        mode &= ~static_cast<mode_t>(0222);
    } else {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0) return path_error(errno, host);
    return DOS_OK;
}

// lstat checks the entry itself, not a link's target. A link, even a dangling one or one pointing
// to a read-only file, is not S_ISREG, so it is removed.
int dos_delete(const std::string& path) {
    std::string host;
    int code = map_path(path, PATH_EXISTING, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return path_error(errno, host);
    if (S_ISDIR(st.st_mode)) return DOS_ERR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode) && !owner_may_write(st)) return DOS_ERR_ACCESS_DENIED;
    if (unlink(host.c_str()) != 0) return path_error(errno, host);
    note_name_removed(host);
    return DOS_OK;
}

int dos_rename(const std::string& old_path, const std::string& new_path) {
    std::string old_host, new_host;
    int code = map_path(old_path, PATH_EXISTING, old_host);
    if (code != DOS_OK) return code;
    struct stat st;
    // errno is saved at once because the next map_path call may change it. The error for a missing
    // old name is reported only after new_path maps, so a bad new path takes precedence.
    bool old_exists = lstat(old_host.c_str(), &st) == 0;
    int old_error = errno;
    // A directory's new name is mapped as a new directory, so the shorter directory path limit
    // applies to it.
    code = map_path(new_path, old_exists && S_ISDIR(st.st_mode) ? PATH_NEW_DIRECTORY : PATH_NEW, new_host);
    if (code != DOS_OK) return code;
    if (!old_exists) return path_error(old_error, old_host);
    if (renameat2(AT_FDCWD, old_host.c_str(), AT_FDCWD, new_host.c_str(), RENAME_NOREPLACE) == 0) {
        note_name_removed(old_host);
        note_name_added(new_host);
        return DOS_OK;
    }
    if (errno == EEXIST) return DOS_ERR_ACCESS_DENIED;  // DOS renames onto no existing name
    // EINVAL or ENOSYS means RENAME_NOREPLACE is unsupported here. The code then falls back to
    // checking for the name first and calling a plain rename.
    if (errno != EINVAL && errno != ENOSYS) return path_error(errno, new_host);
    // The file system cannot refuse an existing name by itself.
    if (lstat(new_host.c_str(), &st) == 0) return DOS_ERR_ACCESS_DENIED;
    if (rename(old_host.c_str(), new_host.c_str()) != 0) return path_error(errno, new_host);
    note_name_removed(old_host);
    note_name_added(new_host);
    return DOS_OK;
}

int dos_replace(const std::string& old_path, const std::string& new_path) {
    std::string old_host, new_host;
    int code = map_path(old_path, PATH_EXISTING, old_host);
    if (code != DOS_OK) return code;
    code = map_path(new_path, PATH_NEW, new_host);
    if (code != DOS_OK) return code;
    // On failure, old_host is looked up again to decide which name to blame. If it is missing,
    // that lookup's error is reported against the old name; otherwise rename's error is reported
    // against the new one.
    if (rename(old_host.c_str(), new_host.c_str()) != 0) {
        int error_number = errno;
        struct stat st;
        if (lstat(old_host.c_str(), &st) != 0) return path_error(errno, old_host);
        return path_error(error_number, new_host);
    }
    note_name_removed(old_host);
    note_name_added(new_host);
    return DOS_OK;
}

int dos_make_directory(const std::string& path) {
    std::string host;
    int code = map_path(path, PATH_NEW_DIRECTORY, host);
    if (code != DOS_OK) return code;
    // The mode 0777 is reduced by the process umask.
    if (mkdir(host.c_str(), 0777) != 0) {
        if (errno == EEXIST) return DOS_ERR_ACCESS_DENIED;
        // ENOENT here means a parent directory is missing, so it is reported as a path error
        // directly.
        if (errno == ENOENT) return DOS_ERR_PATH_NOT_FOUND;
        return path_error(errno, host);
    }
    note_name_added(host);
    return DOS_OK;
}
