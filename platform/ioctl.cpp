// Host layer: device information by handle (IOCTL function 4400h).
#include "files.h"

#include <sys/stat.h>

int dos_device_info(dos_handle handle, std::uint16_t& info) {
    info = 0;
    struct stat st;
    if (handle < 0 || fstat(handle, &st) != 0) return DOS_ERR_INVALID_HANDLE;
    // Only a regular file is a disk file; reading anything else may never end.
    if (!S_ISREG(st.st_mode)) info = DOS_DEVICE_CHAR;
    return DOS_OK;
}
