// Every program's standard output and standard error are checked when it
// ends: output to a full device or to a pipe nobody reads ends with a
// non-zero status, and "write error: REASON" on standard error when that
// still works. Inputs are made by GNU tar and the cross assembler.
#include "process.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Where the program's standard output goes.
enum class sink { full_device, closed_pipe, closed_pipe_ignored };

struct output_case {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
};

// The programs, each on work that writes to standard output (the converters
// and readfix write there only their answers to --help and --version).
std::vector<output_case> output_cases(bool have_assembler) {
    std::vector<output_case> cases = {
        {"update reports a copy", "update", {"src", "dest"}},
        {"lsvol lists", "lsvol", {"a.tar"}},
        {"unvol lists and extracts", "unvol", {"a.tar"}},
        {"addcr answers --help", "addcr", {"--help"}},
        {"stripcr answers --version", "stripcr", {"--version"}},
        {"readfix answers --version", "readfix", {"--version"}},
    };
    if (have_assembler) cases.push_back({"nametrace prints a value", "nametrace", {"-e", "_main", "prog.o"}});
    return cases;
}

// Fresh inputs for one run in dir: a differing destination for update, an
// archive, an object file, and an empty place to extract into.
void make_inputs(const temp_dir& dir, bool have_assembler) {
    ASSERT_EQ(mkdir(dir.file("src.d").c_str(), 0755), 0);
    write_file_text(dir.file("src.d/f.txt"), "hello\n");
    write_file_text(dir.file("src"), "new\n");
    write_file_text(dir.file("dest"), "old\n");
    ASSERT_EQ(run_shell("tar cf " + shell_quote(dir.file("a.tar")) + " -C " + shell_quote(dir.file("src.d")) +
                        " f.txt")
                  .status,
              0);
    if (have_assembler) {
        write_file_text(dir.file("prog.s"), ".text\n.globl _main\n_main: ret\n");
        ASSERT_EQ(run_shell("i686-w64-mingw32-as -o " + shell_quote(dir.file("prog.o")) + " " +
                            shell_quote(dir.file("prog.s")))
                      .status,
                  0);
    }
}

TEST(Output, FailedStandardOutputFailsTheRun) {
    const bool have_assembler = have_command("i686-w64-mingw32-as");
    struct sink_row {
        const char* name;
        sink where;
        int status;
        const char* err_end;  // what standard error ends with
    };
    const sink_row sinks[] = {
        {"/dev/full", sink::full_device, 1, "write error: No space left on device\n"},
        {"closed pipe", sink::closed_pipe, 128 + SIGPIPE, ""},
        {"closed pipe, SIGPIPE ignored", sink::closed_pipe_ignored, 1, "write error: Broken pipe\n"},
    };
    for (const output_case& c : output_cases(have_assembler)) {
        for (const sink_row& s : sinks) {
            SCOPED_TRACE(std::string(c.name) + " into " + s.name);
            temp_dir dir;
            make_inputs(dir, have_assembler);
            temp_dir streams;
            spawn_options options;
            options.directory = dir.path;
            options.env = {{"HOSTDOS_ROOT", dir.path}};
            options.err.path = streams.file("err");
            if (s.where == sink::full_device) {
                options.out.path = "/dev/full";
            } else {
                options.out.closed_pipe = true;
                options.ignore_sigpipe = s.where == sink::closed_pipe_ignored;
            }
            pid_t pid = spawn_program(tool_path(c.tool), c.args, options);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(wait_program(pid), s.status);
            const std::string err = read_file_text(streams.file("err"));
            const std::string end = s.err_end;
            EXPECT_TRUE(err.size() >= end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0)
                << err;
        }
    }
}

// When standard error fails as well, or is the only stream written, the
// status alone tells: 1 instead of 0.
TEST(Output, FailedStandardErrorFailsTheRun) {
    temp_dir dir;
    write_file_text(dir.file("plain.exe"), std::string(1000, 'x'));  // "Patch code not found" on stderr
    write_file_text(dir.file("src"), "new\n");
    write_file_text(dir.file("dest"), "old\n");
    struct row {
        const char* tool;
        std::vector<std::string> args;
        bool out_full;
    };
    const row rows[] = {
        {"readfix", {"plain.exe"}, false},
        {"update", {"src", "dest"}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tool);
        spawn_options options;
        options.directory = dir.path;
        options.err.path = "/dev/full";
        if (r.out_full) options.out.path = "/dev/full";
        pid_t pid = spawn_program(tool_path(r.tool), r.args, options);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_program(pid), 1);
    }
    // The copy itself was made: only its report was lost.
    EXPECT_EQ(read_file_text(dir.file("dest")), "new\n");
}

}  // namespace
