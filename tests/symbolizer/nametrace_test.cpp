// nametrace end to end: programs assembled by i686-w64-mingw32-as, turned
// into the executable layout, and stack dumps in files and on a screen file.
#include "coff_image.h"
#include "run_program.h"
#include "symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// hello.c: code from 0x1000 (nothing below it has a symbol); _helper's first
// line entry is at its address, _main's first one after its prologue, so that
// _main's first bytes belong to the function's opening entry (begin line - 1).
// Data from 0x3000, an absolute symbol at 0x5000, and _etext after the code.
const char* const PROGRAM_SOURCE = R"(
	.file	"hello.c"
	.text
	.space	0x1000, 0x90
	.def	_helper; .scl 3; .type 0x20; .endef
_helper:
	.def	.bf; .val .; .scl 101; .line 10; .endef
	.ln	1
	nop
	.ln	2
	nop
	nop
	.def	.ef; .val .; .scl 101; .line 3; .endef
	ret
	.def	_helper; .val .; .scl -1; .endef
	.p2align 4, 0x90
	.globl	_main
	.def	_main; .scl 2; .type 0x20; .endef
_main:
	.def	.bf; .val .; .scl 101; .line 20; .endef
	push	%ebp
	movl	%esp, %ebp
	.ln	2
	nop
	.ln	5
	leave
	.def	.ef; .val .; .scl 101; .line 6; .endef
	ret
	.def	_main; .val .; .scl -1; .endef
	.globl	_etext
_etext:
	nop
	.data
	.space	0x3000
	.globl	_counter_long_name
_counter_long_name:
	.long	0
	.globl	_absval
	.set	_absval, 0x5000
)";

// Symbols and kinds: the keep rule, section letters, an 8-character inline
// name, a bss static, an absolute and an undefined symbol.
const char* const KINDS_SOURCE = R"(
	.file	"kinds.c"
	.text
	.globl	_abcdefg
_abcdefg:
	call	_external
	.globl	main
main:
	nop
	.globl	___gnu_compiled_c
___gnu_compiled_c:
	.globl	__DYNAMIC
__DYNAMIC:
	.globl	__DYNAMICX
__DYNAMICX:
	nop
	.def	_local_text; .scl 3; .endef
_local_text:
	nop
	.data
	.globl	_a_rather_long_data_name
_a_rather_long_data_name:
	.long	1
	.bss
	.lcomm	_buf,16
	.globl	_absval
	.set	_absval, 0x1234
)";

struct program_files {
    temp_dir dir;
    std::string object;  // the assembler's object, for the binutils oracles
    std::string program; // the executable layout behind the 7168-byte stub
};

void build(program_files& files, const char* source, const std::string& name = "prog") {
    std::string error;
    std::vector<std::uint8_t> object = assemble(files.dir.path, name, source, error);
    ASSERT_FALSE(object.empty()) << error;
    files.object = files.dir.file(name + ".o");
    files.program = files.dir.file(name + ".exe");
    write_file_bytes(files.program, behind_stub(to_executable_layout(object)));
}

run_result nametrace(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_program(tool_path("nametrace"), args, options);
}

const char* const USAGE =
    "Usage: nametrace [-o <outfile>] [-i <corefile>] <program>\n"
    "This program replaces the stack dumps from pmxt with debug info\n";

// A screen file in the vcsa format: rows of text, padded with blanks,
// attribute 0x07.
std::vector<std::uint8_t> make_screen(int rows, int cols, const std::vector<std::string>& text) {
    std::vector<std::uint8_t> bytes = {std::uint8_t(rows), std::uint8_t(cols), 3, 4};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            char ch = r < int(text.size()) && c < int(text[r].size()) ? text[r][c] : ' ';
            bytes.push_back(std::uint8_t(ch));
            bytes.push_back(0x07);
        }
    return bytes;
}

