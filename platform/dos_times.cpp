// Host layer: DOS packed dates and times, and the last-write time through a
// handle.
#include "dos_internal.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

using namespace dos_detail;

namespace {

// Follows the current TZ, also when it changed since the last call.
void ensure_tz() {
    tzset();
}

}  // namespace

int dos_get_file_time(dos_handle handle, std::uint16_t& time, std::uint16_t& date) {
    // Writing out the gathered bytes sets the time: it happens first.
    int code = flush_handle(handle);
    if (code != DOS_OK) return code;
    struct stat st;
    if (handle < 0 || fstat(handle, &st) != 0) return DOS_ERR_INVALID_HANDLE;
    dos_pack_time(st.st_mtime, time, date);
    return DOS_OK;
}

int dos_set_file_time(dos_handle handle, std::uint16_t time, std::uint16_t date) {
    if (handle < 0) return DOS_ERR_INVALID_HANDLE;
    // The time is set after the last bytes have landed, which would set it again.
    int code = flush_handle(handle);
    if (code != DOS_OK) return code;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(dos_unpack_time(time, date));
    times[1].tv_nsec = 0;
    if (futimens(handle, times) != 0) return handle_io_error(handle, errno);
    return DOS_OK;
}

int dos_close_with_time(dos_handle handle, std::uint16_t time, std::uint16_t date, int& time_code) {
    // A flush that fails leaves nothing gathered: the close then reports it.
    time_code = flush_handle(handle);
    int flushed = time_code;
    if (time_code == DOS_OK) time_code = dos_set_file_time(handle, time, date);
    int closed = dos_close(handle);
    return flushed != DOS_OK ? flushed : closed;
}

void dos_pack_time(std::int64_t seconds, std::uint16_t& time, std::uint16_t& date) {
    ensure_tz();
    std::tm local{};
    time_t t = static_cast<time_t>(seconds);
    // A time too far off for the host calendar is before 1980 or after 2107.
    bool converted = localtime_r(&t, &local) != nullptr;
    if ((!converted && seconds < 0) || (converted && local.tm_year + 1900 < 1980)) {
        time = 0;
        date = static_cast<std::uint16_t>(1 | (1 << 5));
        return;
    }
    if (!converted || local.tm_year + 1900 > 2107) {
        time = static_cast<std::uint16_t>(29 | (59 << 5) | (23 << 11));
        date = static_cast<std::uint16_t>(31 | (12 << 5) | (127 << 9));
        return;
    }
    int second = std::min(local.tm_sec, 59);  // a leap second counts as 59
    time = static_cast<std::uint16_t>((second / 2) | (local.tm_min << 5) | (local.tm_hour << 11));
    date = static_cast<std::uint16_t>(local.tm_mday | ((local.tm_mon + 1) << 5) | ((local.tm_year + 1900 - 1980) << 9));
}

std::int64_t dos_unpack_time(std::uint16_t time, std::uint16_t date) {
    ensure_tz();
    std::tm local{};
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_hour = (time >> 11) & 0x1F;
    local.tm_mday = date & 0x1F;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_year = (date >> 9) + 1980 - 1900;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&local));
}
