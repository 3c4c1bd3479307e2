// The text screen as a file in the /dev/vcsa format: 4 header bytes (rows,
// columns, cursor column, cursor row), then rows x columns cells of character
// byte and attribute byte. Reads and writes take the whole block of cells at
// once and never touch the header, so the cursor stays where it was.
#include "screen.h"

#include "settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t SCREEN_HEADER_SIZE = 4;

std::string screen_path() { return hostdos_setting("SCREEN", "/dev/vcsa"); }

std::string file_error(const std::string& path, int error_number) {
    return path + ": " + std::strerror(error_number);
}

// Opens the screen and reads its header; false with a reason otherwise.
bool open_screen(int flags, int& fd, std::uint8_t (&header)[SCREEN_HEADER_SIZE], std::string& error) {
    std::string path = screen_path();
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        error = file_error(path, errno);
        return false;
    }
    ssize_t got = ::pread(fd, header, SCREEN_HEADER_SIZE, 0);
    if (got != static_cast<ssize_t>(SCREEN_HEADER_SIZE)) {
        error = got < 0 ? file_error(path, errno) : path + ": not a screen (no 4-byte header)";
        ::close(fd);
        return false;
    }
    return true;
}

int header_field(int index) {
    int fd = -1;
    std::uint8_t header[SCREEN_HEADER_SIZE];
    std::string error;
    if (!open_screen(O_RDONLY, fd, header, error)) return 0;
    ::close(fd);
    return header[index];
}

}  // namespace

int screen_rows() { return header_field(0); }

int screen_cols() { return header_field(1); }

bool screen_read_all(std::vector<std::uint8_t>& cells, std::string& error) {
    int fd = -1;
    std::uint8_t header[SCREEN_HEADER_SIZE];
    if (!open_screen(O_RDONLY, fd, header, error)) return false;
    std::size_t size = 2 * static_cast<std::size_t>(header[0]) * header[1];
    cells.assign(size, 0);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, cells.data() + done, size - done, static_cast<off_t>(SCREEN_HEADER_SIZE + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = got < 0 ? file_error(screen_path(), errno) : screen_path() + ": screen cells cut short";
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return true;
}

bool screen_write_all(const std::vector<std::uint8_t>& cells, std::string& error) {
    int fd = -1;
    std::uint8_t header[SCREEN_HEADER_SIZE];
    if (!open_screen(O_RDWR, fd, header, error)) return false;
    std::size_t size = 2 * static_cast<std::size_t>(header[0]) * header[1];
    if (cells.size() != size) {
        error = screen_path() + ": the screen changed its size";
        ::close(fd);
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::pwrite(fd, cells.data() + done, size - done, static_cast<off_t>(SCREEN_HEADER_SIZE + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = file_error(screen_path(), put < 0 ? errno : EIO);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) {
        error = file_error(screen_path(), errno);
        return false;
    }
    return true;
}