std::string screen_row(const std::vector<std::uint8_t>& screen, int row) {
    int cols = screen[1];
    std::string text;
    for (int c = 0; c < cols; ++c) text += char(screen[4 + 2 * (row * cols + c)]);
    return text;
}

std::uint8_t screen_attribute(const std::vector<std::uint8_t>& screen, int row, int col) {
    return screen[4 + 2 * (row * screen[1] + col) + 1];
}

}  // namespace

TEST(nametrace, dump_file_mode_annotates_dump_lines) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    struct row {
        const char* input;
        const char* expected;
    };
    const row rows[] = {
        {"Exception 13 at eip=1002\n", "Exception 13 at eip=1002\n"},     // not a dump line
        {"  0x00001000\n", "  0x00001000 _helper, line 10 of hello.c\n"}, // at a symbol: no offset
        {"  0x00001002 rest\n", "  0x00001002 _helper+2, line 11 of hello.c\n"}, // text after it goes
        {"  0x00001005\n", "  0x00001005 _helper+5, line 11 of hello.c\n"},      // alignment gap
        {"  0x00001010\n", "  0x00001010 _main, line 19 of hello.c\n"},  // opening entry: begin - 1
        {"  0x00001013\n", "  0x00001013 _main+3, line 21 of hello.c\n"},
        {"  0x00001014\n", "  0x00001014 _main+4, line 24 of hello.c\n"},
        {"  0x00001016\n", "  0x00001016 0x1016, line 24 of hello.c\n"}, // _etext names nothing
        {"  0x00000fff\n", "  0x00000fff 0xfff\n"},                      // below every symbol
        {"  0x00003008\n", "  0x00003008 _counter_long_name+8\n"},       // no source line
        {"  0x00005000\n", "  0x00005000 _absval\n"},
        {"  0x80004fff\n", "  0x80004fff _absval+2147483647\n"},          // largest offset
        {"  0x80005000\n", "  0x80005000 0x80005000\n"},                  // too far for an offset
        {"  0x1002\n", "  0x00001002 _helper+2, line 11 of hello.c\n"},  // short address
        {" 0x00001000\n", " 0x00001000\n"},                              // one blank only
        {"  0X00001000\n", "  0X00001000\n"},                            // uppercase X
        {"  0xzz\n", "  0xzz\n"},                                        // no digit: unchanged
        {"  0x\n", "  0x\n"},                                            // nothing after it
        {"  0x00001002", "  0x00001002 _helper+2, line 11 of hello.c\n"}, // last line, no newline
    };
    std::string dump;
    std::string expected;
    for (const row& r : rows) {
        dump += r.input;
        expected += r.expected;
    }
    // Each row checked alone, so that a failure names it, then all at once.
    for (const row& r : rows) {
        write_file_text(files.dir.file("one.txt"), r.input);
        run_result result = nametrace({"-i", files.dir.file("one.txt"), files.program});
        EXPECT_EQ(result.out, r.expected) << "input: " << r.input;
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
    write_file_text(files.dir.file("dump.txt"), dump);
    run_result result = nametrace({"-i", files.dir.file("dump.txt"), files.program});
    EXPECT_EQ(result.out, expected);

    // -o writes the same into a file, in either order of the options.
    for (auto args : {std::vector<std::string>{"-o", files.dir.file("out1.txt"), "-i", files.dir.file("dump.txt"),
                                               files.program},
                      std::vector<std::string>{"-i", files.dir.file("dump.txt"), "-o", files.dir.file("out1.txt"),
                                               files.program}}) {
        result = nametrace(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file_text(files.dir.file("out1.txt")), expected);
    }
}

