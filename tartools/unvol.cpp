// unvol: extracts tar archives held in files or on raw floppy volumes into the
// current directory, never overwriting anything, finding new names for the
// entries that cannot be created and recording every change in
// "/tarchange.lst".
//   unvol [-n changeFile] [-v] tarfile . . .
#include <cstdio>
#include <cstdlib>
#include <new>

#include "extract.h"
#include "header.h"
#include "names.h"
#include "output.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_ERROR = 1;

constexpr const char* USAGE = "unvol [-n changeFile] [-v] tarfile . . .\n";

// Every table record and text comes from the heap; running out ends the run.
void out_of_memory() {
    std::fflush(stdout);
    std::fprintf(stderr, "Fatal! %s!\n", "Out of memory");
    std::_Exit(STATUS_ERROR);
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    std::set_new_handler(out_of_memory);
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return STATUS_ERROR;
    }
    // Options come before the first archive name; their second character
    // alone decides, and unknown ones are ignored.
    int arg = 1;
    while (arg < argc && argv[arg][0] == '-') {
        char option = argv[arg][1];
        if (option == 'n') {
            if (arg + 1 >= argc) {
                std::fprintf(stderr, "%s: %s\n", argv[arg], "no change file named");
                return STATUS_ERROR;
            }
            if (!read_change_file(argv[arg + 1])) return STATUS_ERROR;
            arg += 2;
            continue;
        }
        if (option == 'v') show_offsets = true;
        ++arg;
    }
    int status = STATUS_OK;
    for (; arg < argc; ++arg)
        if (!extract_archive(argv[arg])) status = STATUS_ERROR;
    std::fflush(stdout);
    if (!write_change_list()) status = STATUS_ERROR;
    return status;
}
