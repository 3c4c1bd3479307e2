// nametrace on programs built by today's cross compiler: C and C++ sources
// compiled with i686-w64-mingw32-gcc/g++ (DWARF at -O0 and -O2, and stabs),
// linked into PE executables, and rewritten into the kit's executable layout
// by pe_image.py. i686-w64-mingw32-addr2line on the PE executable is the
// oracle for functions and lines, at addresses of every kind.
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace {

// A C program: a static helper, a loop that calls it, a function that
// would fault, and main. noinline and noclone keep every function a symbol
// of its own at -O2.
const char* const C_SOURCE = R"(#include <stdio.h>

struct point { int x, y; };

static int __attribute__((noinline, noclone)) scale(int v, int k)
{
    if (v > 100)
        return v / k;
    return v * k;
}

int __attribute__((noinline, noclone)) sum_points(const struct point *p, int n)
{
    int total = 0;
    for (int i = 0; i < n; i++) {
        total += scale(p[i].x, 3);
        total -= scale(p[i].y, 2);
    }
    return total;
}

void __attribute__((noinline, noclone)) crash_here(int *where)
{
    *where = sum_points(0, 0);
}

int main(int argc, char **argv)
{
    struct point pts[3] = {{1, 2}, {300, 4}, {5, 600}};
    int result = sum_points(pts, 3);
    if (argc > 5)
        crash_here((int *)argv[1]);
    printf("%d\n", result);
    return result == 42;
}
)";

// A C++ program: a class in a namespace with a constructor and two
// overloads, and a function template used with two types.
const char* const CPP_SOURCE = R"(#include <cstdio>

namespace geo {
struct Rect {
    int w, h;
    Rect(int a, int b);
    int area() const;
    int area(int scale) const;
};

Rect::Rect(int a, int b) : w(a), h(b) {}

int Rect::area() const
{
    return w * h;
}

int Rect::area(int scale) const
{
    return area() * scale;
}
}

template <typename T> __attribute__((noinline)) T twice(T x)
{
    return x + x;
}

int main(int argc, char **)
{
    geo::Rect r(argc + 2, 4);
    std::printf("%d %d %f\n", r.area(), r.area(argc), twice(1.5));
    return twice(argc) == 7;
}
)";

struct variant {
    const char* name;
    const char* compiler;
    const char* source_name;
    const char* source;
    const char* flags;
    bool stabs;
    // The functions of the source, as the symbol table names them.
    std::vector<std::string> functions;
};

const std::vector<std::string> C_FUNCTIONS = {"_scale", "_sum_points", "_crash_here", "_main"};
const std::vector<std::string> CPP_FUNCTIONS = {"__ZN3geo4RectC1Eii", "__ZNK3geo4Rect4areaEv",
                                                "__ZNK3geo4Rect4areaEi", "__Z5twiceIdET_S0_",
                                                "__Z5twiceIiET_S0_", "_main"};

const variant VARIANTS[] = {
    {"c_dwarf_O0", "i686-w64-mingw32-gcc", "prog.c", C_SOURCE, "-g -O0", false, C_FUNCTIONS},
    {"c_dwarf_O2", "i686-w64-mingw32-gcc", "prog.c", C_SOURCE, "-g -O2", false, C_FUNCTIONS},
    {"cpp_dwarf_O0", "i686-w64-mingw32-g++", "geo.cpp", CPP_SOURCE, "-g -O0", false, CPP_FUNCTIONS},
    {"cpp_dwarf_O2", "i686-w64-mingw32-g++", "geo.cpp", CPP_SOURCE, "-g -O2", false, CPP_FUNCTIONS},
    {"c_stabs_O0", "i686-w64-mingw32-gcc", "prog.c", C_SOURCE, "-gstabs -O0", true, C_FUNCTIONS},
    {"c_stabs_O2", "i686-w64-mingw32-gcc", "prog.c", C_SOURCE, "-gstabs -O2", true, C_FUNCTIONS},
    {"cpp_stabs_O0", "i686-w64-mingw32-g++", "geo.cpp", CPP_SOURCE, "-gstabs -O0", true, CPP_FUNCTIONS},
};

// One built program: the PE executable (for the oracle) and its rewrite.
struct built_program {
    std::string pe;
    std::string image;
    std::string error;
};

// One instruction of objdump -d.
struct instruction {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::string text;
};

