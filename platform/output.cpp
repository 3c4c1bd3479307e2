// Host layer: checking standard output and standard error when the program
// ends, so that a failed write shows in the exit status.
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr int STATUS_WRITE_ERROR = 1;

// The errno of the last write to standard output that failed, 0 if none.
// The C library forgets it (a failed fflush drops the buffer, and later ones
// succeed with only the error flag left), so standard output writes through
// write_standard_output, which keeps it.
int output_error = 0;

ssize_t write_standard_output(void*, const char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            output_error = n < 0 ? errno : ENOSPC;  // a write that takes nothing: a full device
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
}

// Replaces the C library's standard output by a stream with the same
// buffering (lines on a terminal, blocks otherwise) that writes through
// write_standard_output.
void watch_standard_output() {
    cookie_io_functions_t functions{};
    functions.write = write_standard_output;
    std::FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr) return;  // the plain stream's error flag still counts
    std::setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    std::fflush(stdout);
    stdout = stream;
}

// Flushes one stream; true when everything written to it has landed. The
// error flag stays set after an earlier failed write, even when this flush
// has nothing left to write.
bool stream_written(std::FILE* stream) {
    bool flushed = std::fflush(stream) == 0;
    return flushed && std::ferror(stream) == 0;
}

// Runs after the program's own exit handlers; status is what it returns.
void check_at_exit(int status, void*) {
    bool out_ok = stream_written(stdout);
    if (!out_ok) {
        int error_number = output_error != 0 ? output_error : EIO;
        std::fprintf(stderr, "write error: %s\n", std::strerror(error_number));
    }
    bool err_ok = stream_written(stderr);
    if ((out_ok && err_ok) || status != 0) return;
    std::fflush(nullptr);  // the program's other streams, as exit would
    _exit(STATUS_WRITE_ERROR);
}

}  // namespace

void output_check_at_exit() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    watch_standard_output();
    on_exit(check_at_exit, nullptr);
}
