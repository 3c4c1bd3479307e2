// addcr and stripcr, run end to end on files in a temporary directory.
#include "dos.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Tests set a target's modification time to this value and read it back after a run, so a tool
// that rewrote the time would show a different number.
constexpr long OLD_TIME = 946728000;  // 2000-01-01 12:00:00 UTC, an even second

// A failing ASSERT_TRUE returns only from this helper, recording a fatal failure with the path, so
// this function must return void and the calling test keeps running.
void set_mtime(const std::string& path, long seconds) {
    ASSERT_TRUE(set_file_mtime(path, seconds)) << path;
}

long mtime_of(const std::string& path) { return file_mtime(path); }

// Runs the tool with the temporary directory as its working directory, so relative names in args
// resolve inside it; limit is counted in 512-byte blocks, so 11 gives 5632 bytes.
run_result run_in(const temp_dir& dir, const char* tool, const std::vector<std::string>& args, long limit = -1) {
    run_options options;
    options.directory = dir.path;
    options.file_size_limit_blocks = limit;
    return run_program(tool_path(tool), args, options);
}

TEST(Convert, ByteRules) {
    struct row {
        const char* name;
        const char* tool;
        std::string input;
        std::string expected;
    };
    // addcr puts a CR before each LF whose previous byte is not CR and passes every other byte,
    // lone CRs and Ctrl-Z included; stripcr drops every CR. In the block-boundary row, 511 x's put
    // the CR at byte 511, the last of the first 512-byte block, and the LF at byte 512, so the
    // previous-byte check has to carry across blocks.
    const row rows[] = {
        {"lone LFs", "addcr", "a\nb\n", "a\r\nb\r\n"},
        {"already CR LF", "addcr", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"first byte LF", "addcr", "\nx", "\r\nx"},
        {"lone CR and CR CR LF", "addcr", "a\rb\r\r\nc", "a\rb\r\r\nc"},
        {"CR LF across the block boundary", "addcr", std::string(511, 'x') + "\r\n\n",
         std::string(511, 'x') + "\r\n\r\n"},
        {"a block of LFs", "addcr", std::string(512, '\n'), [] {
             // 512 LFs of input become 512 CR LF pairs, 1024 bytes or two full blocks of output.
             std::string s;
             for (int i = 0; i < 512; ++i) s += "\r\n";
             return s;
         }()},
        {"Ctrl-Z is a byte", "addcr", "a\n\x1a\n", "a\r\n\x1a\r\n"},
        {"empty", "addcr", "", ""},
        {"every CR", "stripcr", "a\r\r\nb\r", "a\nb"},
        {"only CRs", "stripcr", std::string(1500, '\r'), ""},
        {"Ctrl-Z kept", "stripcr", "a\r\n\x1a", "a\n\x1a"},
        {"empty", "stripcr", "", ""},
    };
    // Each row gets a fresh temp_dir, so no file or leftover from one row reaches the next.
    for (const row& r : rows) {
        // Row names repeat across tools ("empty"), so the trace label carries the tool as well.
        SCOPED_TRACE(std::string(r.tool) + ": " + r.name);
        temp_dir dir;
        write_file_text(dir.file("f.txt"), r.input);
        set_mtime(dir.file("f.txt"), OLD_TIME);
        run_result result = run_in(dir, r.tool, {"f.txt"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file_text(dir.file("f.txt")), r.expected);
        // The time must match even in rows whose bytes changed, so the converted file takes over
        // the target's time.
        EXPECT_EQ(mtime_of(dir.file("f.txt")), OLD_TIME);
        // Only f.txt remains, so no temporary or backup file is left after a successful run.
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f.txt"});
    }
}

// The exact oracles: perl for addcr, tr for stripcr, on a mix of CR, LF and
// other bytes over several blocks; addcr twice changes nothing more.
TEST(Convert, AgreesWithOracles) {
    if (!have_command("perl")) GTEST_SKIP() << "perl not installed";
    std::string input;
    // A fixed seed gives the same 6000 bytes each run, so a failing input can be reproduced; 6000
    // bytes span 12 blocks of 512.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 6000; ++i) {
        seed = seed * 1103515245 + 12345;
        // Bits 16 to 18 pick the byte: 0 gives CR, 1 LF, 2 Ctrl-Z and 3 to 7 the letters d to h,
        // so about three bytes in eight are CR, LF or Ctrl-Z.
        int pick = (seed >> 16) % 8;
        input += pick == 0 ? '\r' : pick == 1 ? '\n' : pick == 2 ? '\x1a' : static_cast<char>('a' + pick);
    }
    temp_dir dir;
    write_file_text(dir.file("in"), input);
    // "in" is never converted and feeds both oracles, while a.txt and s.txt are converted in
    // place.
    write_file_text(dir.file("a.txt"), input);
    write_file_text(dir.file("s.txt"), input);
    ASSERT_EQ(run_in(dir, "addcr", {"a.txt"}).status, 0);
    ASSERT_EQ(run_in(dir, "stripcr", {"s.txt"}).status, 0);
    // -0777 reads the whole file as one record, so the lookbehind sees a CR that ends one line
    // before the next LF; each LF not preceded by CR becomes CR LF.
    run_result perl = run_shell("perl -0777 -pe 's/(?<!\\r)\\n/\\r\\n/g' < " + shell_quote(dir.file("in")));
    run_result tr = run_shell("tr -d '\\r' < " + shell_quote(dir.file("in")));
    ASSERT_EQ(perl.status, 0);
    ASSERT_EQ(tr.status, 0);
    EXPECT_EQ(read_file_text(dir.file("a.txt")), perl.out);
    EXPECT_EQ(read_file_text(dir.file("s.txt")), tr.out);
    // After the first run every LF already has a CR before it, so a second run must give back the
    // same bytes.
    ASSERT_EQ(run_in(dir, "addcr", {"a.txt"}).status, 0);
    EXPECT_EQ(read_file_text(dir.file("a.txt")), perl.out);
}

