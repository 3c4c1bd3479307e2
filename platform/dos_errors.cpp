// Host layer: DOS error codes, from host errno values and as texts.
#include "dos_internal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace dos_detail {

namespace {

// stat follows links, so a link to a directory counts as a directory.
bool is_directory(const std::string& host_path) {
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent is taken textually: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string parent_of(const std::string& host_path) {
    std::size_t slash = host_path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return host_path.substr(0, slash);
}

}  // namespace

// DOS tells a missing file from a missing directory. ENOENT becomes DOS_ERR_PATH_NOT_FOUND when
// the parent is absent or is not a directory: for "/d/f" with no directory /d, the result is 3,
// not 2.
int path_error(int error_number, const std::string& host_path) {
    int code = dos_error_from_errno(error_number);
    if (code == DOS_ERR_FILE_NOT_FOUND && !is_directory(parent_of(host_path))) {
        return DOS_ERR_PATH_NOT_FOUND;
    }
    return code;
}

// EBADF on a descriptor that fcntl still finds open means it is open in the other direction only,
// such as a write on a read-only handle. That case gives DOS_ERR_ACCESS_DENIED; a truly closed
// descriptor gives DOS_ERR_INVALID_HANDLE.
int handle_io_error(int fd, int error_number) {
    if (error_number == EBADF && fcntl(fd, F_GETFL) != -1) return DOS_ERR_ACCESS_DENIED;
    return dos_error_from_errno(error_number);
}

}  // namespace dos_detail

int dos_error_from_errno(int error_number) {
    switch (error_number) {
        case 0: return DOS_OK;
        case ENOENT: return DOS_ERR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return DOS_ERR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return DOS_ERR_TOO_MANY_OPEN;
        case EACCES:
        case EPERM:
        // A directory used as a file, and a directory that is not empty, are both access errors
        // under DOS.
        case EISDIR:
        case ETXTBSY:
        case ENOTEMPTY: return DOS_ERR_ACCESS_DENIED;
        case EBADF: return DOS_ERR_INVALID_HANDLE;
        case ENOMEM: return DOS_ERR_NO_MEMORY;
        case EINVAL:
        case ESPIPE: return DOS_ERR_INVALID_FUNCTION;
        case EXDEV: return DOS_ERR_NOT_SAME_DEVICE;
        case EROFS: return DOS_ERR_WRITE_PROTECT;
        case EIO: return DOS_ERR_READ_FAULT;
        case EBUSY: return DOS_ERR_SHARING;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return DOS_ERR_DISK_FULL;
        case EEXIST: return DOS_ERR_FILE_EXISTS;
        // Any errno not listed here becomes DOS_ERR_GENERAL_FAILURE.
        default: return DOS_ERR_GENERAL_FAILURE;
    }
}

const char* dos_error_text(int code) {
    switch (code) {
        case DOS_OK: return "No error";
        case DOS_ERR_INVALID_FUNCTION: return "Invalid function";
        case DOS_ERR_FILE_NOT_FOUND: return "File not found";
        case DOS_ERR_PATH_NOT_FOUND: return "Path not found";
        case DOS_ERR_TOO_MANY_OPEN: return "Too many open files";
        case DOS_ERR_ACCESS_DENIED: return "Access denied";
        case DOS_ERR_INVALID_HANDLE: return "Invalid handle";
        case DOS_ERR_NO_MEMORY: return "Insufficient memory";
        case DOS_ERR_INVALID_ACCESS: return "Invalid access code";
        case DOS_ERR_INVALID_DRIVE: return "Invalid drive";
        case DOS_ERR_NOT_SAME_DEVICE: return "Not same device";
        case DOS_ERR_NO_MORE_FILES: return "No more files";
        case DOS_ERR_WRITE_PROTECT: return "Write protected";
        case DOS_ERR_READ_FAULT: return "Read fault";
        case DOS_ERR_GENERAL_FAILURE: return "General failure";
        case DOS_ERR_SHARING: return "Sharing violation";
        case DOS_ERR_DISK_FULL: return "Disk full";
        case DOS_ERR_FILE_EXISTS: return "File exists";
        // Codes without an entry, such as 7, get "Unknown error".
        default: return "Unknown error";
    }
}