// Disassembly by function: the instructions under each symbol heading.
std::map<std::string, std::vector<instruction>> disassemble(const std::string& pe, std::string& error) {
    std::map<std::string, std::vector<instruction>> functions;
    run_result r = run_shell("i686-w64-mingw32-objdump -d --insn-width=16 -j .text " + shell_quote(pe));
    if (r.status != 0) {
        error = r.err;
        return functions;
    }
    std::istringstream lines(r.out);
    std::string line;
    std::vector<instruction>* current = nullptr;
    const std::regex heading("^[0-9a-f]+ <([^>]+)>:$");
    const std::regex code("^ *([0-9a-f]+):\\t((?:[0-9a-f]{2} )+) *\\t?(.*)$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, heading)) {
            current = &functions[m[1]];
        } else if (current != nullptr && std::regex_match(line, m, code)) {
            instruction insn;
            insn.address = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
            insn.length = static_cast<std::uint32_t>(m[2].length() / 3);
            insn.text = m[3];
            current->push_back(insn);
        }
    }
    return functions;
}

bool is_padding(const instruction& insn) {
    return insn.text.rfind("nop", 0) == 0 || insn.text.rfind("xchg   %ax,%ax", 0) == 0 ||
           insn.text.rfind("lea    0x0(", 0) == 0 || insn.text.rfind("lea    %cs:0x0(", 0) == 0 ||
           insn.text.rfind("data16", 0) == 0 || insn.text.rfind("int3", 0) == 0 ||
           insn.text.rfind("(bad)", 0) == 0;
}

// An address to try, with the kind of address it is.
struct probe {
    std::string kind;
    std::string function;
    std::uint32_t address = 0;
};

// Addresses of each kind for the functions of a program: the function's
// start, the return address after its first call, an instruction in its
// middle, the last byte of its code, a byte of the padding after it (when the
// compiler aligned the next function), and one address past the end of the
// code.
std::vector<probe> probes_for(const std::map<std::string, std::vector<instruction>>& code,
                              const std::vector<std::string>& functions) {
    std::vector<probe> probes;
    std::uint32_t code_end = 0;
    for (const auto& [name, insns] : code)
        if (!insns.empty()) code_end = std::max(code_end, insns.back().address + insns.back().length);
    for (const std::string& name : functions) {
        auto found = code.find(name);
        if (found == code.end() || found->second.empty()) continue;
        const std::vector<instruction>& insns = found->second;
        std::size_t last = insns.size() - 1;
        while (last > 0 && is_padding(insns[last])) --last;
        probes.push_back({"start", name, insns.front().address});
        for (std::size_t k = 0; k + 1 <= last; ++k) {
            if (insns[k].text.rfind("call", 0) == 0) {
                probes.push_back({"return address", name, insns[k + 1].address});
                break;
            }
        }
        probes.push_back({"middle", name, insns[last / 2].address + insns[last / 2].length / 2});
        probes.push_back({"last byte", name, insns[last].address + insns[last].length - 1});
        if (last + 1 < insns.size()) probes.push_back({"between functions", name, insns[last + 1].address});
    }
    probes.push_back({"past the end", "", code_end + 0x40});
    return probes;
}

// What addr2line -f -i says about one address: the innermost position, and
// the outermost function (the one whose code the address is in).
struct oracle_answer {
    std::string function;  // "??" when none
    std::string file;      // "??" when none
    std::string line;      // "?" or "0" when none
};

std::map<std::uint32_t, oracle_answer> ask_addr2line(const std::string& pe, const std::vector<probe>& probes) {
    std::string input;
    for (const probe& p : probes) {
        char text[16];
        std::snprintf(text, sizeof text, "%#x\n", p.address);
        input += text;
    }
    run_options options;
    options.input = input;
    run_result r = run_shell("i686-w64-mingw32-addr2line -a -f -i -e " + shell_quote(pe), options);
    std::map<std::uint32_t, oracle_answer> answers;
    std::istringstream lines(r.out);
    std::string line;
    std::uint32_t current = 0;
    bool first = true;
    std::vector<std::string> pending;
    auto finish = [&]() {
        if (pending.size() < 2) return;
        oracle_answer answer;
        answer.function = pending[pending.size() - 2];
        std::string position = pending[1];
        position = position.substr(0, position.find(' '));  // " (discriminator N)"
        std::size_t colon = position.rfind(':');
        answer.file = position.substr(0, colon);
        answer.line = position.substr(colon + 1);
        answers[current] = answer;
    };
    while (std::getline(lines, line)) {
        if (line.size() == 10 && line.rfind("0x", 0) == 0) {
            if (!first) finish();
            first = false;
            current = static_cast<std::uint32_t>(std::stoul(line, nullptr, 16));
            pending.clear();
        } else {
            pending.push_back(line);
        }
    }
    if (!first) finish();
    return answers;
}

