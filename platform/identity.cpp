// File identity: which file a path or an open handle stands for, so that a
// program can refuse to write over one of its own inputs.
#include "dos.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

void fill(const struct stat& status, dos_file_identity& identity) {
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.file = static_cast<std::uint64_t>(status.st_ino);
}

}  // namespace

int dos_path_identity(const std::string& path, dos_file_identity& identity) {
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    struct stat status;
    if (stat(host.c_str(), &status) != 0) {
        int error_number = errno;
        return error_number == ENOENT ? DOS_ERR_FILE_NOT_FOUND : dos_error_from_errno(error_number);
    }
    fill(status, identity);
    return DOS_OK;
}

int dos_handle_identity(dos_handle handle, dos_file_identity& identity) {
    struct stat status;
    if (handle < 0 || fstat(handle, &status) != 0) return DOS_ERR_INVALID_HANDLE;
    fill(status, identity);
    return DOS_OK;
}

bool dos_same_file(const dos_file_identity& a, const dos_file_identity& b) {
    return a.device == b.device && a.file == b.file;
}
