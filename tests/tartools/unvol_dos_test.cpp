// unvol in the DOS-name mode of the host layer (HOSTDOS_NAMES=dos): an
// archive of names DOS cannot take as they are, extracted with automatic
// answers and with typed ones, and the tree made with -a read through DOS in
// DOSBox under the names the change list records.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// One archive member. A name ending in '/' is a directory. automatic is the
// host path it ends up at with -a; answer is what is typed at its prompt
// without -a (nullptr: it brings no prompt), typed the host path it ends up
// at then (nullptr: skipped). New names are stored in upper case.
struct hard_name {
    const char* member;
    std::string data;
    const char* automatic;
    const char* answer;
    const char* typed;
};

// Builds 512 bytes: each value from 0 to 255 in order, twice. Every byte value is present,
// including 0, CR and LF, so any byte the DOS copy in the DOSBox test alters makes the comparison
// fail.
std::string every_byte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += char(i);
    return bytes + bytes;
}

// DEEP has eight directories below deep. The automatic change-list expectation cuts DEEP at fixed
// offsets. size-9 drops "/file.txt" and ends at ".../gggggggg". size-27 drops
// "/ffffffff/gggggggg/file.txt" and ends at ".../eeeeeeee", to which "/GGGGGGGG" is added. That
// matches the automatic path, which has no FFFFFFFF level.
const std::string DEEP = "deep/aaaaaaaa/bbbbbbbb/cccccccc/dddddddd/eeeeeeee/ffffffff/gggggggg/file.txt";

// Members go into the archive in this order, so a later name (README after Readme,
// verylongfilenames.text after verylongfilename.text, data/level1.dat after the file data) meets
// the one made before it. Both change-list expectations list lines newest first, the reverse of
// this order.
const hard_name HARD_NAMES[] = {
    {"GAME/", "", "GAME", nullptr, "GAME"},
    {"GAME/start.bat", "start", "GAME/START.BAT", nullptr, "GAME/START.BAT"},
    {"game/", "", "GAME", "", "GAME"},  // the same directory ignoring case: kept
    {"game/save.dat", "save", "GAME/SAVE.DAT", nullptr, "GAME/SAVE.DAT"},
    {"Readme", "one", "README", nullptr, "README"},
    {"README", "two", "README~1", "readme2", "README2"},
    {"readme.txt", "lower case, valid as it is", "README.TXT", nullptr, "README.TXT"},
    {"aux.c", "aux", "AUX~1.C", "auxfile.c", "AUXFILE.C"},
    {"con.txt", "con", "CON~1.TXT", "console.txt", "CONSOLE.TXT"},
    {"nul", "nul", "NUL~1", "", nullptr},
    {"com5.c", "com5", "COM5.C", nullptr, "COM5.C"},
    {"lpt4", "lpt4", "LPT4", nullptr, "LPT4"},
    {"null.c", "null", "NULL.C", nullptr, "NULL.C"},
    {"g++.h", "gpp", "GPLUS.H", nullptr, "GPLUS.H"},
    {"libstdc++.a", "lib", "LIBSTDCP.A", "libstdc.a", "LIBSTDC.A"},
    {"a.b.c.txt", "dots", "ABC.TXT", "abc.txt", "ABC.TXT"},
    {".hidden", "hidden", "HIDDEN", "hidden", "HIDDEN"},
    {"my file.txt", "space", "MYFILE.TXT", "my_file.txt", "MY_FILE.TXT"},
    {"caf\xc3\xa9.txt", "cafe", "CAF.TXT", "cafe.txt", "CAFE.TXT"},
    {"verylongfilename.text", "v1", "VERYLONG.TEX", "vlong.txt", "VLONG.TXT"},
    {"verylongfilenames.text", "v2", "VERYLO~1.TEX", "", nullptr},
    {"Documentation/", "", "DOCUMENT", "docs", "DOCS"},
    {"Documentation/intro.txt", "intro", "DOCUMENT/INTRO.TXT", nullptr, "DOCS/INTRO.TXT"},
    {"src/LongSourceName.cpp", "src", "SRC/LONGSOUR.CPP", "longsrc.cpp", "SRC/LONGSRC.CPP"},
    {"third party/x.c", "third", "THIRDPAR/X.C", "third/x.c", "THIRD/X.C"},
    {"data", "a file", "DATA", nullptr, "DATA"},
    {"data/level1.dat", "below a file", "DATA~1/LEVEL1.DAT", "datadir/level1.dat", "DATADIR/LEVEL1.DAT"},
    {"bin/Game.Data.bin", every_byte(), "BIN/GAMEDATA.BIN", "game.bin", "BIN/GAME.BIN"},
    {"trailing.", "trailing dot", "TRAILING", "trail", "TRAIL"},
    {"a,b;c=d[1].txt", "punctuation", "ABCD1.TXT", "abcd.txt", "ABCD.TXT"},
    {"tab\there", "control character", "TABHERE", "", nullptr},
    {"clock$", "device", "CLOCK", "clock.dev", "CLOCK.DEV"},
    {"del\x7f", "DEL", "DEL", "del", "DEL"},
    // "C:\DEEP\...\GGGGGGGG" would be 70 characters: more than a directory may have.
    {DEEP.c_str(), "deep", "DEEP/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/GGGGGGGG/FILE.TXT", "deep/file.txt",
     "DEEP/FILE.TXT"},
};

