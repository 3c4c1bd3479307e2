// The a.out reader: images linked from real stabs objects, checked against
// objdump --stabs and nm, hand-built images for the kept types and the range
// rules, and damaged images.
#include "aout_fixture.h"
#include "run_program.h"
#include "symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// Two source files: hello.c with a static function, static and external data
// and bss; util.c with a loop (several line entries for one line).
const std::vector<std::pair<std::string, std::string>> SOURCES = {
    {"hello.c",
     "int counter;\n"
     "static int hidden;\n"
     "int data_init = 5;\n"
     "static int helper(int x)\n"
     "{\n"
     "    return x + 1;\n"
     "}\n"
     "int main(void)\n"
     "{\n"
     "    int a = helper(3);\n"
     "    counter = a;\n"
     "    return a + hidden;\n"
     "}\n"},
    {"util.c",
     "static int table[4] = {1, 2, 3, 4};\n"
     "int total(int n)\n"
     "{\n"
     "    int s = 0;\n"
     "    for (int i = 0; i < n; i++)\n"
     "        s += table[i & 3];\n"
     "    return s;\n"
     "}\n"},
};

// Produces "0x" plus eight lowercase hex digits, for example 0x1026 gives "0x00001026". This
// matches the address form of nametrace's output.
std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The objects are compiled once for all tests of the suite; each test links
// its own images from them.
class StabsImage : public ::testing::Test {
protected:
    // Runs once before the suite. When a tool is missing it leaves compiled null, and every SetUp
    // skips before dereferencing it. The objects directory stays for the whole suite because each
    // link reads the .o files from it.
    static void SetUpTestSuite() {
        missing = missing_stabs_tools();
        if (!missing.empty()) return;
        objects_dir = new temp_dir;
        compiled = new linked_image(compile_stabs_objects(objects_dir->path, SOURCES));
    }
    // delete on a null pointer does nothing, so this also works when setup stopped at a missing
    // tool.
    static void TearDownTestSuite() {
        delete compiled;
        delete objects_dir;
        compiled = nullptr;
        objects_dir = nullptr;
    }
    // GTEST_SKIP ends SetUp and skips the test body, so compiled is only read when it was built. A
    // compile error fails each test here, and the failed assertion also skips the body.
    void SetUp() override {
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
        ASSERT_EQ(compiled->error, "");
    }
    // Links into this test's own directory, apart from the shared objects. A link error is
    // reported as a non-fatal failure, but the image is still returned.
    linked_image build(const std::string& name, const std::vector<std::string>& options = {}) {
        linked_image image = link_aout_image(*compiled, dir.path, name, options);
        EXPECT_EQ(image.error, "");
        return image;
    }
    static std::string missing;
    static temp_dir* objects_dir;
    static linked_image* compiled;
    temp_dir dir;
};
std::string StabsImage::missing;
temp_dir* StabsImage::objects_dir = nullptr;
linked_image* StabsImage::compiled = nullptr;

// The nearest expected symbol at or below value, as the dump shows it.
std::string name_and_offset(const std::vector<expected_symbol>& symbols, std::uint32_t value) {
    // Keeps the symbol with the greatest value not above value. On equal values the first one
    // found stays, since only a strictly greater value replaces it. For example, main at 0x1020
    // and value 0x1026 give "main+6", with the offset in decimal. If nothing lies at or below
    // value, the result is "?".
    const expected_symbol* best = nullptr;
    for (const expected_symbol& s : symbols)
        if (s.value <= value && (best == nullptr || s.value > best->value)) best = &s;
    if (best == nullptr) return "?";
    return best->value == value ? best->name : best->name + "+" + std::to_string(value - best->value);
}

