// Host layer: copying file data inside the kernel, without passing it
// through the program.
#include "files.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes asked of the kernel per call; it may copy fewer.
constexpr std::size_t COPY_CHUNK = std::size_t(1) << 30;

bool is_regular(dos_handle handle) {
    struct stat st;
    return handle >= 0 && fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
}

// Errors that mean the kernel cannot copy between these two files at all.
bool copy_unsupported(int error_number) {
    return error_number == EXDEV || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == EINVAL;
}

}  // namespace

int dos_copy_to_end(dos_handle source, dos_handle destination, std::uint64_t& copied) {
    copied = 0;
    if (!is_regular(source) || !is_regular(destination)) return DOS_ERR_INVALID_FUNCTION;
    // The logical positions: the source's own, and the destination's end once
    // its gathered bytes have landed.
    std::int64_t in_position = 0, out_position = 0;
    int code = dos_seek(source, 0, DOS_SEEK_CUR, in_position);
    if (code != DOS_OK) return code;
    code = dos_seek(destination, 0, DOS_SEEK_END, out_position);
    if (code != DOS_OK) return code;
    loff_t in_offset = in_position;
    loff_t out_offset = out_position;
    int result = DOS_OK;
    for (;;) {
        ssize_t n = copy_file_range(source, &in_offset, destination, &out_offset, COPY_CHUNK, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (copied == 0 && copy_unsupported(errno)) return DOS_ERR_INVALID_FUNCTION;
        result = dos_error_from_errno(errno);
        break;
    }
    // The explicit offsets moved neither file: put both where the copy ended.
    std::int64_t position = 0;
    code = dos_seek(source, in_offset, DOS_SEEK_SET, position);
    if (result == DOS_OK) result = code;
    code = dos_seek(destination, out_offset, DOS_SEEK_SET, position);
    if (result == DOS_OK) result = code;
    return result;
}
