// lsvol: lists tar archives held in files or on raw floppy volumes.
//   lsvol [-v] archive ... : each "-v" flips between mode letters and
//   offsets with octal modes for the archives after it.
#include <cstdio>
#include <cstring>

#include "header.h"
#include "list.h"
#include "output.h"

int main(int argc, char** argv)
{
    output_check_at_exit();
    int exit_status = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            show_offsets = !show_offsets;
            continue;
        }
        if (!list_archive(argv[i]))
            exit_status = STATUS_FATAL;
    }
    std::fflush(stdout);
    return exit_status;
}