TEST(nametrace, long_lines_are_read_in_parts_of_999) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    // 1500 characters: the first 999 are a dump line, the remaining 501 are
    // handled as a line of their own, and that one is a dump line too.
    std::string first = "  0x00001000" + std::string(999 - 12, 'z');
    std::string second = "  0x00001002" + std::string(501 - 13, 'z') + "\n";
    write_file_text(files.dir.file("dump.txt"), first + second);
    run_result result = nametrace({"-i", files.dir.file("dump.txt"), files.program});
    EXPECT_EQ(result.out, "  0x00001000 _helper, line 10 of hello.c\n"
                          "  0x00001002 _helper+2, line 11 of hello.c\n");
    // A long line that is no dump line passes through whole.
    std::string plain = std::string(1500, 'x') + "\n";
    write_file_text(files.dir.file("plain.txt"), plain);
    result = nametrace({"-i", files.dir.file("plain.txt"), files.program});
    EXPECT_EQ(result.out, plain);
}

TEST(nametrace, finds_the_image_behind_stubs_or_bare) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    std::vector<std::uint8_t> image = to_executable_layout(read_file_bytes(files.object));
    struct row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const row rows[] = {
        {"bare", image},
        {"stub", behind_stub(image)},
        {"stub with a short last page", behind_stub(image, 3, 100)},
        {"nested stubs", behind_stub(behind_stub(image, 2, 0), 14, 0)},
    };
    write_file_text(files.dir.file("dump.txt"), "  0x00001013\n");
    for (const row& r : rows) {
        write_file_bytes(files.dir.file("p.exe"), r.bytes);
        run_result result = nametrace({"-i", files.dir.file("dump.txt"), files.dir.file("p.exe")});
        EXPECT_EQ(result.out, "  0x00001013 _main+3, line 21 of hello.c\n") << r.name;
        EXPECT_EQ(result.err, "") << r.name;
    }
}

TEST(nametrace, missing_or_foreign_program_file_leaves_bare_addresses) {
    temp_dir dir;
    write_file_text(dir.file("dump.txt"), "  0x00001000\n  0x00000000\n");
    run_result result = nametrace({"-i", dir.file("dump.txt"), dir.file("nosuch.exe")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, dir.file("nosuch.exe") + ": File not found\n");
    EXPECT_EQ(result.out, "  0x00001000 0x1000\n  0x00000000 0\n");
    // A directory cannot be opened as a file.
    result = nametrace({"-i", dir.file("dump.txt"), dir.path});
    EXPECT_EQ(result.err, dir.path + ": Access denied\n");
    EXPECT_EQ(result.out, "  0x00001000 0x1000\n  0x00000000 0\n");
    // A text file is in no known layout: no message.
    result = nametrace({"-i", dir.file("dump.txt"), dir.file("dump.txt")});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "  0x00001000 0x1000\n  0x00000000 0\n");
}

TEST(nametrace, options) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    write_file_text(files.dir.file("dump.txt"), "  0x00001000\n");
    const std::string& p = files.program;
    struct row {
        const char* name;
        std::vector<std::string> args;
    };
    const row usage_rows[] = {
        {"no argument", {}},
        {"unknown option", {"-x", p}},
        {"-o as the last but one argument", {"-o", p}},
        {"-i without a program", {"-i", files.dir.file("dump.txt")}},
        {"a lone dash", {"-", p}},
    };
    for (const row& r : usage_rows) {
        run_result result = nametrace(r.args);
        EXPECT_EQ(result.status, 1) << r.name;
        EXPECT_EQ(result.err, USAGE) << r.name;
        EXPECT_EQ(result.out, "") << r.name;
    }
    // A file of -o that cannot be opened: message, and output to standard output.
    run_result result = nametrace({"-o", files.dir.file("no/such/dir"), "-i", files.dir.file("dump.txt"), p});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Error: unable to open file " + files.dir.file("no/such/dir") + "\n");
    EXPECT_EQ(result.out, "  0x00001000 _helper, line 10 of hello.c\n");
    // A repeated option: the last one decides; the earlier -o file is never
    // opened, as an output file is opened only when it is written.
    result = nametrace({"-o", files.dir.file("a.txt"), "-o", files.dir.file("b.txt"), "-i",
                        files.dir.file("dump.txt"), p});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(file_exists(files.dir.file("a.txt")));
    EXPECT_EQ(read_file_text(files.dir.file("b.txt")), "  0x00001000 _helper, line 10 of hello.c\n");
    // A failed -i falls back to screen mode; a directory is no dump file.
    for (const std::string& dump : {files.dir.file("nosuch.txt"), files.dir.path}) {
        write_file_bytes(files.dir.file("screen"), make_screen(2, 60, {"  0x00001002"}));
        run_options screen;
        screen.env = {{"HOSTDOS_SCREEN", files.dir.file("screen")}};
        result = nametrace({"-i", dump, p}, screen);
        EXPECT_EQ(result.status, 0) << dump;
        EXPECT_EQ(result.err, "Error: unable to open file " + dump + "\n");
        EXPECT_EQ(screen_row(read_file_bytes(files.dir.file("screen")), 0),
                  "  0x00001002   _helper+2, line 11 of hello.c" + std::string(16, ' '))
            << dump;
    }
}

