// Host layer: DOS file handles. Handles are host file descriptors; regular
// files read sequentially go through a per-handle read-ahead buffer, and
// written sequentially through a per-handle write-behind buffer.
#include "dos_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dos_detail;

namespace {

constexpr std::size_t READ_AHEAD_MAX = 128 * 1024;
constexpr std::size_t READ_AHEAD_MIN = 512;
constexpr std::size_t WRITE_BEHIND_MIN = 32 * 1024;
constexpr std::size_t WRITE_BEHIND_MAX = 128 * 1024;

// Read-ahead and write-behind state of one handle. While the read buffer
// holds data, it covers the file bytes [buffer_start, buffer_start +
// buffer_length) and the host file offset stands at its end. While the write
// buffer holds data, those bytes belong at write_start, where the host file
// offset stands, and end at the logical position. Only one of the two holds
// data at a time. position is the logical offset the caller sees.
struct handle_state {
    bool checked = false;       // kind of file determined
    bool regular = false;       // read-ahead and logical position apply
    std::int64_t position = 0;  // logical file position
    std::vector<std::uint8_t> buffer;
    std::int64_t buffer_start = 0;
    std::size_t buffer_length = 0;  // 0: no buffered data
    std::size_t buffer_offset = 0;  // next byte to hand out
    std::size_t window = 0;         // 0: the next read fetches what is asked
    std::vector<std::uint8_t> write_buffer;  // kept when the descriptor number is reused
    std::int64_t write_start = 0;
    std::size_t write_length = 0;  // 0: nothing waits to be written
    std::size_t write_window = 0;  // 0: the next write goes straight to the file
};

std::vector<handle_state> handle_table;

handle_state& state_for(int fd) {
    if (static_cast<std::size_t>(fd) >= handle_table.size()) handle_table.resize(fd + 1);
    return handle_table[fd];
}

// Forgets whatever was known about a descriptor number (it was just opened or
// closed). The write buffer's memory stays for the next file on that number.
void reset_state(int fd) {
    if (fd < 0) return;
    handle_state& state = state_for(fd);
    std::vector<std::uint8_t> kept;
    kept.swap(state.write_buffer);
    state = handle_state{};
    state.write_buffer.swap(kept);
}

// Determines once whether the handle is a regular file and where it stands.
// Returns false when the descriptor is not open.
bool check_handle(int fd, handle_state*& out) {
    if (fd < 0) return false;
    handle_state& state = state_for(fd);
    if (!state.checked) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        state.checked = true;
        state.regular = S_ISREG(st.st_mode);
        if (state.regular) {
            off_t offset = lseek(fd, 0, SEEK_CUR);
            if (offset < 0) {
                state.regular = false;
            } else {
                state.position = offset;
            }
        }
    }
    out = &state;
    return true;
}

void drop_buffer(handle_state& state) {
    state.buffer_length = 0;
    state.buffer_offset = 0;
    state.window = 0;
}

// Writes count bytes at the host offset, retrying after a partial write.
// Returns the bytes written; error_number is 0, or the errno of the call that
// stopped it (a write that transfers nothing without an error leaves it 0).
std::size_t write_full(int fd, const std::uint8_t* source, std::size_t count, int& error_number) {
    error_number = 0;
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = write(fd, source + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            break;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Writes out the bytes gathered for a handle. Returns DOS_OK, or, when not
// all of them landed, the DOS code of the failure (a short write without an
// error is a full disk). The bytes that did not land are dropped, the
// position is left after the last one that did, and the next write goes
// straight to the file.
int flush_writes(int fd, handle_state& state) {
    if (state.write_length == 0) return DOS_OK;
    int error_number = 0;
    std::size_t total = write_full(fd, state.write_buffer.data(), state.write_length, error_number);
    if (total == state.write_length) {
        state.write_length = 0;
        return DOS_OK;
    }
    state.position = state.write_start + static_cast<std::int64_t>(total);
    state.write_length = 0;
    state.write_window = 0;
    return error_number == 0 ? DOS_ERR_DISK_FULL : handle_io_error(fd, error_number);
}

}  // namespace

namespace dos_detail {

// Writes out what a handle has gathered, if it is a known descriptor.
int flush_handle(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= handle_table.size()) return DOS_OK;
    return flush_writes(fd, handle_table[fd]);
}

}  // namespace dos_detail

