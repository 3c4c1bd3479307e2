// Host layer: DOS file services on Linux. Handles are host file descriptors;
// regular files read sequentially go through a per-handle read-ahead buffer,
// and written sequentially through a per-handle write-behind buffer.
#include "dos.h"

#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The DOS code for a failed read or write on an open descriptor: a handle
// open in the other direction is "access denied", as on DOS.
int handle_io_error(int fd, int error_number) {
    if (error_number == EBADF && fcntl(fd, F_GETFL) != -1) return DOS_ERR_ACCESS_DENIED;
    return dos_error_from_errno(error_number);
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

// Writes out what a handle has gathered, if it is a known descriptor.
int flush_handle(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= handle_table.size()) return DOS_OK;
    return flush_writes(fd, handle_table[fd]);
}

// At the end of the program every handle still open is closed, as DOS does
// for a program that ends: its gathered bytes are written out first.
void flush_all_at_exit() {
    for (std::size_t fd = 0; fd < handle_table.size(); ++fd) flush_writes(static_cast<int>(fd), handle_table[fd]);
}

bool is_directory(const std::string& host_path) {
    struct stat st;
    return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string& host_path) {
    std::size_t slash = host_path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return host_path.substr(0, slash);
}

// The DOS code for a failed call on a path: a missing name in a missing
// directory is "path not found", as DOS tells them apart.
int path_error(int error_number, const std::string& host_path) {
    int code = dos_error_from_errno(error_number);
    if (code == DOS_ERR_FILE_NOT_FOUND && !is_directory(parent_of(host_path))) {
        return DOS_ERR_PATH_NOT_FOUND;
    }
    return code;
}

bool owner_may_write(const struct stat& st) {
    return (st.st_mode & S_IWUSR) != 0;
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

// Follows the current TZ, also when it changed since the last call.
void ensure_tz() {
    tzset();
}

// Splits a DOS path into its directory part (with its trailing separator, or
// drive part) and its last component.
void split_last_component(const std::string& path, std::string& directory, std::string& name) {
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
    if (cut == std::string::npos) {
        directory.clear();
        name = path;
    } else {
        directory = path.substr(0, cut + 1);
        name = path.substr(cut + 1);
    }
}

// Attributes of a directory entry as DOS would show them.
std::uint8_t attributes_of(const std::string& name, const struct stat& st) {
    std::uint8_t attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= DOS_ATTR_DIRECTORY;
    } else if (!S_ISREG(st.st_mode)) {
        attributes |= DOS_ATTR_SYSTEM;  // devices, pipes, sockets
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= DOS_ATTR_HIDDEN;
    if (!owner_may_write(st)) attributes |= DOS_ATTR_READ_ONLY;
    return attributes;
}

// Matches one part of a name (base or extension) against its pattern: '*'
// stands for any run of characters, '?' for one character or, at the end of
// the part, for nothing (DOS pads names with blanks that '?' matches).
bool match_part(const std::string& pattern, std::size_t p, const std::string& name, std::size_t n) {
    while (p < pattern.size()) {
        char c = pattern[p];
        if (c == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
            for (std::size_t k = n; k <= name.size(); ++k) {
                if (match_part(pattern, p, name, k)) return true;
            }
            return false;
        }
        if (c == '?') {
            if (n == name.size()) {
                ++p;
                continue;
            }
        } else if (n == name.size() ||
                   std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(name[n]))) {
            return false;
        }
        ++p;
        ++n;
    }
    return n == name.size();
}

// Splits a name at its last dot into base and extension; a dot that begins
// the name belongs to the base.
void split_extension(const std::string& name, std::string& base, std::string& extension, bool& has_dot) {
    std::size_t dot = name.find_last_of('.');
    has_dot = dot != std::string::npos && dot > 0;
    if (!has_dot) {
        base = name;
        extension.clear();
    } else {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
}

// Whether a path ('/' separators) climbs with ".." above the directory it
// starts from, which lies depth levels below the root of drive C:.
bool climbs_above_root(const std::string& path, std::size_t depth) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (depth == 0) return true;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

void fill_find_data(dos_find_data& data) {
    const std::string& name = data.matches[data.next];
    data.name = name;
    data.attributes = data.match_attributes[data.next];
    data.time = 0;
    data.date = 0;
    data.size = 0;
    struct stat st;
    std::string host = data.directory == "/" ? "/" + name : data.directory + "/" + name;
    if (stat(host.c_str(), &st) == 0) {
        dos_pack_time(st.st_mtime, data.time, data.date);
        if (S_ISREG(st.st_mode)) {
            data.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
        }
    }
    ++data.next;
}

int open_host(const std::string& path, int flags, mode_t mode, dos_handle& handle, std::string& host) {
    handle = -1;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    reset_state(fd);
    handle = fd;
    return DOS_OK;
}

}  // namespace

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
        default: return "Unknown error";
    }
}