// One annotated dump line of nametrace.
struct annotation {
    std::string name;
    std::string line;  // "" when none
    std::string file;
};

std::map<std::uint32_t, annotation> run_nametrace_on(const std::string& image, const std::vector<probe>& probes,
                                                     const std::string& directory, std::string& err,
                                                     const std::vector<std::string>& options = {}) {
    std::string dump = "Page fault at eip\n";
    for (const probe& p : probes) {
        char text[32];
        std::snprintf(text, sizeof text, "  0x%08x\n", p.address);
        dump += text;
    }
    write_file_text(directory + "/dump.txt", dump);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-i", directory + "/dump.txt", image});
    run_result r = run_program(tool_path("nametrace"), args);
    err = r.err;
    std::map<std::uint32_t, annotation> out;
    const std::regex row("^  0x([0-9a-f]{8}) (.+?)(\\+[0-9]+)?(, line ([0-9]+) of (.*))?$");
    std::istringstream lines(r.out);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, row)) continue;
        annotation a;
        a.name = m[2];
        a.line = m[5];
        a.file = m[6];
        out[static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16))] = a;
    }
    return out;
}

std::string constructor_as_c1(std::string name) {
    std::size_t at = name.find("C2E");
    if (name.rfind("_ZN", 0) == 0 && at != std::string::npos) name[at + 1] = '1';
    return name;
}

// A symbol's name as addr2line gives a function's: without the target's
// leading underscore and without a stdcall "@N" ending. The complete and
// base object constructors (C1, C2) share their code, and so their address:
// either name is the function's.
std::string as_addr2line_names(const std::string& name) {
    std::string plain = name.size() > 1 && name[0] == '_' ? name.substr(1) : name;
    std::size_t at = plain.rfind('@');
    if (at != std::string::npos && at > 0) plain.erase(at);
    return constructor_as_c1(plain);
}

bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

class GccImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"i686-w64-mingw32-gcc", "i686-w64-mingw32-g++", "i686-w64-mingw32-addr2line",
                                 "i686-w64-mingw32-objdump", "python3"})
            if (!have_command(tool)) missing += std::string(" ") + tool;
        if (!missing.empty()) return;
        dir = new temp_dir;
        for (const variant& v : VARIANTS) {
            std::string sub = dir->file(v.name);
            built_program& b = (*programs)[v.name];
            run_shell("mkdir -p " + shell_quote(sub));
            write_file_text(sub + "/" + v.source_name, v.source);
            b.pe = sub + "/prog.exe";
            b.image = sub + "/PROG.EXE";
            run_options in_dir;
            in_dir.directory = sub;
            run_result r = run_shell(std::string(v.compiler) + " " + v.flags + " -o prog.exe " + v.source_name, in_dir);
            if (r.status != 0) {
                b.error = r.err;
                continue;
            }
            r = run_shell("python3 " + shell_quote(source_path("tests/symbolizer/pe_image.py")) + " prog.exe PROG.EXE",
                          in_dir);
            if (r.status != 0) b.error = r.err;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!missing.empty()) GTEST_SKIP() << "needs" << missing;
    }
    static const built_program& program(const std::string& name) { return (*programs)[name]; }

    static std::string missing;
    static temp_dir* dir;
    static std::map<std::string, built_program>* programs;
};

std::string GccImages::missing;
temp_dir* GccImages::dir = nullptr;
std::map<std::string, built_program>* GccImages::programs = new std::map<std::string, built_program>;