// "one" ends with CR and "two" starts with LF; if the last-byte-was-CR state carried over between
// files, the LF of "two" would get no CR.
TEST(Convert, LastCrStartsFalseForEveryFile) {
    temp_dir dir;
    write_file_text(dir.file("one"), "x\r");
    write_file_text(dir.file("two"), "\ny");
    run_result result = run_in(dir, "addcr", {"one", "two"});
    EXPECT_EQ(result.status, 0);
    // A lone CR with no LF after it is passed as it is.
    EXPECT_EQ(read_file_text(dir.file("one")), "x\r");
    EXPECT_EQ(read_file_text(dir.file("two")), "\r\ny");
}

// The matches of one argument are converted in the reverse of the search
// order; read-only matches are reported in that order and left unchanged,
// while the others are still converted.
TEST(Convert, ReverseSearchOrderAndReadOnly) {
    temp_dir dir;
    for (const char* name : {"c.txt", "a.txt", "b.txt", "d.txt"}) write_file_text(dir.file(name), "r\n");
    // c, a and b become read-only while d stays writable.
    for (const char* name : {"c.txt", "a.txt", "b.txt"}) chmod(dir.file(name).c_str(), 0444);
    std::vector<std::string> order;
    dos_find_data search;
    // The order comes from the same search the tool uses, not from sorting names, so the test
    // holds whatever order the file system gives.
    for (int code = dos_find_first(dir.path + "/*.txt", 0, search); code == DOS_OK; code = dos_find_next(search)) {
        if (search.name != "d.txt") order.push_back(search.name);
    }
    ASSERT_EQ(order.size(), 3u);
    run_result result = run_in(dir, "addcr", {"*.txt"});
    // Status 1 comes from the read-only matches even though d.txt was converted.
    EXPECT_EQ(result.status, 1);
    std::string expected;
    for (auto it = order.rbegin(); it != order.rend(); ++it) expected += *it + ": Read-only file, left unchanged\n";
    EXPECT_EQ(result.err, expected);
    for (const std::string& name : order) EXPECT_EQ(read_file_text(dir.file(name)), "r\n") << name;
    // d.txt is converted although read-only matches of the same argument failed.
    EXPECT_EQ(read_file_text(dir.file("d.txt")), "r\r\n");
}

