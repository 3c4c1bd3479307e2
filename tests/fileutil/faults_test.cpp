// update, addcr and stripcr under faults: disks that fill at several points
// of a copy, kills and catchable signals in mid-work, two runs at once over
// one directory, and a directory that cannot take the temporary file. After
// each, a user's file is its old self or its new self, byte for byte.
#include "process.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

namespace {

// The id the read-only-directory case runs under when the tests run as root.
constexpr long UNPRIVILEGED_ID = 65534;

// The temporary files of update and the converters are hidden: their names
// begin with '.'.
std::vector<std::string> temporaries_in(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(directory))
        if (name[0] == '.') found.push_back(name);
    return found;
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

// Numbered lines, each ended by line_end.
std::string text_lines(std::size_t size, const std::string& line_end) {
    std::string out;
    for (int n = 0; out.size() < size; ++n) out += "line " + std::to_string(n) + " of some text" + line_end;
    return out;
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// One file's work for a tool: what the file holds before and after a run.
struct job {
    std::string tool;
    std::string before;
    std::string after;
};

job make_job(const std::string& tool, std::size_t size) {
    if (tool == "addcr") {
        std::string text = text_lines(size, "\n");
        return {tool, text, replace_all(text, "\n", "\r\n")};
    }
    if (tool == "stripcr") {
        std::string text = text_lines(size, "\r\n");
        return {tool, text, replace_all(text, "\r\n", "\n")};
    }
    // update: the destination differs from the source in its last block only.
    std::string source = random_bytes(size, 7);
    std::string old = source;
    old.back() = static_cast<char>(old.back() ^ 0x55);
    return {tool, old, source};
}

// The arguments that make the tool work on the file "target" in its directory.
std::vector<std::string> job_args(const job& j) {
    if (j.tool == "update") return {"source", "target"};
    return {"target"};
}

void set_up_job(const temp_dir& dir, const job& j) {
    write_file_text(dir.file("target"), j.before);
    if (j.tool == "update") write_file_text(dir.file("source"), j.after);
}

// Waits until a temporary file shows in directory (true), or the program has
// ended first (false).
bool wait_for_temporary(const std::string& directory, pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        if (!temporaries_in(directory).empty()) return true;
        if (program_ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// A small file system for full-disk cases: a tmpfs on a fresh directory
// when the tests run as root. Without one, the cases use a file size limit.
struct small_disk {
    temp_dir base;
    std::string path;
    bool mounted = false;
    explicit small_disk(const char* options) : path(base.file("disk")) {
        if (mkdir(path.c_str(), 0755) != 0) return;
        mounted = geteuid() == 0 && mount("hostdos-test", path.c_str(), "tmpfs", 0, options) == 0;
    }
    ~small_disk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Fills the file system that holds file until only free_bytes (whole pages)
// are left.
void leave_free(const std::string& file, std::size_t free_bytes) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    std::size_t total = 0;
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ASSERT_GE(total, free_bytes);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total - free_bytes)), 0);
    close(fd);
}

// update on a disk that fills at several points of the copy, with the
// source on another file system (copied block by block) or on the same one
// (copied by the kernel): "dest: Disk full", status 1, nothing on standard
// output, the destination as it was and no temporary file. With room
// enough, the same copy succeeds.
TEST(Faults, UpdateOnAFullDisk) {
    constexpr std::size_t SOURCE_SIZE = 200 * 1024 + 123;  // 51 pages
    const std::string source = random_bytes(SOURCE_SIZE, 1);
    const std::string old = random_bytes(50000, 2);
    struct row {
        const char* name;
        bool source_on_disk;
        std::size_t free_bytes;  // left for the temporary file
        bool fits;
    };
    const row rows[] = {
        {"no room at all", false, 0, false},
        {"room for one page", false, 4096, false},
        {"room for half the copy", false, 100 * 1024, false},
        {"room for all but the last page", false, 200 * 1024, false},
        {"same disk, room for half the copy", true, 100 * 1024, false},
        {"same disk, room for all but the last page", true, 200 * 1024, false},
        {"room enough", false, 256 * 1024, true},
        {"same disk, room enough", true, 256 * 1024, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        small_disk disk("size=1m");
        const std::string source_path = r.source_on_disk ? disk.file("source") : disk.base.file("source");
        write_file_text(source_path, source);
        write_file_text(disk.file("dest"), old);
        run_options options;
        options.directory = disk.path;
        options.unset_env = {"HOSTDOS_ROOT"};
        if (disk.mounted) {
            leave_free(disk.file("filler"), r.free_bytes);
        } else if (!r.fits) {
            options.file_size_limit_blocks = static_cast<long>(r.free_bytes / 512);
        }
        run_result result = run_program(tool_path("update"), {source_path, "dest"}, options);
        if (r.fits) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "File `dest' updated\n");
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(read_file_text(disk.file("dest")) == source);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "dest: Disk full\n");
            EXPECT_TRUE(read_file_text(disk.file("dest")) == old);
        }
        EXPECT_EQ(temporaries_in(disk.path), std::vector<std::string>{});
    }
}

