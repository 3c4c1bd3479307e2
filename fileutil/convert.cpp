// addcr / stripcr: convert line ends in place, through a temporary file in the
// target's directory, keeping the file's date and time. One source for both
// programs: FILEUTIL_ADD_CR chooses the byte rule (1: addcr, 0: stripcr).
#include "cli.h"
#include "dos.h"
#include "files.h"
#include "output.h"
#include "replace.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef FILEUTIL_ADD_CR
#error "FILEUTIL_ADD_CR must be 1 (addcr) or 0 (stripcr)"
#endif

namespace {

constexpr bool ADD_CR = FILEUTIL_ADD_CR != 0;
constexpr std::size_t BLOCK_SIZE = 512;
// addcr may double every byte (a block of LFs); stripcr only removes bytes.
constexpr std::size_t OUTPUT_SIZE = ADD_CR ? 2 * BLOCK_SIZE : BLOCK_SIZE;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

// The temporary file beside the target: ".addcrc", ".addcr1c", ...
constexpr const char* TEMP_BASE = "addcr";

bool failed = false;

void report(const std::string& name, const char* reason) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), reason);
    failed = true;
}

// Applies the byte rule to one block; returns the number of output bytes.
// last_cr carries, for addcr, whether the byte before this block was CR.
// Runs of bytes that the rule leaves alone are copied whole.
std::size_t apply_rule(const std::uint8_t* in, std::size_t length, std::uint8_t* out, bool& last_cr) {
    std::size_t produced = 0;
    const std::uint8_t* p = in;
    const std::uint8_t* end = in + length;
    while (p < end) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(p, ADD_CR ? LF : CR, end - p));
        const std::uint8_t* stop = hit != nullptr ? hit : end;
        std::size_t run = static_cast<std::size_t>(stop - p);
        std::memcpy(out + produced, p, run);
        produced += run;
        if constexpr (ADD_CR) {
            if (run > 0) last_cr = stop[-1] == CR;
            if (hit == nullptr) break;
            if (!last_cr) out[produced++] = CR;
            out[produced++] = LF;
            last_cr = false;
        } else {
            if (hit == nullptr) break;  // the CR at hit is dropped
        }
        p = stop + 1;
    }
    return produced;
}

// Splits a DOS path into its drive part ("X:" or empty) and its directory
// part (up to and including the last separator, or empty).
void split_name(const std::string& path, std::string& drive, std::string& directory) {
    std::size_t start = 0;
    drive.clear();
    if (path.size() >= 2 && path[1] == ':') {
        drive = path.substr(0, 2);
        start = 2;
    }
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut < start) {
        directory.clear();
    } else {
        directory = path.substr(start, cut + 1 - start);
    }
}

// Drive part, then directory part with a backslash added when it lacks a
// final separator, then name.
std::string join_name(const std::string& drive, const std::string& directory, const std::string& name) {
    std::string full = drive;
    full += directory;
    if (!directory.empty() && directory.back() != '\\' && directory.back() != '/') full += '\\';
    full += name;
    return full;
}

// Converts one file in place: a symbolic link stays a link, and the file it
// names is converted in its own directory. On any failure the target stays
// as it was, the temporary file is removed, and the reason is reported.
void convert(const std::string& name) {
    std::string target;
    int code = replacement_target(name, target);
    std::uint8_t attributes = 0;
    if (code == DOS_OK) code = dos_get_attributes(target, attributes);
    if (code != DOS_OK) {
        report(name, dos_error_text(code));
        return;
    }
    if (attributes & DOS_ATTR_READ_ONLY) {
        report(name, "Read-only file, left unchanged");
        return;
    }

    dos_handle input = -1;
    code = dos_open(target, DOS_OPEN_READ, input);
    if (code != DOS_OK) {
        report(name, dos_error_text(code));
        return;
    }
    // A file swapped for a FIFO or device since the search would never end.
    std::uint16_t device = 0;
    if (dos_device_info(input, device) != DOS_OK || (device & DOS_DEVICE_CHAR)) {
        dos_close(input);
        report(name, "Hidden or special file, left unchanged");
        return;
    }

    replacement r;
    code = begin_replacement(target, TEMP_BASE, r);
    if (code != DOS_OK) {
        dos_close(input);
        std::string reason = "Cannot create temporary file " + r.temp_name + ": " + dos_error_text(code);
        report(name, reason.c_str());
        return;
    }

    std::uint8_t in[BLOCK_SIZE];
    std::uint8_t out[OUTPUT_SIZE];
    bool last_cr = false;
    for (;;) {
        std::size_t length = 0;
        code = dos_read(input, in, BLOCK_SIZE, length);
        if (code != DOS_OK || length == 0) break;
        std::size_t produced = apply_rule(in, length, out, last_cr);
        if (produced == 0) continue;
        std::size_t written = 0;
        code = dos_write(r.handle, out, produced, written);
        if (code == DOS_OK && written != produced) code = DOS_ERR_DISK_FULL;  // a short write
        if (code != DOS_OK) break;
    }
    if (code == DOS_OK) {
        std::uint16_t time = 0, date = 0;
        code = dos_get_file_time(input, time, date);
        if (code == DOS_OK) code = dos_set_file_time(r.handle, time, date);
    }
    dos_close(input);
    // The converted copy is complete: put it in the target's place in one step.
    if (code == DOS_OK) {
        code = commit_replacement(r);
    } else {
        abandon_replacement(r);
    }
    if (code != DOS_OK) report(name, dos_error_text(code));
}

bool has_wildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

// Converts every ordinary file that one argument names, in the reverse of
// the order in which the directory search returns them.
void convert_argument(const std::string& argument) {
    std::string drive, directory;
    split_name(argument, drive, directory);
    // The names matched by this argument; all are found before the first is
    // converted, so no temporary file shows up in the search.
    std::vector<std::string> filelist;
    dos_find_data search;
    int code = dos_find_first(argument, DOS_ATTR_NORMAL, search);
    while (code == DOS_OK) {
        filelist.push_back(join_name(drive, directory, search.name));
        code = dos_find_next(search);
    }
    if (filelist.empty()) {
        std::uint8_t attributes = 0;
        if (code != DOS_ERR_FILE_NOT_FOUND && code != DOS_ERR_PATH_NOT_FOUND && code != DOS_ERR_NO_MORE_FILES) {
            report(argument, dos_error_text(code));
        } else if (!has_wildcard(argument)) {
            // A plain name that is no ordinary file: say why nothing happened.
            if (dos_get_attributes(argument, attributes) != DOS_OK) {
                report(argument, dos_error_text(code));
            } else if (attributes & DOS_ATTR_DIRECTORY) {
                report(argument, "Is a directory, left unchanged");
            } else {
                report(argument, "Hidden or special file, left unchanged");
            }
        }
        return;
    }
    while (!filelist.empty()) {
        convert(filelist.back());
        filelist.pop_back();
    }
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, ADD_CR ? "addcr" : "stripcr"); status >= 0) return status;
    for (int i = 1; i < argc; ++i) convert_argument(argv[i]);
    return failed ? EXIT_FAILED : EXIT_OK;
}