// The archive lies at the drive root, where unvol also runs. files() leaves it out.
constexpr const char* ARCHIVE = "hard.tar";
// The change list unvol writes at the drive root in this mode. files() leaves it out so that only
// extracted members are compared.
constexpr const char* CHANGE_LIST = "TARCHANG.LST";

// Lowercase hex with two digits per byte, high digit first: "a\n" gives "610a". Python's
// bytes.fromhex reads it back, so no byte of a name or of the data needs quoting inside the
// script.
std::string hex(const std::string& bytes) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += DIGITS[c >> 4];
        text += DIGITS[c & 15];
    }
    return text;
}

// Drive C: in a temporary directory, holding the archive of HARD_NAMES made
// by Python's tarfile; unvol runs at its root.
struct dos_drive {
    // The drive C: root. HOSTDOS_ROOT names it, unvol runs in it, and DOSBox mounts it.
    temp_dir root;

    // The script decodes names with surrogateescape and opens the archive with the same errors
    // handler, so each name's bytes reach the header as given. The mtime is fixed at 1000000000,
    // and GNU_FORMAT is used for the archive.
    dos_drive() {
        std::string script =
            "import io, sys, tarfile\n"
            "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', "
            "errors='surrogateescape')\n"
            "def add(name, data):\n"
            "    name = bytes.fromhex(name).decode('utf-8', 'surrogateescape')\n"
            "    data = bytes.fromhex(data)\n"
            "    i = tarfile.TarInfo(name); i.mtime = 1000000000\n"
            "    if name.endswith('/'): i.type = tarfile.DIRTYPE\n"
            "    i.size = len(data)\n"
            "    t.addfile(i, io.BytesIO(data))\n";
        // One add() call per HARD_NAMES entry, in table order, with name and data passed as hex.
        for (const hard_name& h : HARD_NAMES) script += "add('" + hex(h.member) + "', '" + hex(h.data) + "')\n";
        script += "t.close()\n";
        // make.py is written to a scratch directory, so it never appears among the drive's files.
        temp_dir scratch;
        write_file_text(scratch.file("make.py"), script);
        run_result r = run_shell("python3 " + shell_quote(scratch.file("make.py")) + " " +
                                 shell_quote(root.file(ARCHIVE)));
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // HOSTDOS_NAMES=dos switches the host layer to DOS names. TZ=UTC keeps the times unvol
    // converts independent of the machine's zone.
    run_result unvol(const std::vector<std::string>& args, const std::string& input = "") const {
        run_options o;
        o.directory = root.path;
        o.input = input;
        o.env = {{"HOSTDOS_ROOT", root.path}, {"HOSTDOS_NAMES", "dos"}, {"TZ", "UTC"}};
        return run_program(tool_path("unvol"), args, o);
    }

    // Every file of the drive but the archive and the change list, by its
    // host path, with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        // The walk starts at the drive root, so rel is the host path with '/' separators, in the
        // same form as the automatic and typed columns.
        for (const auto& e : fs::recursive_directory_iterator(root.path)) {
            std::string rel = fs::relative(e.path(), root.path).string();
            // Only regular files are collected. A directory shows up only through the files below
            // it.
            if (e.is_regular_file() && rel != ARCHIVE && rel != CHANGE_LIST) found[rel] = read_file_text(e.path());
        }
        return found;
    }
};

