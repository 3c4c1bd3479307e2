// update, run end to end on files in a temporary directory.
#include "run_program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace {

constexpr long OLD_TIME = 946728000;  // 2000-01-01 12:00:00 UTC, an even second

void set_mtime(const std::string& path, long seconds) {
    ASSERT_TRUE(set_file_mtime(path, seconds)) << path;
}

long mtime_of(const std::string& path) { return file_mtime(path); }

std::string block_of(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(Update, ComparesAndCopies) {
    struct row {
        const char* name;
        std::string source;
        bool destination_exists;
        std::string destination;
        const char* out;  // %s stands for the destination as typed
    };
    const std::string text = block_of('t', 1024);
    const row rows[] = {
        {"equal", "hello\n", true, "hello\n", ""},
        {"both empty", "", true, "", ""},
        {"equal, two full blocks", text, true, text, ""},
        {"empty source", "", true, "old contents", "File `dest' updated\n"},
        {"destination is a leading part", text + "more", true, text, "File `dest' updated\n"},
        {"source is a leading part", text, true, text + "more", "File `dest' updated\n"},
        {"differs in the second block", text + "a", true, text + "b", "File `dest' updated\n"},
        {"differs at the end of a full block", block_of('x', 511) + "a", true, block_of('x', 511) + "b",
         "File `dest' updated\n"},
        {"line ends", "a\r\nb\r\n", true, "a\nb\n", "File `dest' updated\n"},
        {"trailing Ctrl-Z", "a\n\x1a", true, "a\n", "File `dest' updated\n"},
        {"missing destination", "new\n", false, "", "File `dest' created\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        write_file_text(dir.file("src"), r.source);
        if (r.destination_exists) {
            write_file_text(dir.file("dest"), r.destination);
            set_mtime(dir.file("dest"), OLD_TIME);
        }
        run_options options;
        options.directory = dir.path;
        run_result result = run_program(tool_path("update"), {"src", "dest"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file_text(dir.file("dest")), r.source);
        bool unchanged = std::string(r.out).empty();
        EXPECT_EQ(mtime_of(dir.file("dest")) == OLD_TIME, unchanged);
        struct stat st;
        ASSERT_EQ(stat(dir.file("dest").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IWUSR);  // a normal file
    }
}

TEST(Update, NameAsTypedAndExtraArguments) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file_text(dir.file("src"), "x");
    run_options options;
    options.directory = dir.path;
    run_result result = run_program(tool_path("update"), {"src", "sub\\..\\sub/out.txt", "ignored", "too"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "File `sub\\..\\sub/out.txt' created\n");
    EXPECT_EQ(read_file_text(dir.file("sub/out.txt")), "x");
    EXPECT_FALSE(file_exists(dir.file("ignored")));

    // One file named twice: equal, nothing written.
    set_mtime(dir.file("src"), OLD_TIME);
    result = run_program(tool_path("update"), {"src", "src"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(mtime_of(dir.file("src")), OLD_TIME);
}

TEST(Update, UsageAndMissingSource) {
    temp_dir dir;
    write_file_text(dir.file("dest"), "keep");
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    run_options options;
    options.directory = dir.path;
    struct row {
        std::vector<std::string> args;
        const char* err;
    };
    const row rows[] = {
        {{}, "Usage: udpate srcfile destfile\n"},
        {{"dest"}, "Usage: udpate srcfile destfile\n"},
        {{"missing", "dest"}, "Cannot open src file\n"},
        {{"dir", "dest"}, "Cannot open src file\n"},
        {{"A:src", "dest"}, "Cannot open src file\n"},
    };
    for (const row& r : rows) {
        run_result result = run_program(tool_path("update"), r.args, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(read_file_text(dir.file("dest")), "keep");
    }
}

// Failures after the report are reported and end with status 1.
TEST(Update, FailuresAfterTheReport) {
    temp_dir dir;
    run_options options;
    options.directory = dir.path;
    write_file_text(dir.file("src"), block_of('s', 4096));

    // Read-only destination that differs: reported, left as it was.
    write_file_text(dir.file("readonly"), "old");
    chmod(dir.file("readonly").c_str(), 0444);
    run_result result = run_program(tool_path("update"), {"src", "readonly"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "File `readonly' updated\n");
    EXPECT_EQ(result.err, "readonly: Access denied\n");
    EXPECT_EQ(read_file_text(dir.file("readonly")), "old");

    // A directory as destination cannot be created over.
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    result = run_program(tool_path("update"), {"src", "dir"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "File `dir' created\n");
    EXPECT_EQ(result.err, "dir: Access denied\n");

    // A full disk: the copy stops at 1024 bytes.
    options.file_size_limit_blocks = 2;
    result = run_program(tool_path("update"), {"src", "full"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "File `full' created\n");
    EXPECT_EQ(result.err, "full: Disk full\n");
    EXPECT_EQ(read_file_text(dir.file("full")).size(), 1024u);
}

}  // namespace