TEST(nametrace, screen_mode_writes_into_the_screen) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    const std::vector<std::string> text = {
        "Exception 13",
        "  0x00001013",
        "  0x00003008xyzw old text that is longer",
        "  0x00000fff",
        "  0X00001000",
        "  0xzz",
    };
    std::vector<std::uint8_t> before = make_screen(7, 50, text);
    write_file_bytes(files.dir.file("screen"), before);
    run_options options;
    options.env = {{"HOSTDOS_SCREEN", files.dir.file("screen")}};
    run_result result = nametrace({files.program}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::uint8_t> after = read_file_bytes(files.dir.file("screen"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 4),
              std::vector<std::uint8_t>(before.begin(), before.begin() + 4));  // cursor untouched
    const char* const expected[] = {
        "Exception 13                                      ",
        "  0x00001013   _main+3, line 21 of hello.c        ",
        "  0x00003008xyz_counter_long_name+8onger          ",  // cells 12-14 and after the text stay
        "  0x00000fff   0xfff                              ",
        "  0X00001000                                      ",
        "  0xzz                                            ",
        "                                                  ",
    };
    for (int r = 0; r < 7; ++r) EXPECT_EQ(screen_row(after, r), expected[r]) << "row " << r;
    EXPECT_EQ(screen_attribute(after, 1, 15), 0x0F);
    EXPECT_EQ(screen_attribute(after, 1, 14), 0x07);
    EXPECT_EQ(screen_attribute(after, 1, 41), 0x0F);
    EXPECT_EQ(screen_attribute(after, 1, 42), 0x07);
}