TEST_F(StabsImage, FilesLinesAndSymbolsMatchTheOracles) {
    // With a directory entry before each file, as older compilers wrote.
    linked_image image = build("prog", {"--dir-so", "/usr/src/"});
    ASSERT_EQ(image.objects.size(), 2u);
    // Fills the reader's global tables read below, such as source_files and name_order().
    // free_symbols at the end of the test releases them.
    load_symbols(image.path.c_str());

    std::vector<expected_file> files = expected_files(image);
    // hello.c, the empty entry that ends it, util.c, the empty entry that ends it.
    ASSERT_EQ(files.size(), 4u);
    ASSERT_EQ(source_file_count(), 4);
    // Ranges: each file ends one byte before the next entry that closes it:
    // the following source-file entry, or the dropped text symbol "util.o" at
    // the start of util.o's text. The last file is never closed.
    const std::uint32_t last_addresses[] = {files[1].first_address - 1, image.objects[1].text - 1,
                                            files[3].first_address - 1, 0};
    // Compares name, range and every line entry in order. lines must be null exactly when a file
    // has no line entries.
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f) + " " + files[f].name);
        const source_file& got = source_files[f];
        EXPECT_STREQ(got.name, files[f].name.c_str());
        EXPECT_EQ(got.first_address, files[f].first_address);
        EXPECT_EQ(got.last_address, last_addresses[f]);
        ASSERT_EQ(got.line_count, static_cast<std::int32_t>(files[f].lines.size()));
        EXPECT_EQ(got.lines == nullptr, files[f].lines.empty());
        for (std::size_t k = 0; k < files[f].lines.size(); ++k) {
            EXPECT_EQ(std::uint32_t{got.lines[k].address}, files[f].lines[k].address) << "entry " << k;
            EXPECT_EQ(std::uint16_t{got.lines[k].line}, files[f].lines[k].line) << "entry " << k;
        }
    }
    EXPECT_EQ(files[0].name, "hello.c");
    EXPECT_EQ(files[2].name, "util.c");
    // The loop in total() yields several entries, so util.c must have at least eight.
    EXPECT_GE(files[2].lines.size(), 8u);

    // Every defined symbol of nm with its kind letter (global names with the
    // a.out underscore); the object names and compiler marks are dropped.
    std::vector<expected_symbol> symbols = expected_symbols(image);
    // Sorted by std::string byte order and compared entry by entry with name_order(), so the
    // reader is expected to list names in that same order.
    std::sort(symbols.begin(), symbols.end(),
              [](const expected_symbol& a, const expected_symbol& b) { return a.name < b.name; });
    ASSERT_EQ(symbol_count(), static_cast<std::int32_t>(symbols.size()));
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        EXPECT_STREQ(name_order()[i].name, symbols[i].name.c_str());
        EXPECT_EQ(name_order()[i].value, symbols[i].value) << symbols[i].name;
        EXPECT_EQ(name_order()[i].kind, symbols[i].kind) << symbols[i].name;
    }
    free_symbols();
}