int dos_host_path(const std::string& dos_path, std::string& host_path) {
    std::string rest = dos_path;
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        if (std::toupper(static_cast<unsigned char>(rest[0])) != 'C') return DOS_ERR_INVALID_DRIVE;
        rest.erase(0, 2);
    }
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // The root of drive C: has no parent: ".." above it is not found. A
    // relative path starts as deep as the current directory.
    if (rest.find("..") != std::string::npos) {
        bool known = true;  // a working directory outside drive C: is not checked
        std::size_t depth = 0;
        if (rest[0] != '/') {
            std::string current;
            known = dos_current_directory(current) == DOS_OK;
            if (known && !current.empty()) {
                depth = 1 + static_cast<std::size_t>(std::count(current.begin(), current.end(), '\\'));
            }
        }
        if (known && climbs_above_root(rest, depth)) return DOS_ERR_PATH_NOT_FOUND;
    }
    if (!rest.empty() && rest[0] == '/') {
        std::string root = hostdos_setting("ROOT", "/");
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root == "/") {
            host_path = rest;
        } else if (rest == "/") {
            host_path = root;
        } else {
            host_path = root + rest;
        }
    } else {
        host_path = rest.empty() ? "." : rest;
    }
    return DOS_OK;
}

int dos_current_drive() {
    return 2;
}

int dos_current_directory(std::string& directory) {
    directory.clear();
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return dos_error_from_errno(errno);
        buffer.resize(buffer.size() * 2);
    }
    std::string cwd = buffer.data();
    std::string root = hostdos_setting("ROOT", "/");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string below;
    if (root == "/") {
        below = cwd;
    } else if (cwd == root) {
        below = "";
    } else if (cwd.compare(0, root.size(), root) == 0 && cwd.size() > root.size() && cwd[root.size()] == '/') {
        below = cwd.substr(root.size());
    } else {
        return DOS_ERR_PATH_NOT_FOUND;  // the working directory lies outside drive C:
    }
    while (!below.empty() && below[0] == '/') below.erase(0, 1);
    std::replace(below.begin(), below.end(), '/', '\\');
    directory = below;
    return DOS_OK;
}

int dos_open(const std::string& path, int mode, dos_handle& handle) {
    int flags;
    switch (mode) {
        case DOS_OPEN_READ: flags = O_RDONLY; break;
        case DOS_OPEN_WRITE: flags = O_WRONLY; break;
        case DOS_OPEN_READ_WRITE: flags = O_RDWR; break;
        default: handle = -1; return DOS_ERR_INVALID_ACCESS;
    }
    std::string host;
    // Opened without waiting, so that a FIFO without a writer cannot hang the
    // caller; reads and writes block as usual afterwards.
    int code = open_host(path, flags | O_NONBLOCK, 0, handle, host);
    if (code < 0) return path_error(-code, host);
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
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (stat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return DOS_ERR_ACCESS_DENIED;
        if (S_ISREG(st.st_mode) && !owner_may_write(st)) return DOS_ERR_ACCESS_DENIED;
    }
    mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
    code = open_host(path, O_RDWR | O_CREAT | O_TRUNC, mode, handle, host);
    if (code < 0) return path_error(-code, host);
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
    std::string host;
    mode_t mode = (attributes & DOS_ATTR_READ_ONLY) ? 0444 : 0666;
    int code = open_host(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, handle, host);
    if (code < 0) return path_error(-code, host);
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

int dos_get_attributes(const std::string& path, std::uint8_t& attributes) {
    attributes = 0;
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return path_error(errno, host);
    std::string directory, name;
    std::string named = host;
    while (named.size() > 1 && named.back() == '/') named.pop_back();  // a trailing separator names the directory
    split_last_component(named, directory, name);
    attributes = attributes_of(name, st);
    return DOS_OK;
}

int dos_set_attributes(const std::string& path, std::uint8_t attributes) {
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    if (attributes & (DOS_ATTR_DIRECTORY | DOS_ATTR_VOLUME)) return DOS_ERR_ACCESS_DENIED;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return path_error(errno, host);
    mode_t mode = st.st_mode & 07777;
    if (attributes & DOS_ATTR_READ_ONLY) {
        mode &= ~static_cast<mode_t>(0222);
    } else {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0) return path_error(errno, host);
    return DOS_OK;
}

int dos_delete(const std::string& path) {
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return path_error(errno, host);
    if (S_ISDIR(st.st_mode)) return DOS_ERR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode) && !owner_may_write(st)) return DOS_ERR_ACCESS_DENIED;
    if (unlink(host.c_str()) != 0) return path_error(errno, host);
    return DOS_OK;
}