// Gives the host path and data of each file member for one mode. Directories are left out. A
// member whose path is nullptr was skipped and must not exist: nul has no typed path but is
// expected at NUL~1 with -a.
std::map<std::string, std::string> expected_files(bool automatic) {
    std::map<std::string, std::string> expected;
    for (const hard_name& h : HARD_NAMES) {
        const char* path = automatic ? h.automatic : h.typed;
        // A '/' at the end of a member name marks a directory, matching the test in the Python
        // add().
        if (std::string(h.member).back() != '/' && path != nullptr) expected[path] = h.data;
    }
    return expected;
}

// The search resumes one past each match, so overlapping occurrences count too: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(unvol_dos_names, automatic_answers_give_every_member_a_dos_name_and_record_it) {
    dos_drive d;
    // -a answers every name automatically, so no input is given.
    run_result r = d.unvol({"-a", ARCHIVE});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // With -a no "new name" prompt may appear.
    EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
    // A bracketed "[ changing ... ]" line reports an automatic rename.
    EXPECT_NE(r.out.find("[ changing aux.c to AUX~1.C ]\n"), std::string::npos) << r.out;
    EXPECT_EQ(d.files(), expected_files(true));
    // Names valid as they are (readme.txt, com5.c, lpt4, null.c, GAME) have no line.
    // data/level1.dat has none of its own, since data -> DATA~1 covers the path. libstdc++.a has
    // two lines: a prefix rewrite to libstdcplus.a, then that name to LIBSTDCP.A.
    EXPECT_EQ(read_file_text(d.root.file(CHANGE_LIST)),
              DEEP.substr(0, DEEP.size() - 9) + " -> " + DEEP.substr(0, DEEP.size() - 27) + "/GGGGGGGG\n" +
                  "del\x7f -> DEL\n"
                  "clock$ -> CLOCK\n"
                  "tab\there -> TABHERE\n"
                  "a,b;c=d[1].txt -> ABCD1.TXT\n"
                  "trailing. -> TRAILING\n"
                  "bin/Game.Data.bin -> bin/GAMEDATA.BIN\n"
                  "data -> DATA~1\n"
                  "third party -> THIRDPAR\n"
                  "src/LongSourceName.cpp -> src/LONGSOUR.CPP\n"
                  "Documentation -> DOCUMENT\n"
                  "verylongfilenames.text -> VERYLO~1.TEX\n"
                  "verylongfilename.text -> VERYLONG.TEX\n"
                  "caf\xc3\xa9.txt -> CAF.TXT\n"
                  "my file.txt -> MYFILE.TXT\n"
                  ".hidden -> HIDDEN\n"
                  "a.b.c.txt -> ABC.TXT\n"
                  "libstdcplus.a -> LIBSTDCP.A\n"
                  "libstdc++.a -> libstdcplus.a\n"
                  "g++.h -> gplus.h\n"
                  "nul -> NUL~1\n"
                  "con.txt -> CON~1.TXT\n"
                  "aux.c -> AUX~1.C\n"
                  "README -> README~1\n");
}