// Without link options the end entries stay. Every line address of every file goes into a dump,
// and nametrace must annotate each one with the nearest symbol, its offset, and the line and file.
TEST_F(StabsImage, DumpOfEveryLineAddressIsAnnotated) {
    linked_image image = build("prog");
    std::vector<expected_file> files = expected_files(image);
    std::vector<expected_symbol> symbols = expected_symbols(image);
    std::string dump;
    std::string expected;
    for (const expected_file& file : files) {
        for (const expected_line& line : file.lines) {
            dump += "  " + hex8(line.address) + " from the crash\n";
            // The last entry at or below the address decides (a loop has
            // several entries for one line).
            std::uint16_t number = 0;
            for (const expected_line& other : file.lines)
                if (other.address <= line.address) number = other.line;
            expected += "  " + hex8(line.address) + " " + name_and_offset(symbols, line.address) +
                        ", line " + std::to_string(number) + " of " + file.name + "\n";
        }
    }
    write_file_text(dir.file("dump.txt"), dump);
    // -i names the dump to annotate, and the image path comes last.
    run_result r = run_program(tool_path("nametrace"), {"-i", dir.file("dump.txt"), image.path});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST_F(StabsImage, FileWithoutClosingEntryMatchesNoAddress) {
    // Without the empty entries that end each file: hello.c is closed by the
    // dropped symbol "util.o", util.c by nothing.
    linked_image image = build("prog", {"--drop-end-so"});
    std::vector<expected_file> files = expected_files(image);
    ASSERT_EQ(files.size(), 2u);
    load_symbols(image.path.c_str());
    ASSERT_EQ(source_file_count(), 2);
    EXPECT_EQ(source_files[0].last_address, image.objects[1].text - 1);
    // A last address of 0 marks a file that nothing closed.
    EXPECT_EQ(source_files[1].last_address, 0u);
    EXPECT_EQ(source_files[1].line_count, static_cast<std::int32_t>(files[1].lines.size()));
    free_symbols();

    // hello.c's last line lies inside its closed range. util.c's first line lies in the unclosed
    // file, so nametrace prints only the symbol for it, with no line part.
    std::uint32_t in_hello = files[0].lines.back().address;
    std::uint32_t in_util = files[1].lines.front().address;
    write_file_text(dir.file("dump.txt"), "  " + hex8(in_hello) + "\n  " + hex8(in_util) + "\n");
    run_result r = run_program(tool_path("nametrace"), {"-i", dir.file("dump.txt"), image.path});
    std::vector<expected_symbol> symbols = expected_symbols(image);
    EXPECT_EQ(r.out, "  " + hex8(in_hello) + " " + name_and_offset(symbols, in_hello) + ", line " +
                         std::to_string(files[0].lines.back().line) + " of hello.c\n  " + hex8(in_util) +
                         " " + name_and_offset(symbols, in_util) + "\n");
}

// The listing of the plain image, made with -l "*", is the reference. Each variant built with the
// stub option, another magic value, or both must give exactly the same listing with nothing on
// standard error.
TEST_F(StabsImage, BehindStubsAndWithEitherMagic) {
    linked_image bare = build("bare");
    run_result expected = run_program(tool_path("nametrace"), {"-l", "*", bare.path});
    ASSERT_EQ(expected.status, 0);
    ASSERT_NE(expected.out.find(" T _main, line "), std::string::npos);
    struct variant {
        const char* name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"stub", {"--stub"}},
        {"magic0107", {"--magic", "0x0107"}},
        {"stub0107", {"--stub", "--magic", "0x0107"}},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        linked_image image = build(v.name, v.options);
        run_result r = run_program(tool_path("nametrace"), {"-l", "*", image.path});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected.out);
    }
    // Two stubs, one behind the other.
    std::vector<std::uint8_t> bytes = read_file_bytes(dir.file("stub"));
    // The inserted range is the image's own first 7168 bytes, so the reader must find the header
    // behind a repeated prefix.
    bytes.insert(bytes.begin(), bytes.begin(), bytes.begin() + 7168);
    write_file_bytes(dir.file("stub2"), bytes);
    EXPECT_EQ(run_program(tool_path("nametrace"), {"-l", "*", dir.file("stub2")}).out, expected.out);
}

struct kind_case {
    const char* name;
    std::uint8_t type;
    char kind;  // 0: not kept
};

// One hand-built image holds every case with values ascending from 0x100 in table order. The
// reader's by-value list must then hold exactly the cases with a kind letter, in the same order.
// The cases fix which text-type names are dropped: names ending in ".o" and the compiler marks are
// dropped, while one-character names and near misses such as "x.od" or "__gnu" stay. Data and bss
// names are never dropped.
TEST(AoutKinds, KeptTypesDroppedNames) {
    const kind_case cases[] = {
        {"plain", 0x04, 't'},               // no underscore needed
        {"_text", 0x05, 'T'},
        {"data", 0x06, 'd'},
        {"_data", 0x07, 'D'},
        {"bss", 0x08, 'b'},
        {"_bss", 0x09, 'B'},
        {"indirect", 0x0A, 'i'},
        {"_indirect", 0x0B, 'I'},
        {"set14", 0x14, 'v'},
        {"set15", 0x15, 'V'},
        {"set16", 0x16, 'v'},
        {"set18", 0x18, 'v'},
        {"set1a", 0x1A, 'v'},
        {"set1c", 0x1C, 'v'},
        {"set1d", 0x1D, 'V'},
        {"undefined", 0x01, 0},
        {"absolute", 0x02, 0},
        {"_absolute", 0x03, 0},
        {"comm", 0x12, 0},
        {"after_sets", 0x1E, 0},
        {"fun:F1", 0x24, 0},                // debugging entries
        {"x.o", 0x04, 0},                   // dropped text names ...
        {"_ext.o", 0x05, 0},
        {"gcc2_compiled.", 0x04, 0},
        {"d.", 0x04, 0},
        {"___gnu_compiled_c", 0x04, 0},
        {"___gnu", 0x04, 0},
        {"o", 0x04, 't'},                   // ... but one character has no ending
        {".", 0x04, 't'},
        {"__gnu", 0x04, 't'},
        {"x.od", 0x04, 't'},
        {"obj.o", 0x06, 'd'},               // only text names are dropped
        {"gcc2_compiled.", 0x08, 'b'},
    };
    std::vector<aout_test_entry> entries;
    // Ascending values make value order the same as table order, so got can be compared with
    // wanted directly.
    std::uint32_t value = 0x100;
    for (const kind_case& c : cases) entries.push_back({c.name, c.type, 0, value++});
    std::vector<std::uint8_t> bytes = make_aout_image(entries);
    load_symbols_from_bytes(bytes, "kinds");
    std::vector<std::string> got;
    for (std::int32_t i = 0; i < symbol_count(); ++i)
        got.push_back(std::string(1, symbols_by_value[i].kind) + " " + symbols_by_value[i].name);
    std::vector<std::string> wanted;
    for (const kind_case& c : cases)
        if (c.kind != 0) wanted.push_back(std::string(1, c.kind) + " " + c.name);
    EXPECT_EQ(got, wanted);  // values ascend in table order
    // None of these types starts a source file, so the image has no files.
    EXPECT_EQ(source_file_count(), 0);
    free_symbols();
}

