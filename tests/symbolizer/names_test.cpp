// Name lookups: wildcard patterns, address expressions (through nametrace -e
// on an a.out image linked from real stabs objects, and registers in the
// module), the symbol listing (nametrace -l) and its paging keys on a
// terminal.
#include "aout_fixture.h"
#include "names.h"
#include "run_program.h"
#include "symbols.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Formats an address as 0x and eight lowercase hex digits, the form nametrace prints; for example
// 0x1010 gives "0x00001010".
std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The cases show that a star takes the first place where the literal run after it occurs and never
// tries a later one, so "*a" against "aXa" stops at the first 'a' and fails on the rest.
TEST(WildcardMatch, FirstPositionOnly) {
    struct match_case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const match_case cases[] = {
        {"_ma*", "_main", true},
        {"*main", "_main", true},
        {"_m?in", "_main", true},
        {"*", "", true},
        {"*a", "aXa", false},       // the first 'a' is taken, the rest fails
        {"_main?", "_main", false},
        {"", "", true},
        {"", "x", false},
        {"?", "", false},
        {"_main", "_Main", false},  // case matters
        {"_main", "_main", true},
        {"_mai", "_main", false},
        {"*ai*", "_main", true},
        {"*ai?", "_main", true},
        {"*?", "", false},
        {"*?", "x", true},
        {"**", "x", true},
        {"*x", "", false},
        {"*in", "inmain", false},   // "in" found at the start; the text goes on
        {"*ma*n", "_xmaymain", true},
        {"a*b*c", "aXbYc", true},
        {"a*bc", "abXbc", true},    // "bc" is looked for, not its first letter
        {"*ab", "abab", false},     // the first "ab" is taken, the text goes on
    };
    // The streamed pattern and text name the failing case in the message.
    for (const match_case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(Registers, ValuesFromTheRegisterSet) {
    // With no symbols loaded, a % name can only resolve to a register.
    free_symbols();
    // Byte k holds k, so each register reads as its little-endian bytes: %eip takes bytes 0x20 to
    // 0x23 and gives 0x23222120, %ax the low two bytes of %eax (0x2928), %ah the second byte
    // (0x29) and %al the first (0x28).
    for (int k = 0; k < REGISTER_SET_SIZE; ++k) register_set[k] = static_cast<std::uint8_t>(k);
    struct register_case {
        const char* expression;
        std::uint32_t value;
    };
    const register_case cases[] = {
        {"%eip", 0x23222120}, {"%eflags", 0x27262524}, {"%eax", 0x2B2A2928}, {"%ebx", 0x37363534},
        {"%ecx", 0x2F2E2D2C}, {"%edx", 0x33323130},    {"%esp", 0x3B3A3938}, {"%ebp", 0x3F3E3D3C},
        {"%esi", 0x43424140}, {"%edi", 0x47464544},    {"%ax", 0x2928},      {"%bx", 0x3534},
        {"%cx", 0x2D2C},      {"%dx", 0x3130},         {"%ah", 0x29},        {"%bh", 0x35},
        {"%ch", 0x2D},        {"%dh", 0x31},           {"%al", 0x28},        {"%bl", 0x34},
        {"%cl", 0x2C},        {"%dl", 0x30},
        {"%e", 0x23222120},                            // a prefix: the first row that it begins
        {"%", 0x23222120},
        {"%ef", 0x27262524},
        {"-%al", 0x28},                                // no sign on a register
        {"%al+%ah", 0x28 + 0x29},
        {"%al-%ah", 0x28 + 0x29},                      // nor on a later one
        {"%al+2", 0x28 + 2},
    };
    for (const register_case& c : cases) {
        char text[32];
        // name_to_value writes into its argument (it cuts the text in place), so each expression
        // is copied into a writable buffer first.
        std::snprintf(text, sizeof text, "%s", c.expression);
        name_value result = name_to_value(text);
        EXPECT_EQ(result.value, c.value) << c.expression;
        EXPECT_FALSE(result.undefined) << c.expression;
    }
    // Zeroes the registers again, so tests that run later read 0 for any register.
    std::memset(register_set, 0, sizeof register_set);
}

// The third argument allows one leading underscore to be supplied: "main" with 1 finds "_main",
// but "b" with 1 does not find "b", so only the underscored form is tried then.
TEST(FindSymbolIndex, ExactAndWithUnderscore) {
    const std::vector<aout_test_entry> entries = {
        {"_main", 0x05, 0, 0x1280}, {"main2", 0x05, 0, 0x10}, {"__x", 0x05, 0, 0x20},
        {"_", 0x04, 0, 0x30},       {"b", 0x04, 0, 0x40},
    };
    load_symbols_from_bytes(make_aout_image(entries), "find");
    // Finds the expected index by an exact scan of name_order, independent of the lookup under
    // test.
    auto index_of = [](const char* name) {
        for (std::int32_t i = 0; i < symbol_count(); ++i)
            if (std::strcmp(name_order()[i].name, name) == 0) return i;
        return -1;
    };
    EXPECT_EQ(find_symbol_index("_main", 5, 0), index_of("_main"));
    EXPECT_EQ(find_symbol_index("main", 4, 1), index_of("_main"));
    EXPECT_EQ(find_symbol_index("main", 4, 0), -1);
    // The lookup compares only the given length, so "_mainXYZ" with length 5 is "_main".
    EXPECT_EQ(find_symbol_index("_mainXYZ", 5, 0), index_of("_main"));  // length counts, not the 0
    EXPECT_EQ(find_symbol_index("_x", 2, 1), index_of("__x"));
    EXPECT_EQ(find_symbol_index("", 0, 1), index_of("_"));
    EXPECT_EQ(find_symbol_index("b", 1, 0), index_of("b"));
    EXPECT_EQ(find_symbol_index("b", 1, 1), -1);
    EXPECT_EQ(find_symbol_index("_mai", 4, 0), -1);
    free_symbols();
    // After free_symbols no name is found, even one that was just present.
    EXPECT_EQ(find_symbol_index("_main", 5, 0), -1);
}

// Leading blanks are skipped and the text is cut at the first blank after the word; a number ends
// the expression, so "0x10+1" yields 0x10 and the +1 is ignored.
TEST(NameToValue, ExpressionCutToItsFirstWordInPlace) {
    free_symbols();
    char text[] = " \t 0x10+1  more words";
    EXPECT_EQ(name_to_value(text).value, 0x10u);
    EXPECT_STREQ(text, "0x10+1");
}

// Compiled with stabs, these give line entries to hello.c and util.c; helper is static, so it is
// listed as 't' and kept without an underscore.
const std::vector<std::pair<std::string, std::string>> SOURCES = {
    {"hello.c",
     "int counter;\n"
     "static int helper(int x)\n"
     "{\n"
     "    return x + 1;\n"
     "}\n"
     "int main(void)\n"
     "{\n"
     "    counter = helper(3);\n"
     "    return counter;\n"
     "}\n"},
    {"util.c",
     "int total(int n)\n"
     "{\n"
     "    int s = 0;\n"
     "    for (int i = 0; i < n; i++)\n"
     "        s += i;\n"
     "    return s;\n"
     "}\n"},
};

class StabsNames : public ::testing::Test {
protected:
    // The image is compiled and linked once for the whole suite; if tools are missing nothing is
    // built, and SetUp skips each test instead.
    static void SetUpTestSuite() {
        missing = missing_stabs_tools();
        if (!missing.empty()) return;
        dir = new temp_dir;
        image = new linked_image(link_aout_image(compile_stabs_objects(dir->path, SOURCES), dir->path, "prog"));
    }
    static void TearDownTestSuite() {
        // Deleting null is harmless, so this also works when the build was skipped.
        delete image;
        delete dir;
        image = nullptr;
        dir = nullptr;
    }
    void SetUp() override {
        // The skip must come before image is used, since image stays null when tools are missing.
        if (!missing.empty()) GTEST_SKIP() << "needs " << missing;
        ASSERT_EQ(image->error, "");
        // Maps each symbol name to its linked address, so the cases need no fixed addresses.
        for (const expected_symbol& s : expected_symbols(*image)) value[s.name] = s.value;
        files = expected_files(*image);
    }
    // The address of the first line entry for line in file.
    std::uint32_t line_address(const std::string& file, std::uint16_t line) {
        for (const expected_file& f : files)
            if (f.name == file)
                for (const expected_line& l : f.lines)
                    if (l.line == line) return l.address;
        // Records a failure but returns 0, so the test goes on and reports its other mismatches.
        ADD_FAILURE() << "no line " << line << " in " << file;
        return 0;
    }
    // Static so that the one build is shared by every test of the suite; value and files are
    // refilled per test.
    static std::string missing;
    static temp_dir* dir;
    static linked_image* image;
    std::map<std::string, std::uint32_t> value;
    std::vector<expected_file> files;
};
std::string StabsNames::missing;
temp_dir* StabsNames::dir = nullptr;
linked_image* StabsNames::image = nullptr;

TEST_F(StabsNames, Expressions) {
    const std::uint32_t main = value.at("_main");
    const std::uint32_t helper = value.at("helper");
    const std::uint32_t total = value.at("_total");
    const std::uint32_t line8 = line_address("hello.c", 8);
    struct expression_case {
        std::string expression;
        std::string messages;  // written before the value
        std::uint32_t value;
        int status;
    };
    // Every run prints any message and then the value in hex8 form; an undefined name or line
    // gives status 1 and the value summed up to that point, as in "_main+nosuch" giving main.
    const expression_case cases[] = {
        {"main", "", main, 0},                        // the underscore is supplied
        {"_main", "", main, 0},
        {"helper", "", helper, 0},                    // a static name without underscore
        {"_main+16", "", main + 16, 0},
        {"-_main", "", 0u - main, 0},
        {"_main-helper", "", main - helper, 0},
        {"-helper+_total+main", "", total + main - helper, 0},
        {"0x10", "", 16, 0},
        {"0X1f", "", 31, 0},
        {"010", "", 8, 0},
        {"08", "", 0, 0},                             // octal ends at the 8
        {"0x", "", 0, 0},
        {"16+_main", "", 16, 0},                      // a number ends the expression
        {"_main+16+_main", "", main + 16, 0},
        {"-5", "", 0xFFFFFFFBu, 0},
        {"99999999999", "", 0x7FFFFFFF, 0},           // stops at the signed 32-bit limit
        {"0xFFFFFFFF", "", 0x7FFFFFFF, 0},
        {"-99999999999", "", 0x80000001u, 0},
        {"  _main  helper", "", main, 0},             // the first word only
        {"", "", 0, 0},
        {"%eax", "", 0, 0},
        {"%e", "", 0, 0},
        {"%dl+_main", "", main, 0},
        {"%eaxx", "Undefined symbol %eaxx\n", 0, 1},
        {"hello.c#8", "", line8, 0},
        {"-hello.c#8", "", line8, 0},                 // no sign on a source position
        {"_main+hello.c#8", "", main + line8, 0},
        {"hello.c#99", "undefined line number hello.c#99\n", 0, 1},
        {"hello.c#", "undefined line number hello.c#\n", 0, 1},
        {"hello.c#x", "undefined line number hello.c#x\n", 0, 1},
        {"nofile.c#1", "Undefined file name nofile.c\n", 0, 1},
        {"_main+nofile.c#1", "Undefined file name nofile.c\n", main, 1},
        {"_main+nosuch", "Undefined symbol nosuch\n", main, 1},
        {"_main+nosuch+_total", "Undefined symbol nosuch\n", main, 1},  // terms after it are skipped
        {"nosuch-_main", "Undefined symbol nosuch\n", 0, 1},
        {"_helper", "Undefined symbol _helper\n", 0, 1},  // the retry adds an underscore, never removes one
    };
    for (const expression_case& c : cases) {
        SCOPED_TRACE(c.expression);
        // Each case runs the tool as a separate process, so no symbol or register state carries
        // over between cases.
        run_result r = run_program(tool_path("nametrace"), {"-e", c.expression, image->path});
        EXPECT_EQ(r.out, c.messages + hex8(c.value) + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(StabsNames, ListingThroughAPipeHasNoPauses) {
    // Text symbols carry the line of the last entry at or below them; data
    // and bss symbols lie in no file.
    auto listed = [&](const std::string& name, char kind, const std::string& file) {
        // The expected line is the address, the kind letter and the name, plus a line and file
        // part only for a symbol given a file.
        std::uint32_t address = value.at(name);
        std::string text = hex8(address) + " " + kind + " " + name;
        for (const expected_file& f : files) {
            // An empty file means a data or bss symbol, which gets no line part.
            if (file.empty() || f.name != file) continue;
            std::uint16_t number = 0;
            // number ends as the line of the last entry, in the file's order, whose address is at
            // or below the symbol; 0 if there is none.
            for (const expected_line& l : f.lines)
                if (l.address <= address) number = l.line;
            text += ", line " + std::to_string(number) + " of " + file;
        }
        return text + "\n";
    };
    const std::string counter = listed("_counter", 'B', "");
    const std::string main = listed("_main", 'T', "hello.c");
    const std::string total = listed("_total", 'T', "util.c");
    const std::string helper = listed("helper", 't', "hello.c");
    struct list_case {
        std::string pattern;
        std::string out;
    };
    // The expected order is by name in byte order, not by address: '_' sorts below 'h', so the
    // underscored names come before helper.
    const list_case cases[] = {
        {"*", counter + main + total + helper},
        {"_*", counter + main + total},
        {"_?a*", main},
        {"*er", counter + helper},
        {"nothing", ""},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        run_result r = run_program(tool_path("nametrace"), {"-l", c.pattern, image->path});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// On a terminal the listing pauses after each screenful; the keys come from
// standard input. 45 symbols sym00 to sym44, 21 named a00 to a20 and 20 named
// b00 to b19.
TEST(ListingOnATerminal, PagingKeys) {
    std::vector<aout_test_entry> entries;
    std::map<std::string, std::string> line;  // name -> its listing line
    // Names get two digits and addresses 16 apart from base; for example sym03 lies at 0x1030 and
    // lists as "0x00001030 T sym03".
    auto add = [&](const char* prefix, int count, std::uint32_t base) {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%s%02d", prefix, i);
            std::uint32_t address = base + 16 * static_cast<std::uint32_t>(i);
            entries.push_back({name, 0x05, 0, address});
            line[name] = hex8(address) + " T " + name + "\n";
        }
    };
    add("sym", 45, 0x1000);
    add("a", 21, 0x2000);
    add("b", 20, 0x3000);
    temp_dir dir;
    write_file_bytes(dir.file("prog"), make_aout_image(entries));
    // Joins the expected lines for indices from up to to minus one, in that order.
    auto shown = [&](const char* prefix, int from, int to) {  // from .. to - 1
        std::string text;
        for (int i = from; i < to; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%s%02d", prefix, i);
            text += line[name];
        }
        return text;
    };
    // The prompt is wiped by a carriage return, twelve blanks and another carriage return, so the
    // next line overwrites it.
    const std::string pause = "--- More ---\r            \r";
    struct key_case {
        const char* name;
        std::string pattern;
        std::string keys;
        std::string out;
    };
    // The first page holds 20 lines; space then shows 21, enter, any other key or a key without a
    // character one, and q, escape or end of input stop. Tracing "\rx q": 20, one (sym20), one
    // (sym21), 21 (sym22 to sym42), then q. No pause follows the last symbol, and 20 matches never
    // pause.
    const key_case cases[] = {
        {"space shows 21 more, q ends", "sym*", " q", shown("sym", 0, 20) + pause + shown("sym", 20, 41) + pause},
        {"escape ends", "sym*", "\x1b", shown("sym", 0, 20) + pause},
        {"end of input ends", "sym*", "", shown("sym", 0, 20) + pause},
        {"enter and another key show one more", "sym*", "\rx q",
         shown("sym", 0, 20) + pause + shown("sym", 20, 21) + pause + shown("sym", 21, 22) + pause +
             shown("sym", 22, 43) + pause},
        {"a key without a character", "sym*", std::string("\0 ", 2),
         shown("sym", 0, 20) + pause + shown("sym", 20, 21) + pause + shown("sym", 21, 42) + pause},
        {"21 matches pause once", "a*", " ", shown("a", 0, 20) + pause + shown("a", 20, 21)},
        {"20 matches do not pause", "b*", "", shown("b", 0, 20)},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        terminal_options keys_in_pipe;
        keys_in_pipe.directory = dir.path;
        keys_in_pipe.raw = true;
        // The keys are fed through a pipe while the output side is a terminal, so the tool still
        // pages.
        keys_in_pipe.input_from_pipe = true;
        keys_in_pipe.input = c.keys;
        terminal_run r = run_on_terminal(tool_path("nametrace"), {"-l", c.pattern, "prog"}, keys_in_pipe);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
    }
    // Keys typed on the terminal itself are read one at a time, without
    // waiting for a line end and without echo; the terminal turns each line
    // end into CR LF.
    auto on_terminal = [](std::string text) {
        // The search goes on two places past each replacement, skipping the inserted CR LF;
        // restarting at at would find the same newline again forever.
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
            text.replace(at, 1, "\r\n");
        return text;
    };
    terminal_options typing;
    typing.directory = dir.path;
    // Each key is typed only once the prompt has appeared on the screen.
    typing.steps = {type_after("--- More ---", " "), type_after("--- More ---", "q")};
    terminal_run typed = run_on_terminal(tool_path("nametrace"), {"-l", "sym*", "prog"}, typing);
    EXPECT_EQ(typed.error, "");
    EXPECT_EQ(typed.out, on_terminal(shown("sym", 0, 20) + pause + shown("sym", 20, 41) + pause));
    EXPECT_EQ(typed.status, 0);

    // Through a pipe the whole list comes without pauses.
    run_options in_dir;
    in_dir.directory = dir.path;
    // With no terminal on the output, all 45 lines come in one piece with no prompt.
    EXPECT_EQ(run_program(tool_path("nametrace"), {"-l", "sym*", "prog"}, in_dir).out, shown("sym", 0, 45));
}

}  // namespace
