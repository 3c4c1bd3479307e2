// stub.exe run under DOSBox. Every case gets its own directory C:\Dnn with
// the copies of the test extender it needs, its own PATH and its own command
// line; the cases of one test run from one batch file in one DOSBox start. The test
// extender (pmxt.asm) appends what it receives to C:\PMXT.LOG; the batch file
// adds a "@case" line before each case and an "@status" line from
// "if errorlevel" after it. Cases that check standard error start the stub
// through the test launcher (launch.asm), which sends handle 2 into a file
// and can give the stub a large environment or little memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

#ifndef STUB_TEST_TOOLS_DIR
#define STUB_TEST_TOOLS_DIR "."
#endif

namespace {

constexpr std::size_t INFO_NAME_FILE_OFFSET = 6436 + 20;
constexpr std::size_t INFO_NAME_SIZE = 16;
constexpr int NOT_CHECKED = -1;

// '@' in a path or command stands for the case's directory, C:\Dnn.
struct dos_case {
    std::string name;
    std::vector<std::string> tree;   // below the case directory: a copy of the extender, or "NAME\" a directory
    std::string path_var;            // PATH for the case; "" removes it
    std::string stub = "STUB.EXE";   // which stub in C:\ runs
    std::string image = "stub.exe";  // the built file it is a copy of
    std::string info_name;           // when set, the copy names this program
    std::string args;                // its command tail
    std::string code;                // PMXTCODE, the extender's exit code
    int fill = NOT_CHECKED;          // >= 0: started through the launcher with this environment fill
    int paras = 0;                   // launcher: paragraphs left free for the stub
    std::string before, after;       // batch lines around the run
    // What must happen:
    int status = 0;
    std::string found;               // path of the extender that ran; "" when none may run
    std::vector<std::string> argv;   // argument vector it read (when found)
    std::string err;                 // standard error (launcher cases)
    std::string env_bytes;           // size of its environment strings, when checked
};

// What one case left in the log.
struct case_log {
    int starts = 0;
    std::string tail;
    std::vector<std::string> argv;
    std::string argv_end, name, path, env;
    std::string status = "none";
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Host path of a DOS path below C:\ (names are made in upper case).
std::string host_path(const std::string& root, std::string dos) {
    if (dos.rfind("C:\\", 0) == 0) dos = dos.substr(3);
    return root + "/" + replace_all(dos, "\\", "/");
}

// A copy of stub.exe whose info block names another program.
std::vector<std::uint8_t> stub_naming(const std::string& program) {
    std::vector<std::uint8_t> image = read_file_bytes(tool_path("stub.exe"));
    if (image.size() < INFO_NAME_FILE_OFFSET + INFO_NAME_SIZE) return image;
    for (std::size_t i = 0; i < INFO_NAME_SIZE; ++i)
        image[INFO_NAME_FILE_OFFSET + i] = i < program.size() ? std::uint8_t(program[i]) : 0;
    return image;
}

// Name of the i-th case's directory below C:\.
std::string case_directory(std::size_t i) {
    std::string digits = std::to_string(i);
    return "D" + std::string(digits.size() < 2 ? 2 - digits.size() : 0, '0') + digits;
}

std::map<std::string, case_log> parse_log(const std::string& log) {
    std::map<std::string, case_log> logs;
    case_log* current = nullptr;
    std::istringstream in(log);
    std::string line;
    auto value = [&](const char* key, std::string& out) {
        std::string k = key;
        if (line.rfind(k, 0) != 0) return false;
        out = line.substr(k.size());
        return true;
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string v;
        if (value("@case ", v)) { current = &logs[trim(v)]; continue; }
        if (current == nullptr) continue;
        if (value("@status ", v)) current->status = trim(v);
        else if (value("tail=", v)) { current->tail = v; ++current->starts; }
        else if (value("arg=", v)) current->argv.push_back(v);
        else if (value("argv_end=", v)) current->argv_end = v;
        else if (value("name=", v)) current->name = v;
        else if (value("path=", v)) current->path = v;
        else if (value("env=", v)) current->env = v;
    }
    return logs;
}

std::string status_lines() {
    std::string lines;
    for (int s = 0; s <= 9; ++s)
        lines += "if errorlevel " + std::to_string(s) + " if not errorlevel " + std::to_string(s + 1) +
                 " echo @status " + std::to_string(s) + " >> C:\\PMXT.LOG\r\n";
    lines += "if errorlevel 10 if not errorlevel 254 echo @status other >> C:\\PMXT.LOG\r\n";
    lines += "if errorlevel 254 if not errorlevel 255 echo @status 254 >> C:\\PMXT.LOG\r\n";
    lines += "if errorlevel 255 echo @status 255 >> C:\\PMXT.LOG\r\n";
    return lines;
}

// Runs all cases in one DOSBox start and checks each.
void run_cases(const std::vector<dos_case>& cases) {
    ASSERT_TRUE(have_command("dosbox")) << "dosbox is missing (./setup.sh installs it)";
    temp_dir work;
    std::string root = work.file("C");
    std::string home = work.file("home");
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(home);

    std::vector<std::uint8_t> extender = read_file_bytes(std::string(STUB_TEST_TOOLS_DIR) + "/pmxt.com");
    std::vector<std::uint8_t> launcher = read_file_bytes(std::string(STUB_TEST_TOOLS_DIR) + "/launch.com");
    ASSERT_FALSE(extender.empty());
    ASSERT_FALSE(launcher.empty());
    write_file_bytes(root + "/LAUNCH.COM", launcher);
    // An extender in the root only for the cases that expect to find it there.
    for (const dos_case& c : cases) {
        if (c.found.rfind("C:\\PMXT", 0) == 0) write_file_bytes(root + "/PMXT.COM", extender);
    }

    std::string batch = "@echo off\r\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const dos_case& c = cases[i];
        std::string dir_name = case_directory(i);
        std::string dos_dir = "C:\\" + dir_name;
        std::filesystem::create_directories(root + "/" + dir_name);
        for (const std::string& entry : c.tree) {
            std::string path = host_path(root, dos_dir + "\\" + entry);
            if (entry.back() == '\\') {
                std::filesystem::create_directories(path);
            } else {
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                write_file_bytes(path, extender);
            }
        }
        write_file_bytes(root + "/" + c.stub, c.info_name.empty() ? read_file_bytes(tool_path(c.image))
                                                                  : stub_naming(c.info_name));
        std::string command = "C:\\" + c.stub;
        if (c.fill != NOT_CHECKED)
            command = "C:\\LAUNCH.COM " + dos_dir + "\\ERR.TXT " + std::to_string(c.fill) + " " +
                      std::to_string(c.paras) + " " + command;
        if (!c.args.empty()) command += " " + c.args;
        batch += "cd " + dos_dir + "\r\n";
        batch += "set PATH=" + replace_all(c.path_var, "@", dos_dir) + "\r\n";
        batch += "set PMXTCODE=" + c.code + "\r\n";
        batch += "echo @case " + c.name + " >> C:\\PMXT.LOG\r\n";
        if (!c.before.empty()) batch += c.before + "\r\n";
        batch += replace_all(command, "@", dos_dir) + "\r\n";
        batch += status_lines();
        if (!c.after.empty()) batch += c.after + "\r\n";
        batch += "cd \\\r\n";
    }
    batch += "exit\r\n";
    write_file_text(root + "/RUN.BAT", batch);
    write_file_text(home + "/dosbox.conf",
                    "[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n");