// Line-entry values here are absolute addresses; unlike the stabs objects, no function start is
// added. A directory entry starts no file. A file is closed one byte below the next source-file
// entry or dropped text name, and after that it stays closed.
TEST(AoutRanges, SourceFileAndLineEntries) {
    const std::vector<aout_test_entry> entries = {
        {"", 0x44, 7, 0x0F0},          // a line before any file: ignored
        {"/usr/src/", 0x64, 0, 0x100}, // a directory starts no file
        {"a.c", 0x64, 0, 0x100},
        {"", 0x44, 1, 0x100},
        {"_f", 0x05, 0, 0x100},
        {"", 0x44, 2, 0x104},
        {"", 0x44, 3, 0x108},
        {"b.o", 0x04, 0, 0x120},       // closes a.c
        {"gcc2_compiled.", 0x04, 0, 0x120},  // a.c is closed already
        {"b.c", 0x64, 0, 0x130},
        {"", 0x44, 10, 0x130},
        {"/usr/src/", 0x64, 0, 0x140}, // no effect on b.c
        {"c.c", 0x64, 0, 0x150},       // closes b.c; c.c stays open
        {"", 0x44, 20, 0x150},
    };
    // "ranges" is the label passed with the bytes.
    load_symbols_from_bytes(make_aout_image(entries), "ranges");
    ASSERT_EQ(source_file_count(), 3);
    struct file_case {
        const char* name;
        std::uint32_t first, last;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> lines;
    };
    // a.c ends at 0x11F, one below "b.o" at 0x120. b.c ends at 0x14F, one below c.c, because the
    // directory at 0x140 did not close it.
    const file_case files[] = {
        {"a.c", 0x100, 0x11F, {{0x100, 1}, {0x104, 2}, {0x108, 3}}},
        {"b.c", 0x130, 0x14F, {{0x130, 10}}},
        {"c.c", 0x150, 0, {{0x150, 20}}},
    };
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(files[f].name);
        EXPECT_STREQ(source_files[f].name, files[f].name);
        EXPECT_EQ(source_files[f].first_address, files[f].first);
        EXPECT_EQ(source_files[f].last_address, files[f].last);
        ASSERT_EQ(source_files[f].line_count, static_cast<std::int32_t>(files[f].lines.size()));
        for (std::size_t k = 0; k < files[f].lines.size(); ++k) {
            EXPECT_EQ(std::uint32_t{source_files[f].lines[k].address}, files[f].lines[k].first);
            EXPECT_EQ(std::uint16_t{source_files[f].lines[k].line}, files[f].lines[k].second);
        }
    }
    std::int32_t line = 0;
    EXPECT_STREQ(value_to_line(0x106, &line, false), "a.c");
    EXPECT_EQ(line, 2);
    // 0x150 is c.c's own first address, but a file with last address 0 matches nothing.
    EXPECT_EQ(value_to_line(0x150, &line, false), nullptr);  // c.c never closed
    free_symbols();
}