// Every address kind of every function, against addr2line on the PE: the
// same function wherever addr2line names one, and the same line (with a file
// name that ends addr2line's path) wherever it gives a line. Valid images
// load without any message.
TEST_F(GccImages, FunctionsAndLinesAgreeWithAddr2line) {
    for (const variant& v : VARIANTS) {
        SCOPED_TRACE(v.name);
        const built_program& b = program(v.name);
        ASSERT_EQ(b.error, "");
        std::string error;
        auto code = disassemble(b.pe, error);
        ASSERT_EQ(error, "");
        std::vector<probe> probes = probes_for(code, v.functions);
        // Each function gives at least its start, middle and last byte.
        ASSERT_GE(probes.size(), 3 * v.functions.size() + 1);
        auto theirs = ask_addr2line(b.pe, probes);
        std::string err;
        auto ours = run_nametrace_on(b.image, probes, dir->file(v.name), err);
        EXPECT_EQ(err, "");
        std::map<std::string, int> lines_given;
        for (const probe& p : probes) {
            char where[64];
            std::snprintf(where, sizeof where, "%s of %s at %#x", p.kind.c_str(), p.function.c_str(), p.address);
            SCOPED_TRACE(where);
            ASSERT_EQ(ours.count(p.address), 1u);
            ASSERT_EQ(theirs.count(p.address), 1u);
            const annotation& a = ours[p.address];
            const oracle_answer& t = theirs[p.address];
            if (t.function != "??") {
                // gcc's clones keep the name with a suffix (".part.0").
                std::string mine = as_addr2line_names(a.name);
                std::string function = constructor_as_c1(t.function);
                EXPECT_TRUE(mine == function || mine.rfind(function + ".", 0) == 0)
                    << "ours " << a.name << ", addr2line " << t.function;
            }
            if (t.line != "?" && t.line != "0") {
                EXPECT_EQ(a.line, t.line) << "addr2line " << t.file << ":" << t.line;
                EXPECT_TRUE(!a.file.empty() && (t.file == a.file || ends_with(t.file, "/" + a.file)))
                    << "ours " << a.file << ", addr2line " << t.file;
                ++lines_given[p.kind];
            } else if (p.kind == "past the end") {
                EXPECT_EQ(a.line, "");
            }
        }
        // The oracle gives a line at the start and in the middle of every
        // function, so that the rows above compare lines; with stabs it
        // has none for the last function of one program (it takes a
        // function's lines to end at the next function's start).
        int functions = static_cast<int>(v.functions.size());
        EXPECT_GE(lines_given["start"], v.stabs ? functions - 1 : functions);
        EXPECT_GE(lines_given["middle"], v.stabs ? functions - 1 : functions);
    }
}

// file#line finds the line's lowest address: at -O0 a function's opening
// line starts at the function's address.
TEST_F(GccImages, FileAndLineInExpressions) {
    for (const char* name : {"c_dwarf_O0", "cpp_dwarf_O0", "c_stabs_O0", "cpp_stabs_O0"}) {
        SCOPED_TRACE(name);
        const built_program& b = program(name);
        ASSERT_EQ(b.error, "");
        const variant* v = nullptr;
        for (const variant& candidate : VARIANTS)
            if (std::string(candidate.name) == name) v = &candidate;
        run_result nm = run_shell("i686-w64-mingw32-nm " + shell_quote(b.pe) + " | grep ' T _main$'");
        ASSERT_EQ(nm.status, 0);
        std::uint32_t main_address = static_cast<std::uint32_t>(std::stoul(nm.out.substr(0, 8), nullptr, 16));
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", main_address);
        run_result oracle = run_shell("i686-w64-mingw32-addr2line -e " + shell_quote(b.pe) + " " + hex);
        std::string line = oracle.out.substr(oracle.out.rfind(':') + 1);
        line = line.substr(0, line.find_first_of(" \n"));
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%08x\n", main_address);
        run_result r = run_program(tool_path("nametrace"),
                                   {"-e", std::string(v->source_name) + "#" + line, b.image});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, 0);
        // A line without code, and a file the program does not have.
        r = run_program(tool_path("nametrace"), {"-e", std::string(v->source_name) + "#2", b.image});
        EXPECT_EQ(r.out, std::string("undefined line number ") + v->source_name + "#2\n0x00000000\n");
        EXPECT_EQ(r.status, 1);
        r = run_program(tool_path("nametrace"), {"-e", "nosuch.c#1", b.image});
        EXPECT_EQ(r.out, "Undefined file name nosuch.c\n0x00000000\n");
    }
}