    run_options options;
    options.env = {{"HOME", home}, {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
    run_result run = run_shell("timeout 60 dosbox -conf " + shell_quote(home + "/dosbox.conf") +
                                   " -c " + shell_quote("mount c " + root) + " -c c: -c " +
                                   shell_quote("call RUN.BAT") + " -c exit",
                               options);
    ASSERT_EQ(run.status, 0) << "dosbox failed or timed out\n" << run.out << run.err;

    std::map<std::string, case_log> logs = parse_log(read_file_text(root + "/PMXT.LOG"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const dos_case& c = cases[i];
        SCOPED_TRACE("case " + c.name);
        std::string dir_name = case_directory(i);
        std::string dos_dir = "C:\\" + dir_name;
        auto it = logs.find(c.name);
        ASSERT_NE(it, logs.end()) << "the case did not run";
        const case_log& log = it->second;
        EXPECT_EQ(log.status, std::to_string(c.status));
        if (c.fill != NOT_CHECKED) {
            EXPECT_EQ(read_file_text(root + "/" + dir_name + "/ERR.TXT"), c.err);
        }
        if (c.found.empty()) {
            EXPECT_EQ(log.starts, 0) << "the extender ran from " << log.path;
            continue;
        }
        EXPECT_EQ(log.starts, 1);
        EXPECT_EQ(log.path, replace_all(c.found, "@", dos_dir));
        EXPECT_EQ(log.name, c.info_name.empty() ? "pmxt" : c.info_name);
        // " !proxy", then argc, vector segment and offset, block segment and
        // offset: four lowercase hexadecimal digits each.
        ASSERT_EQ(log.tail.size(), 32u) << log.tail;
        EXPECT_EQ(log.tail.substr(0, 7), " !proxy");
        for (std::size_t n = 0; n < 5; ++n) {
            EXPECT_EQ(log.tail[7 + 5 * n], ' ');
            for (std::size_t d = 0; d < 4; ++d) {
                EXPECT_NE(std::string("0123456789abcdef").find(log.tail[8 + 5 * n + d]), std::string::npos)
                    << log.tail;
            }
        }
        char argc_text[8];
        std::snprintf(argc_text, sizeof argc_text, "%04zx", c.argv.size());
        EXPECT_EQ(log.tail.substr(8, 4), argc_text);
        EXPECT_EQ(log.tail.substr(13, 4), log.tail.substr(23, 4)) << "vector and block segments";
        EXPECT_EQ(log.tail.substr(28, 4), "0194");
        std::vector<std::string> argv;
        for (const std::string& a : c.argv) argv.push_back(replace_all(a, "@", dos_dir));
        EXPECT_EQ(log.argv, argv);
        EXPECT_EQ(log.argv_end, "0");
        if (!c.env_bytes.empty()) {
            EXPECT_EQ(log.env, c.env_bytes);
        }
    }
}

const std::string STUB_PATH = "C:\\STUB.EXE";

// Each test is one DOSBox start.
TEST(stub_dosbox, argument_vector_proxy_tail_and_exit_code) {
    std::vector<dos_case> cases;
    auto add = [&](dos_case c) { cases.push_back(std::move(c)); };

    // The argument vector and the proxy tail.
    add({.name = "no_arguments", .tree = {"PMXT.COM"},
         .found = "@\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "quoted_word", .tree = {"PMXT.COM"}, .args = "a \"b c\" d",
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "a", "b c", "d"}});
    add({.name = "quote_after_letters", .tree = {"PMXT.COM"}, .args = "ab\"cd\"",
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "ab", "cd"}});
    add({.name = "backslash_quote", .tree = {"PMXT.COM"}, .args = "a\\\"b \"x\\\"y z\" c\\d",
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "a\"b", "x\"y z", "c\\d"}});
    add({.name = "empty_quotes_tab_open_quote", .tree = {"PMXT.COM"}, .args = "\"\" x\ty  \"open end",
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "x", "y", "open end"}});
    // A CR inside the tail ('~', turned into CR by the launcher) separates
    // words like a blank, and belongs to a quoted word.
    add({.name = "cr_inside_the_tail", .tree = {"PMXT.COM"}, .args = "~a~~b \"c~d\"~e", .fill = 0,
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "a", "b", "c\rd", "e"}});
    add({.name = "dos_2_empty_argv0", .tree = {"PMXT.COM"}, .args = "q",
         .before = "ver set 2 11", .after = "ver set 5 0",
         .found = "@\\PMXT.COM", .argv = {"", "q"}});
    add({.name = "exit_code_7", .tree = {"PMXT.COM"}, .code = "7",
         .status = 7, .found = "@\\PMXT.COM", .argv = {STUB_PATH}});

    run_cases(cases);
}

