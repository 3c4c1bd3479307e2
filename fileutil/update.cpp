// update srcfile destfile: makes destfile a byte-for-byte copy of srcfile,
// writing it only when it is missing or its contents differ. The copy is
// written beside the destination and renamed over it once complete, so the
// destination is always either its old or its new self.
#include "cli.h"
#include "dos.h"
#include "files.h"
#include "output.h"
#include "replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t BLOCK_SIZE = 512;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

constexpr const char* USAGE = "Usage: udpate srcfile destfile\n";
// The temporary file beside the destination: ".updatec", ".update1c", ...
constexpr const char* TEMP_BASE = "update";

// Writes s unchanged to standard error and ends the program with status 1.
[[noreturn]] void fatal(const char* s) {
    std::fputs(s, stderr);
    std::exit(EXIT_FAILED);
}

// Reports a failed file operation as "name: reason" and ends with status 1.
[[noreturn]] void fail_file(const std::string& name, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name.c_str(), dos_error_text(code));
    std::exit(EXIT_FAILED);
}

// The last component of a DOS path.
std::string base_name(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The destination as typed, or, when that is an existing directory, the
// file of the source's name inside it (as cp and install take it).
std::string destination_for(const std::string& source, const std::string& typed) {
    std::uint8_t attributes = 0;
    if (dos_get_attributes(typed, attributes) != DOS_OK || !(attributes & DOS_ATTR_DIRECTORY)) return typed;
    std::string joined = typed;
    char last = joined.empty() ? '/' : joined.back();
    if (last != '/' && last != '\\' && last != ':') {
        // Keep to the separator the directory was typed with.
        joined += typed.find('/') == std::string::npos && typed.find('\\') != std::string::npos ? '\\' : '/';
    }
    return joined + base_name(source);
}

// Copies the source from its start to its end into destination in 512-byte
// blocks. Returns DOS_OK, or the failure with the name it concerns.
int copy_blocks(dos_handle f1, const std::string& source_name, dos_handle f2,
                const std::string& destination_name, std::string& failed_name) {
    std::uint8_t buf1[BLOCK_SIZE];
    for (;;) {
        std::size_t len1 = 0;
        int code = dos_read(f1, buf1, BLOCK_SIZE, len1);
        if (code != DOS_OK) {
            failed_name = source_name;
            return code;
        }
        if (len1 == 0) return DOS_OK;
        std::size_t written = 0;
        code = dos_write(f2, buf1, len1, written);
        if (code == DOS_OK && written != len1) code = DOS_ERR_DISK_FULL;  // a short write
        if (code != DOS_OK) {
            failed_name = destination_name;
            return code;
        }
    }
}

// Writes the whole source (positioned at its start) to the destination.
// A file is replaced through a temporary file beside it; a device or FIFO
// cannot be, and is written in place. On failure the destination is left
// as it was, and failed_name names the file that failed.
int write_destination(dos_handle f1, const std::string& source_name, const std::string& destination_name,
                      std::string& failed_name) {
    failed_name = destination_name;
    std::string target;
    int code = replacement_target(destination_name, target);
    if (code != DOS_OK) return code;
    std::uint8_t attributes = 0;
    if (dos_get_attributes(target, attributes) == DOS_OK) {
        // What DOS create refuses.
        if (attributes & (DOS_ATTR_DIRECTORY | DOS_ATTR_READ_ONLY)) return DOS_ERR_ACCESS_DENIED;
        if (attributes & DOS_ATTR_SYSTEM) {
            dos_handle f2 = -1;
            code = dos_create(target, DOS_ATTR_NORMAL, f2);
            if (code != DOS_OK) return code;
            code = copy_blocks(f1, source_name, f2, destination_name, failed_name);
            int closed = dos_close(f2);
            return code != DOS_OK ? code : closed;
        }
    }

    replacement r;
    code = begin_replacement(target, TEMP_BASE, r);
    if (code != DOS_OK) return code;
    // Plain files are copied inside the kernel; anything else block by block.
    std::uint64_t copied = 0;
    code = dos_copy_to_end(f1, r.handle, copied);
    if (code == DOS_ERR_INVALID_FUNCTION) code = copy_blocks(f1, source_name, r.handle, destination_name, failed_name);
    if (code != DOS_OK) {
        abandon_replacement(r);
        return code;
    }
    failed_name = destination_name;
    return commit_replacement(r);
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, "update"); status >= 0) return status;
    // Further arguments would name files that are never copied: refused.
    if (argc != 3) fatal(USAGE);
    const char* source_name = argv[1];

    dos_handle f1 = -1;
    dos_handle f2 = -1;
    std::uint8_t buf1[BLOCK_SIZE];
    std::uint8_t buf2[BLOCK_SIZE];
    std::size_t len1 = 0;
    std::size_t len2 = 0;

    if (dos_open(source_name, DOS_OPEN_READ, f1) != DOS_OK) fatal("Cannot open src file\n");
    const std::string destination_name = destination_for(source_name, argv[2]);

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
        dos_close(f2);
    }

    std::int64_t position = 0;
    int code = dos_seek(f1, 0, DOS_SEEK_SET, position);
    if (code != DOS_OK) fail_file(source_name, code);
    std::string failed_name;
    code = write_destination(f1, source_name, destination_name, failed_name);
    if (code != DOS_OK) fail_file(failed_name, code);
    dos_close(f1);

    // Reported only once the destination holds the copy.
    if (destination_open) {
        std::printf("File `%s' updated\n", destination_name.c_str());
    } else {
        std::printf("File `%s' created\n", destination_name.c_str());
    }
    return EXIT_OK;
}