TEST(nametrace, screen_mode_text_runs_on_and_stops_at_the_last_cell) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    // 20 columns: the annotation of row 0 runs on into rows 1 and 2, and
    // spoils the dump line of row 2; the last row's is cut at the last cell.
    std::vector<std::uint8_t> before =
        make_screen(4, 20, {"  0x00001013", "plain", "  0x00001000", "  0x00001013"});
    write_file_bytes(files.dir.file("screen"), before);
    run_options options;
    options.env = {{"HOSTDOS_SCREEN", files.dir.file("screen")}};
    run_result result = nametrace({files.program}, options);
    EXPECT_EQ(result.status, 0);
    std::vector<std::uint8_t> after = read_file_bytes(files.dir.file("screen"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(screen_row(after, 0), "  0x00001013   _main");
    EXPECT_EQ(screen_row(after, 1), "+3, line 21 of hello");
    EXPECT_EQ(screen_row(after, 2), ".c0x00001000        ");
    EXPECT_EQ(screen_row(after, 3), "  0x00001013   _main");

    // An annotation longer than 91 characters is cut there.
    std::string name = "_" + std::string(120, 'n');
    build(files, (".file \"x.c\"\n.text\n.globl " + name + "\n" + name + ":\nnop\n").c_str(), "long");
    write_file_bytes(files.dir.file("screen"), make_screen(1, 200, {"  0x00000000"}));
    result = nametrace({files.program}, options);
    EXPECT_EQ(result.status, 0);
    std::string row = screen_row(read_file_bytes(files.dir.file("screen")), 0);
    EXPECT_EQ(row, "  0x00000000   " + name.substr(0, 91) + std::string(200 - 15 - 91, ' '));
}

TEST(nametrace, screen_mode_with_output_file_leaves_the_screen) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    std::vector<std::uint8_t> before = make_screen(4, 60, {"Crash   ", "  0x00001002  ", "", "  0x00003000"});
    write_file_bytes(files.dir.file("screen"), before);
    run_options options;
    options.env = {{"HOSTDOS_SCREEN", files.dir.file("screen")}};
    run_result result = nametrace({"-o", files.dir.file("out.txt"), files.program}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file_bytes(files.dir.file("screen")), before);
    // An output file whose data cannot be written out gives status 255.
    if (file_exists("/dev/full")) {
        run_result full = nametrace({"-o", "/dev/full", files.program}, options);
        EXPECT_EQ(full.status, 255);
    }
    EXPECT_EQ(read_file_text(files.dir.file("out.txt")),
              "Crash\n"
              "  0x00001002   _helper+2, line 11 of hello.c\n"
              " \n"
              "  0x00003000   _counter_long_name\n");
}

TEST(nametrace, screen_that_cannot_be_read) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    write_file_bytes(files.dir.file("short"), {25});
    write_file_bytes(files.dir.file("empty"), {0, 80, 0, 0});
    struct row {
        const char* name;
        std::string path;
        std::string message;
    };
    const row rows[] = {
        {"missing", files.dir.file("nosuch"),
         "Error: unable to use the screen: " + files.dir.file("nosuch") + ": No such file or directory\n"},
        {"no header", files.dir.file("short"),
         "Error: unable to use the screen: " + files.dir.file("short") + ": not a screen (no 4-byte header)\n"},
        {"no rows", files.dir.file("empty"), "Error: unable to use the screen: the screen has no rows or no columns\n"},
    };
    for (const row& r : rows) {
        run_options options;
        options.env = {{"HOSTDOS_SCREEN", r.path}};
        run_result result = nametrace({files.program}, options);
        EXPECT_EQ(result.status, 1) << r.name;
        EXPECT_EQ(result.err, r.message) << r.name;
    }
}

