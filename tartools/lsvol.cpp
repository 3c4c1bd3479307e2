// lsvol: lists tar archives held in files or on raw floppy volumes.
//   lsvol [-v] archive ... : each "-v" flips between mode letters and
//   offsets with octal modes for the archives after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "list.h"
#include "output.h"
#include "walk.h"

namespace {

constexpr int STATUS_OK = 0;

// Every message of lsvol, for an archive whose walk did not end well. Returns
// the exit status; *stop is set when the run ends here, with that status.
int report(const std::string& name, const walk_result& result, bool& stop)
{
    stop = false;
    switch (result.status) {
    case walk_status::ok:
        return STATUS_OK;
    case walk_status::cannot_open:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", name.c_str(), result.detail.c_str());
        return STATUS_FATAL;
    case walk_status::not_tar:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: not a tar archive\n", name.c_str());
        return STATUS_FATAL;
    case walk_status::bad_header:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: bad header checksum at offset 0x%08llx\n", name.c_str(),
                     (unsigned long long)result.offset);
        return STATUS_FATAL;
    case walk_status::bad_record:
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s at offset 0x%08llx\n", name.c_str(), result.detail.c_str(),
                     (unsigned long long)result.offset);
        return STATUS_FATAL;
    case walk_status::disk_full:
    case walk_status::read_failed:
        break;
    }
    stop = true;
    switch (result.read) {
    case read_status::interrupted:
        std::fflush(stdout);
        return STATUS_INTERRUPTED;
    case read_status::unreadable:
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", result.detail.c_str());
        return STATUS_FATAL;
    case read_status::end_of_file:
    case read_status::ok:
        break;
    }
    std::fputs("Unexpected end-of-file\n", stdout);
    return STATUS_FATAL;
}

}  // namespace

int main(int argc, char** argv)
{
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, "lsvol"); status >= 0) return status;
    int exit_status = STATUS_OK;
    bool show_offsets = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            show_offsets = !show_offsets;
            continue;
        }
        bool stop = false;
        int status = report(argv[i], list_archive(argv[i], show_offsets), stop);
        if (stop) {
            std::fflush(stdout);
            return status;
        }
        if (status != STATUS_OK)
            exit_status = status;
    }
    std::fflush(stdout);
    return exit_status;
}
