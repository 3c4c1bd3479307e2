/*
 * Answers the two options that every program of the kit shares, looking only at the first
 * argument. "--version" prints the program name, the package name and the build's version;
 * "--help" prints the program's text from the HELP table, or a generic usage line for a name the
 * table lacks. Each answer ends in finish, which turns a failed write to standard output into exit
 * status 1. The build stops here unless HOSTDOS_VERSION is defined.
 */
#include "cli.h"

#include <cstdio>
#include <cstring>

#ifndef HOSTDOS_VERSION
#error "HOSTDOS_VERSION must be the package version"
#endif

namespace {

constexpr const char* PACKAGE = "dostools";
constexpr int STATUS_OK = 0;
constexpr int STATUS_WRITE_FAILED = 1;
// Not an exit status: it tells the caller to go on and handle its own arguments, and it cannot
// clash with 0 or 1.
constexpr int GO_ON = -1;

// One entry per program. The lookup compares the name exactly and is case-sensitive, so "Lsvol"
// falls through to the generic usage.
struct program_help {
    const char* name;
    const char* text;  // from the usage line to the settings, each line ended
};

// What --help prints, per program. Options first, then the settings that
// change what the program does; the manual page has the whole story.
constexpr program_help HELP[] = {
    {"nametrace",
     "Usage: nametrace [-C] [-o outfile] [-i corefile] program\n"
     "       nametrace [-C] [-l pattern] [-e expression] program\n"
     "Write symbol names, offsets and source lines next to the code addresses\n"
     "of a stack dump, on the text screen or in a saved dump.\n"
     "\n"
     "  -C             show C++ names readable\n"
     "  -i corefile    read the dump from corefile instead of the screen\n"
     "  -o outfile     write the annotated dump or screen rows to outfile\n"
     "  -l pattern     list the symbols whose names match pattern (* and ?)\n"
     "  -e expression  print the value of an expression of symbols, numbers,\n"
     "                 FILE#LINE positions and registers\n"
     "  --help         show this help and exit\n"
     "  --version      show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_SCREEN (text screen, default /dev/vcsa), HOSTDOS_ROOT,\n"
     "HOSTDOS_NAMES.\n"
     "See nametrace(1).\n"},
    {"lsvol",
     "Usage: lsvol [-v] archive ... [-v] archive ...\n"
     "List tar archives held in DOS files or written across floppy disks\n"
     "(a: or b: for the raw drive).\n"
     "\n"
     "  -v         flip the first column, for the archives after it, between\n"
     "             mode letters and the entry's offset with its octal mode\n"
     "  --help     show this help and exit\n"
     "  --version  show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES, HOSTDOS_DRIVE_A, HOSTDOS_DRIVE_B, TZ.\n"
     "See lsvol(1).\n"},
    {"unvol",
     "Usage: unvol [-a] [-n changeFile] [-v] tarfile ...\n"
     "Extract tar archives held in DOS files or written across floppy disks\n"
     "(a: or b: for the raw drive) into the current directory, never\n"
     "overwriting, asking for a new name for what cannot be created, and\n"
     "recording every change in tarchange.lst.\n"
     "\n"
     "  -a             answer every rename prompt: choose DOS names automatically\n"
     "  -n changeFile  map archive names to new names first (one\n"
     "                 \"archiveName newName\" pair per line); may be repeated\n"
     "  -v             list entries with their offsets and octal modes\n"
     "  --help         show this help and exit\n"
     "  --version      show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES, HOSTDOS_DRIVE_A, HOSTDOS_DRIVE_B, TZ.\n"
     "See unvol(1).\n"},
    {"readfix",
     "Usage: readfix file ...\n"
     "Repair, in place, the faulty read routine inside already-linked 32-bit\n"
     "programs of the kit.\n"
     "\n"
     "  --help     show this help and exit\n"
     "  --version  show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES. See readfix(1).\n"},
    {"update",
     "Usage: update srcfile destfile\n"
     "Copy srcfile over destfile only when destfile is missing or differs.\n"
     "\n"
     "  --help     show this help and exit\n"
     "  --version  show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES. See update(1).\n"},
    {"addcr",
     "Usage: addcr name-or-pattern ...\n"
     "Convert files in place from LF to CR LF line ends. A name may carry the\n"
     "DOS wildcards * and ? in its last part.\n"
     "\n"
     "  --help     show this help and exit\n"
     "  --version  show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES. See addcr(1).\n"},
    {"stripcr",
     "Usage: stripcr name-or-pattern ...\n"
     "Remove every CR byte from files, in place. A name may carry the DOS\n"
     "wildcards * and ? in its last part.\n"
     "\n"
     "  --help     show this help and exit\n"
     "  --version  show the version and exit\n"
     "\n"
     "Settings: HOSTDOS_ROOT, HOSTDOS_NAMES. See stripcr(1).\n"},
};

// Flushes standard output. A failed write gives status 1; the check every
// program makes at exit (output.h) reports it, as for any other output.
int finish(const char*) {
    // fflush reports a failure of the last buffered write; ferror also catches an error latched
    // earlier by printf or fputs even when this flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return STATUS_WRITE_FAILED;
    return STATUS_OK;
}

}  // namespace

int answer_help_or_version(int argc, char** argv, const char* program) {
    // With no arguments the program runs normally. Only argv[1] is checked, so in "unvol x.tar
    // --help" the "--help" is left to the program as an ordinary argument.
    if (argc < 2) return GO_ON;
    if (std::strcmp(argv[1], "--version") == 0) {
        // For program "lsvol" this prints "lsvol (dostools) " followed by the version string and a
        // newline.
        std::printf("%s (%s) %s\n", program, PACKAGE, HOSTDOS_VERSION);
        return finish(program);
    }
    // Any other first argument, including "-h" or "--Help", is not answered here.
    if (std::strcmp(argv[1], "--help") != 0) return GO_ON;
    // A linear search through the table; the first entry whose name equals program wins.
    for (const program_help& help : HELP) {
        if (std::strcmp(help.name, program) == 0) {
            std::fputs(help.text, stdout);
            return finish(program);
        }
    }
    // A program missing from HELP still answers --help, with exit status 0 when the write
    // succeeds, and its usage line lists just the two shared options.
    std::printf("Usage: %s ...\n  --help     show this help and exit\n  --version  show the version and exit\n",
                program);
    return finish(program);
}