// The binutils oracles read the same object. nm lists the kept symbols with
// the same letters; addr2line gives the same function and line, except at a
// function's bytes before its first line entry (we give the opening entry's
// begin line - 1, addr2line the begin line) and where _etext stands (a name
// we never give; addr2line names the enclosing function).
TEST(nametrace, agrees_with_nm_and_addr2line) {
    if (!have_command("i686-w64-mingw32-nm") || !have_command("i686-w64-mingw32-addr2line"))
        GTEST_SKIP() << "binutils for i686-w64-mingw32 missing";
    program_files kinds;
    build(kinds, KINDS_SOURCE, "kinds");
    load_symbols(kinds.program.c_str());
    std::map<std::string, std::pair<std::uint32_t, char>> ours;
    for (std::int32_t i = 0; i < symbol_count(); ++i)
        ours[symbols_by_value[i].name] = {symbols_by_value[i].value, symbols_by_value[i].kind};
    run_result nm = run_shell("i686-w64-mingw32-nm " + shell_quote(kinds.object));
    ASSERT_EQ(nm.status, 0);
    std::istringstream lines(nm.out);
    std::string line;
    std::map<std::string, std::pair<std::uint32_t, char>> theirs;
    while (std::getline(lines, line)) {
        // "00001234 T name" or "         U name"
        std::string name = line.substr(11);
        std::uint32_t value = line[0] == ' ' ? 0 : std::stoul(line.substr(0, 8), nullptr, 16);
        if (keep_coff_symbol(name.c_str())) theirs[name] = {value, line[9]};
    }
    EXPECT_EQ(ours, theirs);
    // The keep rule and the 8-character inline name, spelled out.
    for (const char* kept : {"_abcdefg", "__DYNAMICX", "_external", "_local_text", "_buf", "_absval"})
        EXPECT_EQ(ours.count(kept), 1u) << kept;
    for (const char* dropped : {"main", "___gnu_compiled_c", "__DYNAMIC", ".text"})
        EXPECT_EQ(ours.count(dropped), 0u) << dropped;
    EXPECT_EQ(ours["_buf"].second, 'b');
    EXPECT_EQ(ours["_absval"].second, 'A');
    EXPECT_EQ(ours["_external"].second, 'U');
    EXPECT_EQ(ours["_local_text"].second, 't');
    EXPECT_EQ(ours["_a_rather_long_data_name"].second, 'D');
    free_symbols();

    program_files files;
    build(files, PROGRAM_SOURCE);
    load_symbols(files.program.c_str());
    for (std::uint32_t address = 0x1000; address <= 0x1016; ++address) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", address);
        run_result r = run_shell("i686-w64-mingw32-addr2line -f -e " + shell_quote(files.object) + " " + hex);
        ASSERT_EQ(r.status, 0);
        std::string function = r.out.substr(0, r.out.find('\n'));
        std::string position = r.out.substr(r.out.find('\n') + 1);
        std::int32_t offset = 0;
        std::int32_t our_line = -1;
        std::string name = value_to_name(address, &offset);
        const char* file = value_to_line(address, &our_line, false);
        ASSERT_NE(file, nullptr) << hex;
        std::string our_position = std::string(file) + ":" + std::to_string(our_line) + "\n";
        if (address == 0x1016) {
            EXPECT_EQ(name, "0x1016");
        } else {
            EXPECT_EQ(name, function) << hex;
        }
        if (address >= 0x1010 && address < 0x1013) {
            EXPECT_EQ(our_position, "hello.c:19\n") << hex;
            EXPECT_EQ(position, "hello.c:20\n") << hex;
        } else {
            EXPECT_EQ(our_position, position) << hex;
        }
    }
    free_symbols();
}