TEST(stub_dosbox, program_search) {
    std::vector<dos_case> cases;
    auto add = [&](dos_case c) { cases.push_back(std::move(c)); };
    // Bare name, .COM, .EXE; current directory, then PATH in order.
    add({.name = "bare_name_first", .tree = {"PMXT.EXE", "PMXT.COM", "PMXT", "P1\\PMXT"}, .path_var = "@\\P1",
         .found = "@\\PMXT", .argv = {STUB_PATH}});
    add({.name = "com_before_exe", .tree = {"PMXT.EXE", "PMXT.COM"},
         .found = "@\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "exe_last", .tree = {"PMXT.EXE"},
         .found = "@\\PMXT.EXE", .argv = {STUB_PATH}});
    add({.name = "current_directory_before_path", .tree = {"PMXT.EXE", "P1\\PMXT", "P1\\PMXT.COM"},
         .path_var = "@\\P1", .found = "@\\PMXT.EXE", .argv = {STUB_PATH}});
    add({.name = "path_order", .tree = {"P1\\PMXT.COM", "P2\\PMXT.EXE", "P3\\"}, .path_var = "@\\P3;@\\P2;@\\P1",
         .found = "@\\P2\\PMXT.EXE", .argv = {STUB_PATH}});
    add({.name = "path_element_with_relative_directory", .tree = {"SUB\\PMXT.COM"}, .path_var = "C:SUB",
         .found = "@\\SUB\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "directories_never_started", .tree = {"PMXT\\", "PMXT.COM\\", "P1\\PMXT\\", "P2\\PMXT.EXE"},
         .path_var = "@\\P1;@\\P2", .found = "@\\P2\\PMXT.EXE", .argv = {STUB_PATH}});
    // An element with an empty directory is the root of its drive (C:\PMXT.COM).
    add({.name = "empty_path_element_is_root", .tree = {"P1\\", "P2\\PMXT.COM"}, .path_var = "@\\P1;;@\\P2",
         .found = "C:\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "drive_only_path_element_is_root", .tree = {"P2\\PMXT.COM"}, .path_var = "C:;@\\P2",
         .found = "C:\\PMXT.COM", .argv = {STUB_PATH}});
    // A PATH element of 67 characters is skipped, one of 66 is searched.
    add({.name = "path_element_of_67_skipped",
         .tree = {"DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\EEEEEE\\PMXT.COM", "P1\\PMXT.COM"},
         .path_var = "@\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\EEEEEE;@\\P1",
         .found = "@\\P1\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "path_element_of_66_searched",
         .tree = {"DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\EEEEE\\PMXT.COM", "P1\\PMXT.COM"},
         .path_var = "@\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\EEEEE;@\\P1",
         .found = "@\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\EEEEE\\PMXT.COM",
         .argv = {STUB_PATH}});

    // From the current directory C:\Dnn\L\DDDDDDDD\...\DDDDDDDD (50 characters after
    // "C:\"), the relative element SUBSUBSU\SUBSUBSU gives candidates of 76
    // characters for PMXT and 80 for PMXT.COM: the longer one is skipped.
    const std::string deep = "L\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD\\DDDDDDDD";
    add({.name = "candidate_of_80_skipped", .tree = {deep + "\\SUBSUBSU\\SUBSUBSU\\PMXT.COM", "P1\\PMXT.COM"},
         .path_var = "SUBSUBSU\\SUBSUBSU;@\\P1", .before = "cd " + deep,
         .found = "@\\P1\\PMXT.COM", .argv = {STUB_PATH}});
    add({.name = "candidate_of_76_searched", .tree = {deep + "\\SUBSUBSU\\SUBSUBSU\\PMXT", "P1\\PMXT.COM"},
         .path_var = "SUBSUBSU\\SUBSUBSU;@\\P1", .before = "cd " + deep,
         .found = "@\\" + deep + "\\SUBSUBSU\\SUBSUBSU\\PMXT", .argv = {STUB_PATH}});

    run_cases(cases);
}

