// unvol: extracts tar archives held in files or on raw floppy volumes into the
// current directory, never overwriting anything, finding new names for the
// entries that cannot be created (asking the user, or with -a choosing DOS
// names itself) and recording every change in the change list
// ("tarchange.lst").
//   unvol [-n changeFile] [-v] [-a] tarfile . . .
#include <cstdio>
#include <cstdlib>
#include <new>

#include <string>

#include "cli.h"
#include "extract.h"
#include "names.h"
#include "output.h"
#include "reader.h"
#include "walk.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_ERROR = 1;        // usage, change files, an archive that cannot be read
constexpr int STATUS_DISK_FULL = 1;    // the run stops; no change list is written
constexpr int STATUS_READ_FATAL = STATUS_FATAL;         // end of file, unreadable track
constexpr int STATUS_CTRL_C = STATUS_INTERRUPTED;       // Ctrl-C at a volume prompt

constexpr const char* USAGE = "unvol [-n changeFile] [-v] tarfile . . .\n";

// Every table record and text comes from the heap; running out ends the run.
void out_of_memory() {
    std::fflush(stdout);
    std::fprintf(stderr, "Fatal! %s!\n", "Out of memory");
    std::_Exit(STATUS_ERROR);
}

// Every message about how an archive's walk ended. Returns the exit status;
// stop is set when the run ends here, without a change list.
int report(const std::string& name, const walk_result& result, bool& stop) {
    stop = false;
    switch (result.status) {
    case walk_status::ok:
        return STATUS_OK;
    case walk_status::cannot_open:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", name.c_str(), result.detail.c_str());
        return STATUS_ERROR;
    case walk_status::not_tar:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: not a tar archive\n", name.c_str());
        return STATUS_ERROR;
    case walk_status::bad_header:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: bad header checksum at offset 0x%08llx\n", name.c_str(),
                     (unsigned long long)result.offset);
        return STATUS_ERROR;
    case walk_status::bad_record:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s at offset 0x%08llx\n", name.c_str(), result.detail.c_str(),
                     (unsigned long long)result.offset);
        return STATUS_ERROR;
    case walk_status::disk_full:
        stop = true;
        std::printf("Out of disk space\n");
        return STATUS_DISK_FULL;
    case walk_status::read_failed:
        break;
    }
    stop = true;
    switch (result.read) {
    case read_status::interrupted:
        return STATUS_CTRL_C;
    case read_status::unreadable:
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", result.detail.c_str());
        return STATUS_READ_FATAL;
    case read_status::end_of_file:
    case read_status::ok:
        break;
    }
    std::printf("Unexpected end-of-file\n");
    return STATUS_READ_FATAL;
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, "unvol"); status >= 0) return status;
    std::set_new_handler(out_of_memory);
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return STATUS_ERROR;
    }
    // Options come before the first archive name; their second character
    // alone decides, and unknown ones are ignored.
    int arg = 1;
    extraction run;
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
        if (option == 'v') run.show_offsets = true;
        if (option == 'a') run.automatic_answers = true;
        ++arg;
    }
    int status = STATUS_OK;
    for (; arg < argc; ++arg) {
        bool stop = false;
        int archive_status = report(argv[arg], extract_archive(argv[arg], run), stop);
        if (stop) {
            std::fflush(stdout);
            return archive_status;
        }
        if (archive_status != STATUS_OK) status = archive_status;
    }
    std::fflush(stdout);
    if (!write_change_list()) status = STATUS_ERROR;
    return status;
}