namespace {

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Offset of the symbol entry with the given inline name in a bare image.
std::size_t symbol_at(const std::vector<std::uint8_t>& image, const char* name) {
    std::size_t table = get32(image, 8);
    std::size_t count = get32(image, 12);
    for (std::size_t i = 0; i < count; i += 1 + image[table + i * 18 + 17]) {
        std::size_t e = table + i * 18;
        if (std::strncmp(reinterpret_cast<const char*>(&image[e]), name, 8) == 0) return e;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

}  // namespace

// Images with one defect each: nametrace reads what is consistent, reports
// the first problem in one line on standard error, and annotates the dump.
TEST(nametrace, bad_images_load_what_is_consistent) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    const std::vector<std::uint8_t> good = to_executable_layout(read_file_bytes(files.object));
    const std::size_t symbols = get32(good, 8);
    const std::size_t strings = symbols + 18 * get32(good, 12);
    const std::size_t text_section = 48;
    struct row {
        const char* name;
        void (*defect)(std::vector<std::uint8_t>&, std::size_t symbols, std::size_t strings, std::size_t text);
        const char* message;  // "" for none
        const char* output;   // for the dump line "  0x00001013"
    };
    const row rows[] = {
        {"header cut short", [](auto& b, auto, auto, auto) { b.resize(10); },
         "COFF header is cut short", "0x1013"},
        {"symbol table past the end", [](auto& b, auto, auto, auto) { put32(b, 8, 0x7FFFFFF0); },
         "symbol table past the end of the file", "0x1013"},
        {"huge symbol count", [](auto& b, auto, auto, auto) { put32(b, 12, 0xFFFFFFFF); },
         "symbol table past the end of the file", "_main+3, line 21 of hello.c"},
        {"file cut inside the symbol table", [](auto& b, auto, auto strings, auto) { b.resize(strings - 100); },
         "symbol table past the end of the file", "_main+3, line 21 of hello.c"},
        {"huge string table", [](auto& b, auto, auto strings, auto) { put32(b, strings, 0xFFFFFFF0); },
         "string table past the end of the file", "_main+3, line 21 of hello.c"},
        {"name offset past the string table",
         [](auto& b, auto, auto, auto) {
             std::size_t e = symbol_at(b, "_main");
             put32(b, e, 0);
             put32(b, e + 4, 0x10000);
         },
         "symbol name offset past the string table", "_helper+19, line 21 of hello.c"},
        {"huge section count", [](auto& b, auto, auto, auto) { b[2] = 0xFF; b[3] = 0xFF; },
         "section headers past the end of the file", ""},
        {"line numbers past the end",
         [](auto& b, auto, auto, auto text) { put32(b, text + 28, 0x7FFFFFF0); },
         "line numbers past the end of the file", "_main+3"},
        {"function line pointer outside the table",
         [](auto& b, auto, auto, auto) { put32(b, symbol_at(b, "_main") + 18 + 8, 0x12345); },
         "function line numbers outside the section's table", "_main+3, line "},
        {"function in no section",
         [](auto& b, auto, auto, auto) { b[symbol_at(b, "_main") + 12] = 0x63; },
         "", "_main+3, line "},
        {"file line count past its table",
         [](auto& b, auto, auto, auto) { b[symbol_at(b, ".text") + 18 + 6] = 0xFF; },
         "line count of a source file past its line-number table", "_main+3, line 21 of hello.c"},
        {"stub pointing past the end",
         [](auto& b, auto, auto, auto) {
             std::vector<std::uint8_t> stub = {'M', 'Z', 0, 0, 0xFF, 0x7F};
             b.insert(b.begin(), stub.begin(), stub.end());
         },
         "no image follows the stub", "0x1013"},
        {"stub of no length",
         [](auto& b, auto, auto, auto) {
             std::vector<std::uint8_t> stub = {'M', 'Z', 1, 0, 0, 0};
             b.insert(b.begin(), stub.begin(), stub.end());
         },
         "stub header gives a stub of no length", "0x1013"},
    };
    write_file_text(files.dir.file("dump.txt"), "  0x00001013\n  0x00000000\n");
    for (const row& r : rows) {
        std::vector<std::uint8_t> bytes = good;
        r.defect(bytes, symbols, strings, text_section);
        std::string path = files.dir.file("bad.exe");
        write_file_bytes(path, bytes);
        run_result result = nametrace({"-i", files.dir.file("dump.txt"), path});
        EXPECT_EQ(result.status, 0) << r.name;
        std::string message = *r.message ? path + ": " + r.message + "\n" : "";
        EXPECT_EQ(result.err, message) << r.name;
        EXPECT_EQ(result.out.rfind("  0x00001013 ", 0), 0u) << r.name;
        EXPECT_NE(result.out.find(r.output), std::string::npos) << r.name << ": " << result.out;
    }
}

// The file of -o is opened only when something is written to it, after the
// inputs are read, and never when it is the dump or the program itself
// (whatever the spelling of its name: the same device and file number).
TEST(nametrace, output_file_never_destroys_an_input) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    const std::string dump = files.dir.file("dump.txt");
    const std::string notes = files.dir.file("notes.txt");
    const std::string link = files.dir.file("link.txt");
    const std::string& p = files.program;
    const std::vector<std::uint8_t> program_bytes = read_file_bytes(p);
    write_file_bytes(files.dir.file("screen"), make_screen(2, 40, {"  0x00001000"}));
    const std::vector<std::uint8_t> screen_bytes = read_file_bytes(files.dir.file("screen"));
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out;
    };
    const std::string same = "Error: output file ";
    const row rows[] = {
        {"-o names the dump", {"-i", dump, "-o", dump, p}, 1, same + dump + " is the same file as " + dump + "\n", ""},
        {"-o names the program", {"-o", p, "-i", dump, p}, 1, same + p + " is the same file as " + p + "\n", ""},
        {"-o names the dump another way",
         {"-i", dump, "-o", files.dir.path + "/./dump.txt", p},
         1,
         same + files.dir.path + "/./dump.txt is the same file as " + dump + "\n",
         ""},
        {"-o names a hard link to the dump", {"-i", dump, "-o", link, p}, 1,
         same + link + " is the same file as " + dump + "\n", ""},
        {"-o names the program in screen mode", {"-o", p, p}, 1, same + p + " is the same file as " + p + "\n", ""},
        {"-o with -l is not used", {"-o", notes, "-l", "_h*", p}, 0, "",
         "0x00001000 t _helper, line 10 of hello.c\n"},
        {"-o with -e is not used", {"-o", notes, "-e", "_main", p}, 0, "", "0x00001010\n"},
    };
    for (const row& r : rows) {
        write_file_text(dump, "  0x00001000\n");
        write_file_text(notes, "keep me\n");
        ::unlink(link.c_str());
        ASSERT_EQ(::link(dump.c_str(), link.c_str()), 0);
        run_options screen;
        screen.env = {{"HOSTDOS_SCREEN", files.dir.file("screen")}};
        run_result result = nametrace(r.args, screen);
        EXPECT_EQ(result.status, r.status) << r.name;
        EXPECT_EQ(result.err, r.err) << r.name;
        EXPECT_EQ(result.out, r.out) << r.name;
        EXPECT_EQ(read_file_text(dump), "  0x00001000\n") << r.name;
        EXPECT_EQ(read_file_text(notes), "keep me\n") << r.name;
        EXPECT_EQ(read_file_bytes(p), program_bytes) << r.name;
        EXPECT_EQ(read_file_bytes(files.dir.file("screen")), screen_bytes) << r.name;
    }
}