int dos_rename(const std::string& old_path, const std::string& new_path) {
    std::string old_host, new_host;
    int code = dos_host_path(old_path, old_host);
    if (code != DOS_OK) return code;
    code = dos_host_path(new_path, new_host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (lstat(old_host.c_str(), &st) != 0) return path_error(errno, old_host);
    if (renameat2(AT_FDCWD, old_host.c_str(), AT_FDCWD, new_host.c_str(), RENAME_NOREPLACE) == 0) {
        return DOS_OK;
    }
    if (errno == EEXIST) return DOS_ERR_ACCESS_DENIED;  // DOS renames onto no existing name
    if (errno != EINVAL && errno != ENOSYS) return path_error(errno, new_host);
    // The file system cannot refuse an existing name by itself.
    if (lstat(new_host.c_str(), &st) == 0) return DOS_ERR_ACCESS_DENIED;
    if (rename(old_host.c_str(), new_host.c_str()) != 0) return path_error(errno, new_host);
    return DOS_OK;
}

int dos_replace(const std::string& old_path, const std::string& new_path) {
    std::string old_host, new_host;
    int code = dos_host_path(old_path, old_host);
    if (code != DOS_OK) return code;
    code = dos_host_path(new_path, new_host);
    if (code != DOS_OK) return code;
    if (rename(old_host.c_str(), new_host.c_str()) != 0) {
        int error_number = errno;
        struct stat st;
        if (lstat(old_host.c_str(), &st) != 0) return path_error(errno, old_host);
        return path_error(error_number, new_host);
    }
    return DOS_OK;
}

int dos_make_directory(const std::string& path) {
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    if (mkdir(host.c_str(), 0777) != 0) {
        if (errno == EEXIST) return DOS_ERR_ACCESS_DENIED;
        if (errno == ENOENT) return DOS_ERR_PATH_NOT_FOUND;
        return path_error(errno, host);
    }
    return DOS_OK;
}

bool dos_wildcard_match(const std::string& pattern, const std::string& name) {
    if (pattern.empty() || name.empty()) return false;
    std::string pattern_base, pattern_extension, base, extension;
    bool pattern_dot = false, name_dot = false;
    split_extension(pattern, pattern_base, pattern_extension, pattern_dot);
    // Without a dot the pattern covers the whole name: "*" matches names
    // with or without an extension.
    if (!pattern_dot) return match_part(pattern, 0, name, 0);
    split_extension(name, base, extension, name_dot);
    return match_part(pattern_base, 0, base, 0) && match_part(pattern_extension, 0, extension, 0);
}

int dos_find_first(const std::string& pattern, std::uint8_t attribute_mask, dos_find_data& data) {
    data.matches.clear();
    data.match_attributes.clear();
    data.next = 0;
    data.name.clear();
    data.attributes = 0;
    data.time = 0;
    data.date = 0;
    data.size = 0;
    std::string directory_part, name_pattern;
    split_last_component(pattern, directory_part, name_pattern);
    std::string host;
    int code = dos_host_path(directory_part, host);
    if (code != DOS_OK) return code;
    data.directory = host;
    DIR* dir = opendir(host.c_str());
    if (dir == nullptr) {
        code = dos_error_from_errno(errno);
        return code == DOS_ERR_FILE_NOT_FOUND ? DOS_ERR_PATH_NOT_FOUND : code;
    }
    std::uint8_t allowed = attribute_mask & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!dos_wildcard_match(name_pattern, name)) continue;
        struct stat st;
        std::string full = host == "/" ? "/" + name : host + "/" + name;
        if (stat(full.c_str(), &st) != 0) continue;  // a dangling link is no file
        std::uint8_t attributes = attributes_of(name, st);
        std::uint8_t special = attributes & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY);
        if ((special & ~allowed) != 0) continue;
        data.matches.push_back(name);
        data.match_attributes.push_back(attributes);
    }
    closedir(dir);
    if (data.matches.empty()) return DOS_ERR_FILE_NOT_FOUND;
    fill_find_data(data);
    return DOS_OK;
}

int dos_find_next(dos_find_data& data) {
    if (data.next >= data.matches.size() || data.next >= data.match_attributes.size()) {
        return DOS_ERR_NO_MORE_FILES;
    }
    fill_find_data(data);
    return DOS_OK;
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