// Without -a, unvol prompts for each name it cannot use, and the answers come from standard input.
TEST(unvol_dos_names, typed_answers_name_the_members_as_typed) {
    dos_drive d;
    std::string input;
    std::size_t prompts = 0;
    // Answers are joined in table order. Only entries with a prompt contribute, so the k-th line
    // answers the k-th prompt.
    for (const hard_name& h : HARD_NAMES) {
        if (h.answer == nullptr) continue;
        input += std::string(h.answer) + "\n";
        ++prompts;
    }
    run_result r = d.unvol({ARCHIVE}, input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // One prompt per answer given, no more and no fewer.
    EXPECT_EQ(count_of(r.out, "new name : "), prompts) << r.out;
    EXPECT_NE(r.out.find("  Duplicate directory name game\n"), std::string::npos) << r.out;
    // The prefix rewrite of libstdc++.a happens before the prompt, so the prompt names
    // libstdcplus.a.
    EXPECT_NE(r.out.find("  Cannot exclusively open file libstdcplus.a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Unable to create directory Documentation\n"), std::string::npos) << r.out;
    EXPECT_EQ(d.files(), expected_files(false));
    // Answers are recorded as typed, in lower case, while the files land in upper case, as the
    // typed column shows. An empty answer to a file prompt records "name -> " and skips it. The
    // empty answer for game/ keeps the directory and records nothing.
    EXPECT_EQ(read_file_text(d.root.file(CHANGE_LIST)),
              DEEP + " -> deep/file.txt\n" +
                  "del\x7f -> del\n"
                  "clock$ -> clock.dev\n"
                  "tab\there -> \n"
                  "a,b;c=d[1].txt -> abcd.txt\n"
                  "trailing. -> trail\n"
                  "bin/Game.Data.bin -> bin/game.bin\n"
                  "data/level1.dat -> datadir/level1.dat\n"
                  "third party/x.c -> third/x.c\n"
                  "src/LongSourceName.cpp -> src/longsrc.cpp\n"
                  "Documentation -> docs\n"
                  "verylongfilenames.text -> \n"
                  "verylongfilename.text -> vlong.txt\n"
                  "caf\xc3\xa9.txt -> cafe.txt\n"
                  "my file.txt -> my_file.txt\n"
                  ".hidden -> hidden\n"
                  "a.b.c.txt -> abc.txt\n"
                  "libstdcplus.a -> libstdc.a\n"
                  "libstdc++.a -> libstdcplus.a\n"
                  "g++.h -> gplus.h\n"
                  "nul -> \n"
                  "con.txt -> console.txt\n"
                  "aux.c -> auxfile.c\n"
                  "README -> readme2\n");
}

// DOS path of a host path below C:.
std::string dos_path(std::string path) {
    // "GAME/START.BAT" becomes "C:\GAME\START.BAT".
    for (char& c : path)
        if (c == '/') c = '\\';
    return "C:\\" + path;
}

TEST(unvol_dos_names, dosbox_reads_every_member_under_its_recorded_name) {
    // A missing dosbox fails the test rather than skipping it.
    ASSERT_TRUE(have_command("dosbox")) << "dosbox is missing (./setup.sh installs it)";
    dos_drive d;
    run_result r = d.unvol({"-a", ARCHIVE});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each file is copied through DOS to C:\OUT\Fnnn.BIN; the bytes must be
    // the archive's.
    fs::create_directory(d.root.file("OUT"));
    // The batch file uses CRLF line ends. "@echo off" keeps the commands out of the output.
    std::string batch = "@echo off\r\n";
    std::vector<const hard_name*> files;
    for (const hard_name& h : HARD_NAMES) {
        if (std::string(h.member).back() == '/') continue;
        char copy[32];
        // The index is files.size() before the push_back, so F000.BIN belongs to files[0],
        // F001.BIN to files[1], and so on.
        std::snprintf(copy, sizeof copy, "C:\\OUT\\F%03zu.BIN", files.size());
        // Each file is read under its automatic name. A name DOS cannot open makes the copy fail
        // and leaves its Fnnn.BIN missing.
        batch += "copy " + dos_path(h.automatic) + " " + copy + " > NUL\r\n";
        files.push_back(&h);
    }
    write_file_text(d.root.file("RUN.BAT"), batch);
    // HOME points at an empty temporary directory, apart from the real one.
    temp_dir home;
    // Surface output with sound and the PC speaker turned off, read through -conf below.
    write_file_text(home.file("dosbox.conf"),
                    "[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n");
    run_options o;
    // The SDL dummy drivers let dosbox run without a display or audio device.
    o.env = {{"HOME", home.path}, {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
    // The drive root is mounted as C: and RUN.BAT is run, then dosbox exits. timeout stops a hung
    // run after 60 seconds with a non-zero status.
    run_result box = run_shell("timeout 60 dosbox -conf " + shell_quote(home.file("dosbox.conf")) + " -c " +
                                   shell_quote("mount c " + d.root.path) + " -c c: -c " + shell_quote("call RUN.BAT") +
                                   " -c exit",
                               o);
    ASSERT_EQ(box.status, 0) << "dosbox failed or timed out\n" << box.out << box.err;
    // Each copy must exist and hold the member's archive bytes exactly.
    for (std::size_t i = 0; i < files.size(); ++i) {
        char copy[32];
        std::snprintf(copy, sizeof copy, "OUT/F%03zu.BIN", i);
        ASSERT_TRUE(file_exists(d.root.file(copy))) << files[i]->member << " as " << files[i]->automatic;
        EXPECT_EQ(read_file_text(d.root.file(copy)), files[i]->data) << files[i]->member;
    }
}

}  // namespace