// Every file goes through the host layer: DOS paths with a drive letter and
// backslashes resolve below HOSTDOS_ROOT, as in the other tools.
TEST(nametrace, dos_paths) {
    program_files files;
    build(files, PROGRAM_SOURCE);
    ASSERT_EQ(::mkdir(files.dir.file("GAME").c_str(), 0755), 0);
    write_file_bytes(files.dir.file("GAME/PROG.EXE"), read_file_bytes(files.program));
    write_file_text(files.dir.file("DUMP.TXT"), "  0x00001013\n");
    run_options root;
    root.env = {{"HOSTDOS_ROOT", files.dir.path}};
    run_result result = nametrace({"-i", "C:\\DUMP.TXT", "-o", "C:\\GAME\\OUT.TXT", "C:\\GAME\\PROG.EXE"}, root);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file_text(files.dir.file("GAME/OUT.TXT")), "  0x00001013 _main+3, line 21 of hello.c\n");
    result = nametrace({"-e", "hello.c#21", "\\GAME\\PROG.EXE"}, root);
    EXPECT_EQ(result.out, "0x00001013\n");
    result = nametrace({"-i", "C:\\DUMP.TXT", "C:\\GAME\\NOSUCH.EXE"}, root);
    EXPECT_EQ(result.err, "C:\\GAME\\NOSUCH.EXE: File not found\n");
    EXPECT_EQ(result.out, "  0x00001013 0x1013\n");
    result = nametrace({"-i", "D:\\DUMP.TXT", "C:\\GAME\\PROG.EXE"}, root);
    EXPECT_EQ(result.err.rfind("Error: unable to open file D:\\DUMP.TXT\n", 0), 0u) << result.err;
}