TEST(stub_dosbox, failures_environment_memory_and_other_names) {
    std::vector<dos_case> cases;
    auto add = [&](dos_case c) { cases.push_back(std::move(c)); };
    // Failures, seen through the launcher.
    add({.name = "no_extender_anywhere", .tree = {"P1\\", "PMXT.BAT"}, .path_var = "@\\P1", .fill = 0,
         .status = 255, .err = "Cannot exec pmxt\r\n"});
    add({.name = "started_without_messages", .tree = {"PMXT.COM"}, .args = "x", .fill = 0,
         .found = "@\\PMXT.COM", .argv = {STUB_PATH, "x"}});
    add({.name = "environment_of_5000_passed_on", .tree = {"PMXT.COM"}, .fill = 5000,
         .found = "@\\PMXT.COM", .argv = {STUB_PATH}, .env_bytes = "5001"});
    add({.name = "environment_too_large_for_child", .tree = {"PMXT.COM"}, .fill = 9000,
         .status = 255, .err = "Cannot exec pmxt\r\n"});
    add({.name = "environment_too_large_for_heap", .tree = {"PMXT.COM"}, .fill = 12500,
         .status = 3, .err = "Abnormal program termination\r\n"});
    add({.name = "too_little_memory", .tree = {"PMXT.COM"}, .fill = 0, .paras = 800,
         .status = 3, .err = "Abnormal program termination\r\n"});
    // Only if the stub gives back what it does not need can a 64 KiB child start.
    add({.name = "memory_given_back", .tree = {"PMXT.COM"}, .fill = 0, .paras = 5500,
         .found = "@\\PMXT.COM", .argv = {STUB_PATH}});

    // The head that nametrace carries runs the same way.
    add({.name = "nametrace_head", .tree = {"PMXT.EXE"}, .stub = "NTHEAD.EXE", .image = "nametrace-stub.exe",
         .args = "prog.exe", .found = "@\\PMXT.EXE", .argv = {"C:\\NTHEAD.EXE", "prog.exe"}});

    // Other names in the info block.
    add({.name = "wildcard_name", .tree = {"PMXT.COM"}, .stub = "STUBWILD.EXE", .info_name = "pm?t", .fill = 0,
         .status = 255, .err = "Cannot exec pm?t\r\n"});
    add({.name = "name_with_extension", .tree = {"PMXT", "PMXT.COM", "PMXT.EXE"}, .stub = "STUBEXT.EXE",
         .info_name = "pmxt.exe", .found = "@\\PMXT.EXE", .argv = {"C:\\STUBEXT.EXE"}});
    // A name with its own extension also matches a directory; that is the
    // program found, PATH is not searched further, and DOS refuses to load it.
    add({.name = "directory_matched_by_name_with_extension", .tree = {"PMXT.EXE\\", "P1\\PMXT.EXE"},
         .path_var = "@\\P1", .stub = "STUBEXT.EXE", .info_name = "pmxt.exe", .fill = 0,
         .status = 255, .err = "Cannot exec pmxt.exe\r\n"});
    add({.name = "name_with_directory_skips_path", .tree = {"P1\\PMXT.COM"}, .path_var = "@\\P1",
         .stub = "STUBDIR.EXE", .info_name = "\\NONE\\pmxt", .fill = 0,
         .status = 255, .err = "Cannot exec \\NONE\\pmxt\r\n"});

    run_cases(cases);
}

}  // namespace
