// Host layer: entries looked at without following a symbolic link.
#include "dos_links.h"

#include "dos.h"

#include <cerrno>

#include <sys/stat.h>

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