namespace {

// At the end of the program every handle still open is closed, as DOS does
// for a program that ends: its gathered bytes are written out first.
void flush_all_at_exit() {
    for (std::size_t fd = 0; fd < handle_table.size(); ++fd) flush_writes(static_cast<int>(fd), handle_table[fd]);
}

// Reads until count bytes arrived or the file ended. Returns the count, or -1.
ssize_t read_full(int fd, std::uint8_t* destination, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        ssize_t n = read(fd, destination + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (total > 0) break;
            return -1;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// Opens a host path as a new handle. Returns DOS_OK, or the DOS code of the
// failure.
int open_host(const std::string& host, int flags, mode_t mode, dos_handle& handle) {
    handle = -1;
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return path_error(errno, host);
    reset_state(fd);
    handle = fd;
    return DOS_OK;
}

}  // namespace

int dos_open(const std::string& path, int mode, dos_handle& handle) {
    int flags;
    switch (mode) {
        case DOS_OPEN_READ: flags = O_RDONLY; break;
        case DOS_OPEN_WRITE: flags = O_WRONLY; break;
        case DOS_OPEN_READ_WRITE: flags = O_RDWR; break;
        default: handle = -1; return DOS_ERR_INVALID_ACCESS;
    }
    handle = -1;
    std::string host;
    int code = map_path(path, PATH_EXISTING, host);
    if (code != DOS_OK) return code;
    // Opened without waiting, so that a FIFO without a writer cannot hang the
    // caller; reads and writes block as usual afterwards.
    code = open_host(host, flags | O_NONBLOCK, 0, handle);
    if (code != DOS_OK) return code;
    int status_flags = fcntl(handle, F_GETFL);
    if (status_flags != -1) fcntl(handle, F_SETFL, status_flags & ~O_NONBLOCK);
    struct stat st;
    bool refused = false;
    if (fstat(handle, &st) != 0) {
        refused = true;
    } else if (S_ISDIR(st.st_mode)) {
        refused = true;  // DOS opens no directory as a file
    } else if (mode != DOS_OPEN_READ && S_ISREG(st.st_mode) && !owner_may_write(st)) {
        refused = true;  // read-only, also for root
    }
    if (refused) {
        reset_state(handle);
        close(handle);
        handle = -1;
        return DOS_ERR_ACCESS_DENIED;
    }
    return DOS_OK;
}

int dos_create(const std::string& path, std::uint8_t attributes, dos_handle& handle) {
    handle = -1;
    std::string host;
    int code = map_path(path, PATH_NEW, host);
    if (code != DOS_OK) return code;
    struct stat st;
    bool existed = stat(host.c_str(), &st) == 0;
    if (existed) {
        if (S_ISDIR(st.st_mode)) return DOS_ERR_ACCESS_DENIED;
        if (S_ISREG(st.st_mode) && !owner_may_write(st)) return DOS_ERR_ACCESS_DENIED;
    }
    mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
    code = open_host(host, O_RDWR | O_CREAT | O_TRUNC, mode, handle);
    if (code == DOS_OK && !existed) note_name_added(host);
    // An existing file keeps its mode through open: make it read-only here.
    if (code == DOS_OK && (attributes & DOS_ATTR_READ_ONLY) && fstat(handle, &st) == 0 && owner_may_write(st) &&
        fchmod(handle, st.st_mode & 07555) != 0) {
        code = dos_error_from_errno(errno);
        reset_state(handle);
        close(handle);
        handle = -1;
    }
    return code;
}

int dos_create_new(const std::string& path, std::uint8_t attributes, dos_handle& handle) {
    handle = -1;
    std::string host;
    int code = map_path(path, PATH_NEW, host);
    if (code != DOS_OK) return code;
    mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
    code = open_host(host, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, handle);
    if (code == DOS_OK) note_name_added(host);
    return code;
}

int dos_close(dos_handle handle) {
    if (handle < 0) return DOS_ERR_INVALID_HANDLE;
    // The descriptor is closed even when its last bytes do not land.
    int flushed = flush_handle(handle);
    reset_state(handle);
    if (static_cast<std::size_t>(handle) < handle_table.size()) {
        std::vector<std::uint8_t>().swap(handle_table[handle].buffer);
    }
    int closed = DOS_OK;
    // After EINTR the descriptor is gone as well.
    if (close(handle) != 0 && errno != EINTR) closed = dos_error_from_errno(errno);
    return flushed != DOS_OK ? flushed : closed;
}

int dos_read(dos_handle handle, void* buffer, std::size_t count, std::size_t& count_read) {
    count_read = 0;
    handle_state* state = nullptr;
    if (!check_handle(handle, state)) return DOS_ERR_INVALID_HANDLE;
    auto* destination = static_cast<std::uint8_t*>(buffer);
    if (state->regular && state->write_window != 0) {
        // The gathered bytes land before anything is read; the next write goes direct.
        int code = flush_writes(handle, *state);
        if (code != DOS_OK) return code;
        state->write_window = 0;
    }
    if (!state->regular) {
        for (;;) {
            ssize_t n = read(handle, destination, count);
            if (n >= 0) {
                count_read = static_cast<std::size_t>(n);
                return DOS_OK;
            }
            if (errno != EINTR) return handle_io_error(handle, errno);
        }
    }
    std::size_t total = 0;
    while (total < count) {
        if (state->buffer_offset < state->buffer_length) {
            std::size_t n = std::min(count - total, state->buffer_length - state->buffer_offset);
            std::memcpy(destination + total, state->buffer.data() + state->buffer_offset, n);
            state->buffer_offset += n;
            state->position += static_cast<std::int64_t>(n);
            total += n;
            continue;
        }
        // The buffer is used up (or empty): the host offset equals the logical one.
        std::size_t remaining = count - total;
        bool direct = false;
        if (state->window == 0) {
            state->window = std::max(remaining, READ_AHEAD_MIN);
            direct = true;
        } else {
            state->window = std::min(state->window * 2, READ_AHEAD_MAX);
            direct = remaining >= state->window;
        }
        if (direct) {
            ssize_t n = read_full(handle, destination + total, remaining);
            if (n < 0) {
                if (total > 0) break;
                return handle_io_error(handle, errno);
            }
            state->buffer_length = 0;
            state->buffer_offset = 0;
            state->position += n;
            total += static_cast<std::size_t>(n);
            break;  // read_full stops short only at the end of the file
        }
        if (state->buffer.size() < state->window) state->buffer.resize(state->window);
        ssize_t n;
        do {
            n = read(handle, state->buffer.data(), state->window);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            state->buffer_length = 0;
            state->buffer_offset = 0;
            if (total > 0) break;
            return handle_io_error(handle, errno);
        }
        state->buffer_start = state->position;
        state->buffer_length = static_cast<std::size_t>(n);
        state->buffer_offset = 0;
        if (n == 0) break;
    }
    count_read = total;
    return DOS_OK;
}

int dos_write(dos_handle handle, const void* buffer, std::size_t count, std::size_t& count_written) {
    count_written = 0;
    handle_state* state = nullptr;
    if (!check_handle(handle, state)) return DOS_ERR_INVALID_HANDLE;
    if (state->regular && state->buffer_length > 0) {
        // Put the host offset back at the logical position before writing.
        if (lseek(handle, state->position, SEEK_SET) < 0) return dos_error_from_errno(errno);
    }
    if (state->regular) drop_buffer(*state);
    const auto* source = static_cast<const std::uint8_t*>(buffer);
    if (count == 0) return DOS_OK;
    // The first write after an open, a seek or a read goes straight to the
    // file; the writes that follow it are gathered.
    bool direct = !state->regular || state->write_window == 0;
    if (!direct) {
        if (state->write_length > 0 && state->write_length + count > state->write_window) {
            int code = flush_writes(handle, *state);
            if (code != DOS_OK) return code;
            state->write_window = std::min(state->write_window * 2, WRITE_BEHIND_MAX);
        }
        direct = count >= state->write_window;
    }
    if (!direct) {
        if (state->write_buffer.size() < state->write_window) state->write_buffer.resize(state->write_window);
        if (state->write_length == 0) state->write_start = state->position;
        std::memcpy(state->write_buffer.data() + state->write_length, source, count);
        state->write_length += count;
        state->position += static_cast<std::int64_t>(count);
        count_written = count;
        return DOS_OK;
    }
    int error_number = 0;
    std::size_t total = write_full(handle, source, count, error_number);
    if (total == 0 && error_number != 0) {
        if (state->regular) state->write_window = 0;
        return handle_io_error(handle, error_number);
    }
    if (state->regular) {
        state->position += static_cast<std::int64_t>(total);
        if (total < count) {
            state->write_window = 0;  // a full disk: the next write is seen at once as well
        } else if (state->write_window == 0) {
            static bool flush_at_exit = false;
            if (!flush_at_exit) flush_at_exit = std::atexit(flush_all_at_exit) == 0;
            state->write_window = WRITE_BEHIND_MIN;
        }
    }
    count_written = total;  // a short count is a full disk, as on DOS
    return DOS_OK;
}

int dos_seek(dos_handle handle, std::int64_t offset, int origin, std::int64_t& new_position) {
    handle_state* state = nullptr;
    if (!check_handle(handle, state)) return DOS_ERR_INVALID_HANDLE;
    if (origin != DOS_SEEK_SET && origin != DOS_SEEK_CUR && origin != DOS_SEEK_END) {
        return DOS_ERR_INVALID_FUNCTION;
    }
    if (!state->regular) {
        static constexpr int WHENCE[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        off_t result = lseek(handle, offset, WHENCE[origin]);
        if (result < 0) return dos_error_from_errno(errno);
        new_position = result;
        return DOS_OK;
    }
    std::int64_t target;
    if (origin == DOS_SEEK_SET) {
        target = offset;
    } else if (origin == DOS_SEEK_CUR) {
        if (__builtin_add_overflow(state->position, offset, &target)) return DOS_ERR_INVALID_FUNCTION;
    } else {
        // The size counts the gathered bytes once they have landed.
        int code = flush_writes(handle, *state);
        if (code != DOS_OK) return code;
        struct stat st;
        if (fstat(handle, &st) != 0) return dos_error_from_errno(errno);
        if (__builtin_add_overflow(static_cast<std::int64_t>(st.st_size), offset, &target)) {
            return DOS_ERR_INVALID_FUNCTION;
        }
    }
    if (target < 0) return DOS_ERR_INVALID_FUNCTION;
    // Asking where the file stands (a seek by 0 from the current position)
    // moves nothing, so the read-ahead and the write-behind keep their state.
    if (target == state->position) {
        new_position = target;
        return DOS_OK;
    }
    int code = flush_writes(handle, *state);
    if (code != DOS_OK) return code;
    state->write_window = 0;
    if (state->buffer_length > 0 && target >= state->buffer_start &&
        target <= state->buffer_start + static_cast<std::int64_t>(state->buffer_length)) {
        state->buffer_offset = static_cast<std::size_t>(target - state->buffer_start);
        state->position = target;
        new_position = target;
        return DOS_OK;
    }
    if (lseek(handle, target, SEEK_SET) < 0) return dos_error_from_errno(errno);
    drop_buffer(*state);
    state->position = target;
    new_position = target;
    return DOS_OK;
}