// SIGKILL at moments from the start to the end of the work on a large file:
// whatever the moment, the file is its old or its new self, byte for byte
// (a temporary file may stay behind: nothing can remove it).
TEST(Faults, KilledAtAnyMoment) {
    struct row {
        const char* tool;
        std::size_t size;
        int delay_ms;  // after the temporary file shows; -1: at once after the start
    };
    const row rows[] = {
        {"addcr", 8 << 20, -1}, {"addcr", 8 << 20, 0},     {"addcr", 8 << 20, 5},
        {"addcr", 8 << 20, 30}, {"stripcr", 8 << 20, 0},   {"stripcr", 8 << 20, 10},
        {"update", 32 << 20, -1}, {"update", 32 << 20, 0}, {"update", 32 << 20, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.tool) + " after " + std::to_string(r.delay_ms) + " ms");
        temp_dir dir;
        const job j = make_job(r.tool, r.size);
        set_up_job(dir, j);
        spawn_options options;
        options.directory = dir.path;
        pid_t pid = spawn_program(tool_path(r.tool), job_args(j), options);
        ASSERT_GT(pid, 0);
        if (r.delay_ms >= 0) {
            EXPECT_TRUE(wait_for_temporary(dir.path, pid)) << "ended before its temporary file showed";
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        }
        kill(pid, SIGKILL);
        int status = wait_program(pid);
        EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
        const std::string now = read_file_text(dir.file("target"));
        EXPECT_TRUE(now == j.before || now == j.after) << "the file is neither old nor new";
    }
}

// SIGINT, SIGTERM and SIGHUP while the temporary file is being written: the
// program ends by that signal, the temporary file is gone, and the file is
// its old or new self.
TEST(Faults, CatchableSignalsLeaveNoTemporaryFile) {
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const char* tool : {"addcr", "stripcr", "update"}) {
        const job j = make_job(tool, std::string(tool) == "update" ? 32 << 20 : 8 << 20);
        for (const auto& [signal_number, signal_name] : signals) {
            SCOPED_TRACE(std::string(tool) + " " + signal_name);
            temp_dir dir;
            set_up_job(dir, j);
            spawn_options options;
            options.directory = dir.path;
            pid_t pid = spawn_program(tool_path(tool), job_args(j), options);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(wait_for_temporary(dir.path, pid)) << "ended before its temporary file showed";
            kill(pid, signal_number);
            EXPECT_EQ(wait_program(pid), 128 + signal_number);
            EXPECT_EQ(temporaries_in(dir.path), std::vector<std::string>{});
            const std::string now = read_file_text(dir.file("target"));
            EXPECT_TRUE(now == j.before || now == j.after) << "the file is neither old nor new";
        }
    }
}

// Two wildcard runs of one converter over the same directory at the same
// time: neither takes the other's temporary file for a file to convert, so
// both succeed and every file ends whole and converted, with no temporary
// file left.
TEST(Faults, TwoWildcardRunsAtOnce) {
    constexpr int FILES = 12;
    for (const char* tool : {"addcr", "stripcr"}) {
        SCOPED_TRACE(tool);
        temp_dir dir;
        ASSERT_EQ(mkdir(dir.file("files").c_str(), 0755), 0);
        std::vector<job> jobs;
        std::vector<std::string> names;
        for (int i = 0; i < FILES; ++i) {
            jobs.push_back(make_job(tool, (256 << 10) + i * 1000));
            // One name is the converters' old temporary name, an ordinary file now.
            names.push_back(i == 0 ? "addcrc" : "f" + std::to_string(i) + ".txt");
            write_file_text(dir.file("files/" + names.back()), jobs.back().before);
        }
        std::sort(names.begin(), names.end());
        spawn_options first, second;
        first.directory = second.directory = dir.file("files");
        first.err.path = dir.file("first.err");
        second.err.path = dir.file("second.err");
        pid_t a = spawn_program(tool_path(tool), {"*"}, first);
        pid_t b = spawn_program(tool_path(tool), {"*"}, second);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        EXPECT_EQ(wait_program(a), 0);
        EXPECT_EQ(wait_program(b), 0);
        EXPECT_EQ(read_file_text(dir.file("first.err")), "");
        EXPECT_EQ(read_file_text(dir.file("second.err")), "");
        EXPECT_EQ(names_in(dir.file("files")), names);
        for (int i = 0; i < FILES; ++i) {
            const std::string name = i == 0 ? "addcrc" : "f" + std::to_string(i) + ".txt";
            EXPECT_TRUE(read_file_text(dir.file("files/" + name)) == jobs[i].after) << name;
        }
    }
}

// A directory that cannot take the temporary file: the failure is reported,
// the file stays as it was and nothing is added. When the tests run as root
// (who may write anywhere), the programs run as an unprivileged user.
TEST(Faults, ReadOnlyDirectoryTakesNoTemporaryFile) {
    const bool root = geteuid() == 0;
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file_text(dir.file("sub/f.txt"), "a\n");
    write_file_text(dir.file("src"), "new\n");
    if (root) {
        ASSERT_EQ(chown(dir.file("sub").c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
        ASSERT_EQ(chown(dir.file("sub/f.txt").c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    }
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0555), 0);
    struct row {
        const char* tool;
        std::vector<std::string> args;
        const char* err;
    };
    const row rows[] = {
        {"addcr", {"sub/f.txt"}, "sub/f.txt: Cannot create temporary file sub/.addcrc: Access denied\n"},
        {"stripcr", {"sub\\*.txt"}, "sub\\f.txt: Cannot create temporary file sub\\.addcrc: Access denied\n"},
        {"update", {"src", "sub/f.txt"}, "sub/f.txt: Access denied\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tool);
        temp_dir streams;
        spawn_options options;
        options.directory = dir.path;
        options.out.path = streams.file("out");
        options.err.path = streams.file("err");
        if (root) options.user = UNPRIVILEGED_ID;
        pid_t pid = spawn_program(tool_path(r.tool), r.args, options);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_program(pid), 1);
        EXPECT_EQ(read_file_text(streams.file("out")), "");
        EXPECT_EQ(read_file_text(streams.file("err")), r.err);
        EXPECT_EQ(read_file_text(dir.file("sub/f.txt")), "a\n");
        EXPECT_EQ(names_in(dir.file("sub")), std::vector<std::string>{"f.txt"});
    }
}

}  // namespace