// -C: C++ names readable in the annotations and the listing (addr2line's
// mangled names, demangled by c++filt after the underscore is removed, are
// the oracle), and readable qualified names in expressions.
TEST_F(GccImages, ReadableCppNames) {
    const built_program& b = program("cpp_dwarf_O0");
    ASSERT_EQ(b.error, "");
    run_result nm = run_shell("i686-w64-mingw32-nm " + shell_quote(b.pe));
    ASSERT_EQ(nm.status, 0);
    std::map<std::string, std::uint32_t> values;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > 11 && line[0] != ' ') values[line.substr(11)] = std::stoul(line.substr(0, 8), nullptr, 16);
    auto hex8 = [](std::uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", v);
        return std::string(text);
    };
    std::uint32_t area_int = values["__ZNK3geo4Rect4areaEi"];
    std::uint32_t area = values["__ZNK3geo4Rect4areaEv"];
    ASSERT_NE(area_int, 0u);

    // Every C++ name of the listing as the target's c++filt reads it (it
    // takes the names with the target's underscore).
    run_result raw = run_program(tool_path("nametrace"), {"-l", "__Z*", b.image});
    std::istringstream raw_rows(raw.out);
    std::string names;
    std::vector<std::string> prefixes;
    std::vector<std::string> suffixes;
    while (std::getline(raw_rows, line)) {
        std::size_t name_at = 13;  // "0x%08lx K "
        std::size_t comma = line.find(", line ");
        names += line.substr(name_at, comma - name_at) + "\n";
        prefixes.push_back(line.substr(0, name_at));
        suffixes.push_back(comma == std::string::npos ? "" : line.substr(comma));
    }
    ASSERT_GE(prefixes.size(), 5u);
    run_options names_in;
    names_in.input = names;
    run_result filt = run_shell("i686-w64-mingw32-c++filt", names_in);
    std::istringstream readable_names(filt.out);
    std::string expected_listing;
    for (std::size_t k = 0; k < prefixes.size() && std::getline(readable_names, line); ++k)
        expected_listing += prefixes[k] + line + suffixes[k] + "\n";
    EXPECT_EQ(run_program(tool_path("nametrace"), {"-C", "-l", "__Z*", b.image}).out, expected_listing);

    // The annotation, with and without -C.
    std::string dump = "  " + hex8(area_int + 4) + "\n";
    write_file_text(dir->file("cpp.txt"), dump);
    run_result plain = run_program(tool_path("nametrace"), {"-i", dir->file("cpp.txt"), b.image});
    run_result readable = run_program(tool_path("nametrace"), {"-C", "-i", dir->file("cpp.txt"), b.image});
    std::string position = plain.out.substr(plain.out.find(", line"));
    EXPECT_EQ(plain.out, "  " + hex8(area_int + 4) + " __ZNK3geo4Rect4areaEi+4" + position);
    EXPECT_EQ(readable.out, "  " + hex8(area_int + 4) + " geo::Rect::area(int) const+4" + position);
    EXPECT_EQ(readable.err, "");

    // The listing: a pattern over readable names; C names stay as they are.
    run_result list = run_program(tool_path("nametrace"), {"-C", "-l", "geo::Rect::area*", b.image});
    EXPECT_EQ(list.status, 0);
    std::istringstream listed(list.out);
    std::vector<std::string> rows;
    while (std::getline(listed, line)) rows.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(rows, (std::vector<std::string>{hex8(area_int) + " T geo::Rect::area(int) const",
                                              hex8(area) + " T geo::Rect::area() const"}));
    list = run_program(tool_path("nametrace"), {"-C", "-l", "_main", b.image});
    EXPECT_EQ(list.out.substr(0, list.out.find(',')), hex8(values["_main"]) + " T _main");

    // Expressions: a whole readable name picks its overload; a qualified
    // name alone takes the overload with the lowest address (with a note);
    // without template arguments the lowest of the instances.
    struct expression_case {
        std::string expression;
        std::uint32_t value;
        bool note;
    };
    const std::uint32_t lowest_area = std::min(area, area_int);
    const std::uint32_t lowest_twice = std::min(values["__Z5twiceIdET_S0_"], values["__Z5twiceIiET_S0_"]);
    const expression_case cases[] = {
        {"geo::Rect::area(int) const", area_int, false},
        {"geo::Rect::area()const", area, false},
        {"geo::Rect::area", lowest_area, true},
        {"geo::Rect::area(int) const+4", area_int + 4, false},
        {"twice<int>", values["__Z5twiceIiET_S0_"], false},
        {"twice", lowest_twice, true},
        {"__ZNK3geo4Rect4areaEv", area, false},  // the stored name still works
        {"main", values["_main"], false},
    };
    for (const expression_case& c : cases) {
        run_result r = run_program(tool_path("nametrace"), {"-C", "-e", c.expression, b.image});
        EXPECT_EQ(r.out, hex8(c.value) + "\n") << c.expression;
        EXPECT_EQ(r.status, 0) << c.expression;
        EXPECT_EQ(!r.err.empty(), c.note) << c.expression << ": " << r.err;
    }
    // Without -C a readable name is no symbol.
    run_result r = run_program(tool_path("nametrace"), {"-e", "geo::Rect::area", b.image});
    EXPECT_EQ(r.out, "Undefined symbol geo::Rect::area\n0x00000000\n");
    EXPECT_EQ(r.status, 1);
}

