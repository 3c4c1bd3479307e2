// update srcfile destfile: makes destfile a byte-for-byte copy of srcfile,
// writing it only when it is missing or its contents differ.
#include "cli.h"
#include "dos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t BLOCK_SIZE = 512;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

// Writes s unchanged to standard error and ends the program with status 1.
[[noreturn]] void fatal(const char* s) {
    std::fputs(s, stderr);
    std::exit(EXIT_FAILED);
}

// Reports a failed file operation as "name: reason" and ends with status 1.
[[noreturn]] void fail_file(const char* name, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name, dos_error_text(code));
    std::exit(EXIT_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = answer_help_or_version(argc, argv, "update"); status >= 0) return status;
    if (argc < 3) fatal("Usage: udpate srcfile destfile\n");
    const char* source_name = argv[1];
    const char* destination_name = argv[2];

    dos_handle f1 = -1;
    dos_handle f2 = -1;
    std::uint8_t buf1[BLOCK_SIZE];
    std::uint8_t buf2[BLOCK_SIZE];
    std::size_t len1 = 0;
    std::size_t len2 = 0;

    if (dos_open(source_name, DOS_OPEN_READ, f1) != DOS_OK) fatal("Cannot open src file\n");

    bool destination_open = dos_open(destination_name, DOS_OPEN_READ, f2) == DOS_OK;
    if (destination_open) {
        for (;;) {
            int code = dos_read(f1, buf1, BLOCK_SIZE, len1);
            if (code != DOS_OK) fail_file(source_name, code);
            code = dos_read(f2, buf2, BLOCK_SIZE, len2);
            if (code != DOS_OK) fail_file(destination_name, code);
            if (len1 != len2) break;
            if (std::memcmp(buf1, buf2, len1) != 0) break;
            if (len1 == 0) return EXIT_OK;  // equal: nothing printed, nothing written
        }
        std::printf("File `%s' updated\n", destination_name);
        dos_close(f2);
    } else {
        std::printf("File `%s' created\n", destination_name);
    }
    std::fflush(stdout);

    std::int64_t position = 0;
    int code = dos_seek(f1, 0, DOS_SEEK_SET, position);
    if (code != DOS_OK) fail_file(source_name, code);

    code = dos_create(destination_name, DOS_ATTR_NORMAL, f2);
    if (code != DOS_OK) fail_file(destination_name, code);

    for (;;) {
        code = dos_read(f1, buf1, BLOCK_SIZE, len1);
        if (code != DOS_OK) fail_file(source_name, code);
        if (len1 == 0) break;
        std::size_t written = 0;
        code = dos_write(f2, buf1, len1, written);
        if (code == DOS_OK && written != len1) code = DOS_ERR_DISK_FULL;  // a short write
        if (code != DOS_OK) fail_file(destination_name, code);
    }

    dos_close(f1);
    code = dos_close(f2);
    if (code != DOS_OK) fail_file(destination_name, code);
    return EXIT_OK;
}
