// update, run end to end on files in a temporary directory.
#include "run_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr long OLD_TIME = 946728000;  // 2000-01-01 12:00:00 UTC, an even second

// The helper returns void, as ASSERT_TRUE requires; a failure records the path and returns from
// the helper only.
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
    // 1024 bytes are two full 512-byte blocks, so the rows below compare across a block boundary.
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
            // Only an existing destination gets the old time; a created destination has none to
            // keep.
            set_mtime(dir.file("dest"), OLD_TIME);
        }
        run_options options;
        options.directory = dir.path;
        run_result result = run_program(tool_path("update"), {"src", "dest"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
        // Every row, whatever its report, ends with the destination holding the source's bytes.
        EXPECT_EQ(read_file_text(dir.file("dest")), r.source);
        bool unchanged = std::string(r.out).empty();
        // The time stays old exactly when nothing is printed, so equal files are never rewritten;
        // in the missing-destination row the created file has a new time.
        EXPECT_EQ(mtime_of(dir.file("dest")) == OLD_TIME, unchanged);
        struct stat st;
        ASSERT_EQ(stat(dir.file("dest").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IWUSR);  // a normal file
    }
}

// The destination's name as typed, and a destination that is an existing
// directory: the file of the source's name inside it, reported under that
// name (the separator is the one the directory was typed with).
TEST(Update, NameAsTypedAndDirectoryDestination) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("sub/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("clash").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("clash/src").c_str(), 0755), 0);
    write_file_text(dir.file("src"), "x");
    write_file_text(dir.file("a/notes.txt"), "notes");
    set_mtime(dir.file("src"), OLD_TIME);
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
        const char* file;  // holds the source's bytes afterwards
    };
    const row rows[] = {
        {{"src", "sub\\..\\sub/out.txt"}, 0, "File `sub\\..\\sub/out.txt' created\n", "", "sub/out.txt"},
        {{"src", "sub"}, 0, "File `sub/src' created\n", "", "sub/src"},
        {{"src", "sub/"}, 0, "", "", "sub/src"},  // now equal
        {{"a/notes.txt", "sub\\deep"}, 0, "File `sub\\deep\\notes.txt' created\n", "", "sub/deep/notes.txt"},
        {{"a/notes.txt", "C:sub"}, 0, "File `C:sub/notes.txt' created\n", "", "sub/notes.txt"},
        {{"src", "."}, 0, "", "", "src"},  // the source itself
        {{"src", "src"}, 0, "", "", "src"},
        {{"src", "clash"}, 1, "", "clash/src: Access denied\n", nullptr},
    };
    run_options options;
    options.directory = dir.path;
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        run_result result = run_program(tool_path("update"), r.args, options);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, r.err);
        if (r.file != nullptr) {
            EXPECT_EQ(read_file_text(dir.file(r.file)), read_file_text(dir.file(r.args[0])));
        }
    }
    // The source's time never changes, even in the rows that name the source as its own
    // destination.
    EXPECT_EQ(mtime_of(dir.file("src")), OLD_TIME);
    // The directory in the way is left as it was, with nothing added beside it.
    EXPECT_EQ(names_in(dir.file("clash")), std::vector<std::string>{"src"});
}

// Fewer or more than two arguments: the usage text, and nothing is touched
// (a third argument would name a file never copied).
TEST(Update, UsageAndMissingSource) {
    temp_dir dir;
    write_file_text(dir.file("dest"), "keep");
    write_file_text(dir.file("src"), "new");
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
        {{"src", "dest", "extra"}, "Usage: udpate srcfile destfile\n"},
        {{"src", "dest", "dir", "more"}, "Usage: udpate srcfile destfile\n"},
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
        // No row creates, removes or renames anything in the directory.
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"dest", "dir", "src"}));
        // In the four-argument row "dir" is a third argument, and a copy into it would show here.
        EXPECT_TRUE(names_in(dir.file("dir")).empty());
    }
}

// A copy that fails is reported with the name and reason, status 1 and no
// report on standard output; the destination is left as it was (or stays
// missing) and no temporary file is left beside it.
TEST(Update, FailuresLeaveTheDestinationAsItWas) {
    struct row {
        const char* name;
        const char* old;  // nullptr: the destination is missing
        mode_t mode;
        long limit_blocks;
        const char* err;
    };
    // The source is 4096 bytes, eight 512-byte blocks, so limits of 2, 0 and 7 blocks are all too
    // small for the copy.
    const row rows[] = {
        {"read-only destination", "old", 0444, -1, "dest: Access denied\n"},
        {"full disk, destination exists", "old contents", 0644, 2, "dest: Disk full\n"},
        {"full disk at once", "old contents", 0644, 0, "dest: Disk full\n"},
        {"full disk, destination missing", nullptr, 0644, 7, "dest: Disk full\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir work;
        write_file_text(work.file("src"), block_of('s', 4096));
        if (r.old != nullptr) {
            write_file_text(work.file("dest"), r.old);
            ASSERT_EQ(chmod(work.file("dest").c_str(), r.mode), 0);
        }
        run_options options;
        options.directory = work.path;
        options.file_size_limit_blocks = r.limit_blocks;
        run_result result = run_program(tool_path("update"), {"src", "dest"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        if (r.old != nullptr) {
            EXPECT_EQ(read_file_text(work.file("dest")), r.old);
            // Only dest and src remain, so no temporary file is left beside the destination.
            EXPECT_EQ(names_in(work.path), (std::vector<std::string>{"dest", "src"}));
        } else {
            // A failed copy to a missing destination does not create it.
            EXPECT_EQ(names_in(work.path), std::vector<std::string>{"src"});
        }
    }
}

// The destination keeps its permission bits (and, as root, its owner); a
// symbolic link stays a link and the file it names is replaced in its own
// directory.
TEST(Update, ModesOwnerAndLinks) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    write_file_text(dir.file("src"), "new\n");
    write_file_text(dir.file("script"), "old\n");
    ASSERT_EQ(chmod(dir.file("script").c_str(), 0750), 0);
    write_file_text(dir.file("real/target"), "old\n");
    ASSERT_EQ(chmod(dir.file("real/target").c_str(), 0604), 0);
    // A relative link, resolved from dir, so it names real/target.
    ASSERT_EQ(symlink("real/target", dir.file("link").c_str()), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // 0750 has no set-ID bits, so the mode need not be set again after chown.
        ASSERT_EQ(chown(dir.file("script").c_str(), 1234, 5678), 0);
    }
    run_options options;
    options.directory = dir.path;

    run_result result = run_program(tool_path("update"), {"src", "script"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "File `script' updated\n");
    struct stat st;
    // lstat reads the entry itself, so the mode and owner checked are those of the file now at
    // that name.
    ASSERT_EQ(lstat(dir.file("script").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(read_file_text(dir.file("script")), "new\n");

    result = run_program(tool_path("update"), {"src", "link"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "File `link' updated\n");
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    // The link is still a link after the update.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("real/target").c_str(), &st), 0);
    // The target named by the link keeps its own mode, 0604, and not that of the link.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file_text(dir.file("real/target")), "new\n");
    // No temporary file is left in either directory after the two updates.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"link", "real", "script", "src"}));
    EXPECT_EQ(names_in(dir.file("real")), std::vector<std::string>{"target"});
}

}  // namespace