// What is no program of the kit, or has nothing to read, is told plainly:
// the PE executable itself is refused; a stripped image loads empty with one
// notice.
TEST_F(GccImages, WindowsProgramsAndStrippedImages) {
    const built_program& b = program("c_dwarf_O0");
    ASSERT_EQ(b.error, "");
    write_file_text(dir->file("one.txt"), "  0x00401000\n");
    run_result r = run_program(tool_path("nametrace"), {"-i", dir->file("one.txt"), b.pe});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, b.pe + ": a Windows PE image, not a COFF or a.out program\n");

    std::string stripped = dir->file("stripped.exe");
    std::string image = dir->file("STRIPPED.EXE");
    ASSERT_EQ(run_shell("i686-w64-mingw32-strip -o " + shell_quote(stripped) + " " + shell_quote(b.pe)).status, 0);
    ASSERT_EQ(run_shell("python3 " + shell_quote(source_path("tests/symbolizer/pe_image.py")) + " " +
                        shell_quote(stripped) + " " + shell_quote(image))
                  .status,
              0);
    r = run_program(tool_path("nametrace"), {"-i", dir->file("one.txt"), image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "  0x00401000 0x401000\n");
    EXPECT_EQ(r.err, image + ": no symbols\n");
}

}  // namespace

namespace {

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t IMAGE = 7168;  // the COFF image behind the stub

// The file offsets of a section's header and data in a rewritten program,
// found by name ("/N" names through the string table).
struct section_place {
    std::size_t header = 0;
    std::size_t data = 0;
    std::size_t size = 0;
};

section_place find_section(const std::vector<std::uint8_t>& b, const std::string& wanted) {
    std::size_t count = b[IMAGE + 2] | b[IMAGE + 3] << 8;
    std::size_t strings = IMAGE + get32(b, IMAGE + 8) + 18 * std::size_t(get32(b, IMAGE + 12));
    for (std::size_t s = 0; s < count; ++s) {
        std::size_t h = IMAGE + 48 + 40 * s;
        std::string name(reinterpret_cast<const char*>(&b[h]), strnlen(reinterpret_cast<const char*>(&b[h]), 8));
        if (name[0] == '/') name = reinterpret_cast<const char*>(&b[strings + std::stoul(name.substr(1))]);
        if (name == wanted) return {h, IMAGE + get32(b, h + 20), get32(b, h + 16)};
    }
    ADD_FAILURE() << "no section " << wanted;
    return {};
}

// The offset in .debug_line of the unit whose file table names file (a
// 32-bit offset into .debug_line_str of that name).
std::size_t unit_naming(const std::vector<std::uint8_t>& b, const section_place& line, const std::string& file) {
    const section_place names = find_section(b, ".debug_line_str");
    for (std::size_t unit = 0; unit < line.size; unit += 4 + get32(b, line.data + unit)) {
        std::size_t end = unit + 4 + get32(b, line.data + unit);
        for (std::size_t k = unit; k + 4 <= end; ++k) {
            std::size_t at = get32(b, line.data + k);
            if (at + file.size() < names.size &&
                std::memcmp(&b[names.data + at], file.c_str(), file.size() + 1) == 0)
                return unit;
        }
    }
    ADD_FAILURE() << "no unit names " << file;
    return 0;
}

}  // namespace