// Damaged images: each is a good image with one defect. The reader loads
// what is consistent and reports the first problem once.
TEST(AoutBadInput, DamagedImagesAreReportedAndNeverOverrun) {
    // "end.o" is a dropped text name, so only _main and _last are listed, both in a.c's range
    // 0x100 to 0x1FF.
    const std::vector<aout_test_entry> entries = {
        {"a.c", 0x64, 0, 0x100},
        {"", 0x44, 1, 0x100},
        {"_main", 0x05, 0, 0x100},
        {"end.o", 0x04, 0, 0x200},  // closes a.c
        {"_last", 0x05, 0, 0x104},
    };
    const aout_test_layout layout;
    const std::vector<std::uint8_t> good = make_aout_image(entries, layout);
    const std::size_t symbols = aout_symbols_offset(layout);
    // With the default layout this is 72 + 12 * 5 = 132, where the string table's length field
    // begins.
    const std::size_t strings = symbols + 12 * entries.size();
    const std::string both = "0x00000104 T _last, line 1 of a.c\n0x00000100 T _main, line 1 of a.c\n";

    auto with = [&](auto change) {
        std::vector<std::uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    // Writes little-endian like put_le32. Among the offsets used, 4 is the text size, 16 the
    // symbol-table size and 28 the data relocation size, following the header order in
    // make_aout_image.
    auto set32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    struct bad_case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string out;
        std::string err;
    };
    // "symbol table one byte past" sets the size to the bytes left plus one. "name offset past the
    // table" changes the third entry, _main, at symbols + 24, so only _last stays. A cut string
    // table still loads both names, while a missing table or a length below 4 loads none.
    const bad_case cases[] = {
        {"good", good, both, ""},
        {"header one byte short", std::vector<std::uint8_t>(good.begin(), good.begin() + 31), "",
         "prog: a.out header cut short\n"},
        {"text size past the file", with([&](auto& b) { set32(b, 4, 0xFFFFFFF0u); }), "",
         "prog: a.out symbol table lies outside the file\n"},
        {"data relocations past the file", with([&](auto& b) { set32(b, 28, 0xFFFFFFFFu); }), "",
         "prog: a.out symbol table lies outside the file\n"},
        {"symbol table one byte past the file",
         with([&](auto& b) { set32(b, 16, static_cast<std::uint32_t>(b.size() - symbols + 1)); }), "",
         "prog: a.out symbol table lies outside the file\n"},
        {"string table longer than the file", with([&](auto& b) { set32(b, strings, 0x7FFFFFFF); }), both,
         "prog: a.out string table cut short or not terminated\n"},
        {"string table without its last 0", with([&](auto& b) {
             // The final 0 is dropped and the length shrunk to match, so the table ends inside a
             // name.
             b.pop_back();
             set32(b, strings, static_cast<std::uint32_t>(b.size() - strings));
         }),
         both, "prog: a.out string table cut short or not terminated\n"},
        {"no string table", std::vector<std::uint8_t>(good.begin(), good.begin() + strings), "",
         "prog: a.out symbol name outside the string table\n"},
        {"string table length below 4", with([&](auto& b) { set32(b, strings, 2); }), "",
         "prog: a.out symbol name outside the string table\n"},
        {"name offset past the table", with([&](auto& b) { set32(b, symbols + 24, 0x10000); }),
         "0x00000104 T _last, line 1 of a.c\n", "prog: a.out symbol name outside the string table\n"},
        {"empty symbol table", with([&](auto& b) { set32(b, 16, 0); }), "", ""},
    };
    // Every case is written under the same name and run from dir, so each message begins "prog: ".
    temp_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_bytes(dir.file("prog"), c.bytes);
        run_options in_dir;
        in_dir.directory = dir.path;
        run_result r = run_program(tool_path("nametrace"), {"-l", "*", "prog"}, in_dir);
        // Every case exits with 0: damage is reported on standard error without failing the run.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