TEST(Convert, DirectoryAndDriveParts) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file_text(dir.file("sub/x.txt"), "1\n");
    write_file_text(dir.file("sub/y.TXT"), "2\n");
    write_file_text(dir.file("sub/addcrc"), "unrelated\n");  // takes the temporary name
    write_file_text(dir.file("top.txt"), "3\n");
    // The C++ escape gives one backslash, which the tool takes as a directory separator.
    run_result result = run_in(dir, "addcr", {"sub\\*.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file_text(dir.file("sub/x.txt")), "1\r\n");
    // y.TXT matches *.txt, so the match ignores case.
    EXPECT_EQ(read_file_text(dir.file("sub/y.TXT")), "2\r\n");
    EXPECT_EQ(read_file_text(dir.file("sub/addcrc")), "unrelated\n");
    EXPECT_EQ(read_file_text(dir.file("top.txt")), "3\n");
    // addcrc keeps its bytes and no new name appears, so no temporary file was left in sub.
    EXPECT_EQ(names_in(dir.file("sub")), (std::vector<std::string>{"addcrc", "x.txt", "y.TXT"}));

    // A lowercase drive letter with a relative path resolves against the working directory, here
    // converting sub/x.txt back to LF line ends.
    result = run_in(dir, "stripcr", {"C:*.txt", "c:sub/x.*"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file_text(dir.file("top.txt")), "3\n");
    EXPECT_EQ(read_file_text(dir.file("sub/x.txt")), "1\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"sub", "top.txt"}));

    // A drive other than C is rejected with status 1.
    result = run_in(dir, "stripcr", {"D:*.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "D:*.txt: Invalid drive\n");
}

// Files named like temporary files of other programs are ordinary files:
// converted, and never truncated by the conversion of another file.
TEST(Convert, TargetNamedLikeTheTemporaryFile) {
    temp_dir dir;
    write_file_text(dir.file("addcrc"), "a\nb\n");
    // addcr1c must not be truncated or removed while addcrc is converted.
    write_file_text(dir.file("addcr1c"), "keep\n");
    run_result result = run_in(dir, "addcr", {"addcrc"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file_text(dir.file("addcrc")), "a\r\nb\r\n");
    EXPECT_EQ(read_file_text(dir.file("addcr1c")), "keep\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"addcr1c", "addcrc"}));
}

TEST(Convert, SkippedAndReported) {
    temp_dir dir;
    write_file_text(dir.file(".hidden.txt"), "h\n");
    ASSERT_EQ(mkdir(dir.file("dir.txt").c_str(), 0755), 0);
    // A FIFO is a special file, so the *.txt wildcard must not match it.
    ASSERT_EQ(mkfifo(dir.file("fifo.txt").c_str(), 0644), 0);
    struct row {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const row rows[] = {
        {{}, 0, ""},
        {{"*.txt"}, 0, ""},  // hidden, directory and special files are not matched
        {{"*.zip", "nodir/*.txt"}, 0, ""},
        {{"missing.txt"}, 1, "missing.txt: File not found\n"},
        {{"dir.txt"}, 1, "dir.txt: Is a directory, left unchanged\n"},
        {{".hidden.txt"}, 1, ".hidden.txt: Hidden or special file, left unchanged\n"},
    };
    // No row converts a file, so both tools can share one directory.
    for (const char* tool : {"addcr", "stripcr"}) {
        for (const row& r : rows) {
            run_result result = run_in(dir, tool, r.args);
            EXPECT_EQ(result.status, r.status) << tool << " " << r.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, r.err);
        }
    }
    EXPECT_EQ(read_file_text(dir.file(".hidden.txt")), "h\n");
    // The hidden file, directory and FIFO are all still there and no temporary file was added.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".hidden.txt", "dir.txt", "fifo.txt"}));
}

// A full disk while the temporary file is written: the target stays as it
// was, the temporary file is gone, and the next file is still converted.
TEST(Convert, DiskFullLosesNothing) {
    temp_dir dir;
    std::string big;
    for (int i = 0; i < 1000; ++i) big += "line\n";  // 5000 bytes, 6000 after addcr
    write_file_text(dir.file("big.txt"), big);
    write_file_text(dir.file("small.txt"), "s\n");
    set_mtime(dir.file("big.txt"), OLD_TIME);
    // 5632 bytes lies between the 5000 bytes of big.txt and the 6000 it would have after addcr, so
    // only its conversion runs out of room; the 3 bytes of small.txt fit.
    run_result result = run_in(dir, "addcr", {"big.txt", "small.txt"}, 11);  // 5632 bytes
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "big.txt: Disk full\n");
    EXPECT_EQ(read_file_text(dir.file("big.txt")), big);
    // The failed conversion leaves the old time as well as the old bytes.
    EXPECT_EQ(mtime_of(dir.file("big.txt")), OLD_TIME);
    EXPECT_EQ(read_file_text(dir.file("small.txt")), "s\r\n");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"big.txt", "small.txt"}));
}

// The converted file keeps the target's permission bits (and, as root, its
// owner and group). A symbolic link stays a link, also one reached through
// a wildcard or through another link, and the file it names is converted in
// its own directory, where the temporary file is made and removed.
TEST(Convert, KeepsModeOwnerAndLinks) {
    const bool root = geteuid() == 0;
    struct row {
        const char* name;
        mode_t mode;
    };
    const row rows[] = {{"script", 0755}, {"private", 0600}, {"group", 0664}, {"setgid", 02750}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        write_file_text(dir.file(r.name), "a\nb\n");
        ASSERT_EQ(chmod(dir.file(r.name).c_str(), r.mode), 0);
        // Only root may give a file to arbitrary owner and group ids.
        if (root) {
            ASSERT_EQ(chown(dir.file(r.name).c_str(), 1234, 5678), 0);
            ASSERT_EQ(chmod(dir.file(r.name).c_str(), r.mode), 0);  // chown drops set-ID bits
        }
        run_result result = run_in(dir, "addcr", {r.name});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file_text(dir.file(r.name)), "a\r\nb\r\n");
        struct stat st;
        ASSERT_EQ(stat(dir.file(r.name).c_str(), &st), 0);
        // Masking with 07777 also checks the set-ID and sticky bits, so the setgid row must come
        // out as 02750.
        EXPECT_EQ(st.st_mode & 07777, r.mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
    }

    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("links").c_str(), 0755), 0);
    write_file_text(dir.file("real/one.txt"), "1\n");
    write_file_text(dir.file("real/two.txt"), "2\n");
    set_mtime(dir.file("real/one.txt"), OLD_TIME);
    // A relative link, resolved from the links directory.
    ASSERT_EQ(symlink("../real/one.txt", dir.file("links/one.txt").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("real/two.txt").c_str(), dir.file("links/two.txt").c_str()), 0);
    // chain.txt reaches real/two.txt through two.txt, so the wildcard converts real/two.txt twice;
    // the second time its CR LF is already in place and nothing changes.
    ASSERT_EQ(symlink("two.txt", dir.file("links/chain.txt").c_str()), 0);
    // The dangling link gives no report and no failure status.
    ASSERT_EQ(symlink("missing.txt", dir.file("links/dangling.txt").c_str()), 0);
    run_result result = run_in(dir, "addcr", {"links/*.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file_text(dir.file("real/one.txt")), "1\r\n");
    EXPECT_EQ(read_file_text(dir.file("real/two.txt")), "2\r\n");
    EXPECT_EQ(mtime_of(dir.file("real/one.txt")), OLD_TIME);
    for (const char* link : {"links/one.txt", "links/two.txt", "links/chain.txt", "links/dangling.txt"}) {
        struct stat st;
        // lstat examines the link itself, so a link replaced by a regular file would fail here.
        ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(names_in(dir.file("real")), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(names_in(dir.file("links")),
              (std::vector<std::string>{"chain.txt", "dangling.txt", "one.txt", "two.txt"}));

    // Converting through chain.txt touches only real/two.txt, so real/one.txt keeps its CR LF.
    result = run_in(dir, "stripcr", {"links/chain.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file_text(dir.file("real/two.txt")), "2\n");
    EXPECT_EQ(read_file_text(dir.file("real/one.txt")), "1\r\n");
}

}  // namespace