// Damaged line tables: each image has one defect. The reader reports it
// once, keeps what the defect does not touch, and never reads outside the
// image.
TEST_F(GccImages, DamagedLineTables) {
    const built_program& dwarf = program("c_dwarf_O0");
    const built_program& stabs = program("c_stabs_O0");
    ASSERT_EQ(dwarf.error, "");
    ASSERT_EQ(stabs.error, "");
    const std::vector<std::uint8_t> dwarf_good = read_file_bytes(dwarf.image);
    const std::vector<std::uint8_t> stabs_good = read_file_bytes(stabs.image);
    run_result nm = run_shell("i686-w64-mingw32-nm " + shell_quote(dwarf.pe) + " | grep ' T _sum_points$'");
    ASSERT_EQ(nm.status, 0);
    const std::string sum_points = "  0x" + nm.out.substr(0, 8) + "\n";
    nm = run_shell("i686-w64-mingw32-nm " + shell_quote(stabs.pe) + " | grep ' T _sum_points$'");
    const std::string stabs_sum_points = "  0x" + nm.out.substr(0, 8) + "\n";
    const section_place line = find_section(dwarf_good, ".debug_line");
    const std::size_t own_unit = unit_naming(dwarf_good, line, "prog.c");
    const section_place stab = find_section(stabs_good, ".stab");

    struct damage {
        const char* name;
        bool stabs;
        std::function<void(std::vector<std::uint8_t>&)> defect;
        const char* message;  // "" for none
        bool keeps_own_lines;  // prog.c's lines still found
    };
    const damage rows[] = {
        {"good DWARF", false, [](auto&) {}, "", true},
        {"first unit's length past the section", false,
         [&](auto& b) { put32(b, line.data, static_cast<std::uint32_t>(line.size)); },
         "DWARF line table past the end of its section", false},
        {"reserved unit length", false, [&](auto& b) { put32(b, line.data, 0xFFFFFFF5u); },
         "DWARF line table with a reserved length", false},
        {"other unit of an unknown version", false, [&](auto& b) { b[line.data + 4] = 9; },
         "DWARF line table of an unknown version", true},
        {"own unit of version 1", false, [&](auto& b) { b[line.data + own_unit + 4] = 1; },
         "DWARF line table of an unknown version", false},
        {"own unit's header length past the unit", false,
         [&](auto& b) { put32(b, line.data + own_unit + 8, 0x7FFFFFFF); }, "DWARF line table cut short or damaged",
         false},
        {"own unit's line range 0", false, [&](auto& b) { b[line.data + own_unit + 12 + 5] = 0; },
         "DWARF line table header with a line range or opcode base of 0", false},
        {"own unit's end of sequence made a bad address", false,
         [&](auto& b) {
             std::size_t end = line.data + own_unit + 4 + get32(b, line.data + own_unit);
             ASSERT_EQ(b[end - 3], 0);  // extended opcode, length 1, end of sequence
             ASSERT_EQ(b[end - 1], 1);
             b[end - 1] = 2;  // a set-address with no room for the address
         },
         "DWARF line table cut short or damaged", false},
        {".debug_line data past the end of the file", false,
         [&](auto& b) { put32(b, line.header + 20, static_cast<std::uint32_t>(b.size())); },
         "debugging section past the end of the file", false},
        {"good stabs", true, [](auto&) {}, "", true},
        {".stab not made of whole entries", true,
         [&](auto& b) { put32(b, stab.header + 16, static_cast<std::uint32_t>(stab.size - 5)); },
         ".stab section is not made of whole entries", true},
        {"stab names past .stabstr", true,
         [&](auto& b) {
             for (std::size_t e = 12; e < stab.size; e += 12) put32(b, stab.data + e, 0x7FFFFFF0);
         },
         "stab name outside .stabstr", false},
    };
    for (const damage& d : rows) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> bytes = d.stabs ? stabs_good : dwarf_good;
        d.defect(bytes);
        std::string path = dir->file("damaged.exe");
        write_file_bytes(path, bytes);
        write_file_text(dir->file("damaged.txt"), d.stabs ? stabs_sum_points : sum_points);
        run_result r = run_program(tool_path("nametrace"), {"-i", dir->file("damaged.txt"), path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, *d.message ? path + ": " + d.message + "\n" : "");
        EXPECT_EQ(r.out.rfind((d.stabs ? stabs_sum_points : sum_points).substr(0, 12) + " _sum_points", 0), 0u)
            << r.out;
        EXPECT_EQ(r.out.find(", line ") != std::string::npos && r.out.find(" of prog.c") != std::string::npos,
                  d.keeps_own_lines)
            << r.out;
    }
}
