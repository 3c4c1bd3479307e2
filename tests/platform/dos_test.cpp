// The host layer's file services where their behaviour is not obvious:
// wildcard matching, attribute masks, packed date and time, error codes,
// path mapping, the logical position under read-ahead and write-behind, and
// where a full disk shows when writes are gathered.
#include "dos.h"
#include "run_program.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Collects every name a search yields: find_first, then find_next until a code other than DOS_OK.
// first_code hands back the first call's code, so callers can tell an empty result from an error.
// The list is sorted, so comparisons do not depend on the order in which the host directory lists
// its entries.
std::vector<std::string> find_all(const std::string& pattern, std::uint8_t mask, int& first_code) {
    std::vector<std::string> names;
    dos_find_data data;
    first_code = dos_find_first(pattern, mask, data);
    int code = first_code;
    while (code == DOS_OK) {
        names.push_back(data.name);
        code = dos_find_next(data);
    }
    // A search that found something must end on DOS_ERR_NO_MORE_FILES. One that found nothing may
    // end on whatever error the first call gave, such as DOS_ERR_FILE_NOT_FOUND.
    EXPECT_TRUE(code == DOS_ERR_NO_MORE_FILES || names.empty()) << pattern;
    std::sort(names.begin(), names.end());
    return names;
}

// Each row goes through dos_wildcard_match alone, with no directory involved, so these rows pin
// the matching rules apart from attributes and file access.
TEST(DosWildcard, MatchesLikeDos) {
    struct row {
        const char* pattern;
        const char* name;
        bool match;
    };
    const row rows[] = {
        {"*.*", "readme", true},        // every name, with or without extension
        {"*.*", "a.b.c", true},
        {"*", "notes.txt", true},       // with or without an extension
        {"*", "notes", true},
        {"*.txt", "NOTES.TXT", true},   // case ignored
        {"*.txt", "notes.txt.bak", false},
        {"*.txt", "txt", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"abc?", "abc", true},          // '?' stands for nothing at the end
        {"ab??.t?t", "ab.txt", true},   // ... and before the extension
        {"ab?", "abcd", false},
        {"x.*", "x", true},             // a name without extension
        {"x.", "x", true},
        {"*.", "x.txt", false},         // "*." asks for names without extension
        {"*.*", ".profile", true},      // a leading dot begins no extension
        {".*", ".profile", true},
        {"x.???", "x", true},
        {"x.???", "x.c", true},
        {"x.???", "x.cpp", true},
        {"x.???", "x.cppx", false},
        {"*x*y", "axbxy", true},
        {"name", "NAME", true},
        {"name", "name2", false},
        {"", "a", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dos_wildcard_match(r.pattern, r.name), r.match) << r.pattern << " vs " << r.name;
    }
}

// The directory holds one entry of each kind the layer must classify: a plain file, a read-only
// one, a dot-named one, one without extension, a directory, a FIFO and a dangling symlink. The
// rows show which mask makes each one visible.
TEST(DosFind, AttributeMaskAndWildcards) {
    temp_dir dir;
    write_file_text(dir.file("plain.txt"), "x");
    write_file_text(dir.file("readonly.txt"), "xy");
    // Mode 0444 is what the layer reports as DOS_ATTR_READ_ONLY. The first rows show such a file
    // found even with mask 0.
    chmod(dir.file("readonly.txt").c_str(), 0444);
    // The leading dot makes the file hidden, so it appears only in the row that asks for
    // DOS_ATTR_HIDDEN, even though "*.txt" matches it.
    write_file_text(dir.file(".hidden.txt"), "x");
    write_file_text(dir.file("NOEXT"), "x");
    ASSERT_EQ(mkdir(dir.file("sub.txt").c_str(), 0755), 0);
    // The FIFO is found only when the mask includes DOS_ATTR_SYSTEM.
    ASSERT_EQ(mkfifo(dir.file("pipe.txt").c_str(), 0644), 0);
    // The symlink to a missing target appears in no row, whatever the mask.
    ASSERT_EQ(symlink("missing", dir.file("dangling.txt").c_str()), 0);

    struct row {
        const char* pattern;
        std::uint8_t mask;
        std::vector<std::string> expected;
    };
    const std::vector<row> rows = {
        {"*.*", 0, {"NOEXT", "plain.txt", "readonly.txt"}},
        {"*.txt", 0, {"plain.txt", "readonly.txt"}},
        {"*.txt", DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE, {"plain.txt", "readonly.txt"}},
        {"*.txt", DOS_ATTR_HIDDEN, {".hidden.txt", "plain.txt", "readonly.txt"}},
        {"*.txt", DOS_ATTR_DIRECTORY, {"plain.txt", "readonly.txt", "sub.txt"}},
        {"*.txt", DOS_ATTR_SYSTEM, {"pipe.txt", "plain.txt", "readonly.txt"}},
        {"noext", 0, {"NOEXT"}},
        {"*.", 0, {"NOEXT"}},
    };
    for (const row& r : rows) {
        int first = 0;
        // The pattern is joined with '/' here and with '\\' further down: both separators are
        // accepted before the last name.
        EXPECT_EQ(find_all(dir.path + "/" + r.pattern, r.mask, first), r.expected) << r.pattern << " mask " << int(r.mask);
    }

    dos_find_data data;
    // Exactly one name matches, so find_next right after it must report the end.
    ASSERT_EQ(dos_find_first(dir.path + "\\readonly.*", 0, data), DOS_OK);
    EXPECT_EQ(data.name, "readonly.txt");
    EXPECT_EQ(data.attributes, DOS_ATTR_READ_ONLY);
    // The size is that of the two bytes "xy" written above.
    EXPECT_EQ(data.size, 2u);
    EXPECT_EQ(dos_find_next(data), DOS_ERR_NO_MORE_FILES);

    // These are three failures DOS tells apart: no match in an existing directory, a directory
    // that does not exist, and a drive letter the layer does not accept.
    EXPECT_EQ(dos_find_first(dir.path + "/*.zip", 0, data), DOS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_find_first(dir.path + "/nodir/*.*", 0, data), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(dos_find_first("D:*.*", 0, data), DOS_ERR_INVALID_DRIVE);
}

// Each row is packed by hand in the DOS layout (time: seconds/2 | minute<<5 | hour<<11; date: day
// | month<<5 | (year-1980)<<9). It is unpacked to seconds in the TZ zone and packed again, which
// must give the same pair. For 2024-02-29 12:30:44 that is time 22 | 960 | 24576 = 25558 and date
// 29 | 64 | 22528 = 22621.
TEST(DosTime, PackRoundTripAndClamps) {
    // The three zones are UTC, one with daylight-saving rules and one nine hours east, so an error
    // in the local-time conversion shows as a changed hour or day.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9"}) {
        scoped_env tz("TZ", zone);
        struct row {
            int year, month, day, hour, minute, second;
        };
        const row rows[] = {
            {1980, 1, 1, 0, 0, 0}, {1999, 12, 31, 23, 59, 58}, {2024, 2, 29, 12, 30, 44},
            {2026, 7, 4, 3, 2, 10}, {2107, 12, 31, 23, 59, 58},
        };
        for (const row& r : rows) {
            std::uint16_t time = static_cast<std::uint16_t>(r.second / 2 | r.minute << 5 | r.hour << 11);
            std::uint16_t date = static_cast<std::uint16_t>(r.day | r.month << 5 | (r.year - 1980) << 9);
            std::int64_t seconds = dos_unpack_time(time, date);
            std::uint16_t time2 = 0, date2 = 0;
            dos_pack_time(seconds, time2, date2);
            EXPECT_EQ(time2, time) << zone << " " << r.year;
            EXPECT_EQ(date2, date) << zone << " " << r.year;
            // Every row has an even second, so one second later must pack to the same time value:
            // the two-second field truncates.
            dos_pack_time(seconds + 1, time2, date2);  // odd seconds round down
            EXPECT_EQ(time2, time) << zone << " " << r.year;
        }
        // Starting from nonzero values means the zeros checked next must come from the call.
        std::uint16_t time = 1, date = 1;
        // Zero seconds is in 1970, before the earliest packable moment, so it clamps to 1980-01-01
        // 00:00:00: time 0, date 1 | 1<<5 = 33.
        dos_pack_time(0, time, date);  // 1970
        EXPECT_EQ(time, 0);
        EXPECT_EQ(date, 1 | 1 << 5);
        // Moments past the 7-bit year field (1980 + 127 = 2107) clamp to the last packable moment,
        // 2107-12-31 23:59:58, even at INT64_MAX.
        for (std::int64_t late : {std::int64_t(5000000000), std::int64_t(1) << 60, INT64_MAX}) {  // 2128 and beyond
            dos_pack_time(late, time, date);
            EXPECT_EQ(time, 29 | 59 << 5 | 23 << 11) << late;
            EXPECT_EQ(date, 31 | 12 << 5 | 127 << 9) << late;
        }
        // The most negative value clamps to the earliest moment, as 1970 does.
        dos_pack_time(INT64_MIN, time, date);
        EXPECT_EQ(time, 0);
        EXPECT_EQ(date, 1 | 1 << 5);
    }
    {
        scoped_env tz("TZ", "UTC0");
        // In UTC the earliest DOS moment lies 315532800 seconds after the Unix epoch.
        EXPECT_EQ(dos_unpack_time(0, 1 | 1 << 5), 315532800);  // 1980-01-01 00:00:00 UTC
    }
}

// Times set and read through a handle are local to TZ. JST-9 is UTC+9, so 2020-06-15 09:30:10
// local is stored as 00:30:10 UTC, st_mtime 1592181010. The handle is opened for reading only, and
// setting the time still succeeds.
TEST(DosTime, SetThroughHandleFollowsTz) {
    temp_dir dir;
    std::string name = dir.file("f");
    write_file_text(name, "x");
    scoped_env tz("TZ", "JST-9");
    dos_handle handle = -1;
    ASSERT_EQ(dos_open(name, DOS_OPEN_READ, handle), DOS_OK);
    // A seconds field of 5 stands for 10 seconds.
    std::uint16_t time = 5 | 30 << 5 | 9 << 11;       // 09:30:10
    std::uint16_t date = 15 | 6 << 5 | (2020 - 1980) << 9;  // 2020-06-15
    ASSERT_EQ(dos_set_file_time(handle, time, date), DOS_OK);
    std::uint16_t time2 = 0, date2 = 0;
    ASSERT_EQ(dos_get_file_time(handle, time2, date2), DOS_OK);
    EXPECT_EQ(time2, time);
    EXPECT_EQ(date2, date);
    ASSERT_EQ(dos_close(handle), DOS_OK);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // The check reads the host file after the close, so the time must have reached the file
    // itself.
    EXPECT_EQ(st.st_mtime, 1592181010);  // 2020-06-15 00:30:10 UTC
}

// Several host errors collapse onto one DOS code: EISDIR into access denied like EACCES, and EFBIG
// and EDQUOT into disk full like ENOSPC.
TEST(DosErrors, ErrnoMapping) {
    const std::pair<int, int> rows[] = {
        {ENOENT, DOS_ERR_FILE_NOT_FOUND}, {ENOTDIR, DOS_ERR_PATH_NOT_FOUND},
        {EMFILE, DOS_ERR_TOO_MANY_OPEN},  {EACCES, DOS_ERR_ACCESS_DENIED},
        {EISDIR, DOS_ERR_ACCESS_DENIED},  {EBADF, DOS_ERR_INVALID_HANDLE},
        {ENOMEM, DOS_ERR_NO_MEMORY},      {EXDEV, DOS_ERR_NOT_SAME_DEVICE},
        {EROFS, DOS_ERR_WRITE_PROTECT},   {ENOSPC, DOS_ERR_DISK_FULL},
        {EFBIG, DOS_ERR_DISK_FULL},       {EDQUOT, DOS_ERR_DISK_FULL},
        {EEXIST, DOS_ERR_FILE_EXISTS},
    };
    for (const auto& [error_number, code] : rows) {
        EXPECT_EQ(dos_error_from_errno(error_number), code) << error_number;
    }
    EXPECT_STREQ(dos_error_text(DOS_ERR_FILE_NOT_FOUND), "File not found");
    EXPECT_STREQ(dos_error_text(DOS_ERR_DISK_FULL), "Disk full");
}

// Creating on a full disk gives "disk full", on a read-only file system
// "write protected", in both name modes: callers can tell them from a name
// that cannot be made. Runs in a child with a private small tmpfs (needs
// root; skipped otherwise).
TEST(DosErrors, CreatingOnFullOrReadOnlyDisk) {
    // The child needs root to make its own mount namespace and tmpfs.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    // The child exits with this code when it cannot set up the file system, so the parent skips
    // rather than fails.
    constexpr int CANNOT_MOUNT = 77;
    struct check {
        const char* what;
        int expected;
    };
    // The order must match results[] in the child. The child exits with 1 + i for the first index
    // i whose code differs, and the parent maps that back to checks[i].what.
    const check checks[] = {
        {"create new on a full disk", DOS_ERR_DISK_FULL},      {"create on a full disk", DOS_ERR_DISK_FULL},
        {"make directory on a full disk", DOS_ERR_DISK_FULL},  {"DOS names: create new on a full disk", DOS_ERR_DISK_FULL},
        {"create new, read-only", DOS_ERR_WRITE_PROTECT},      {"create, read-only", DOS_ERR_WRITE_PROTECT},
        {"make directory, read-only", DOS_ERR_WRITE_PROTECT},  {"rename, read-only", DOS_ERR_WRITE_PROTECT},
        {"DOS names: make directory, read-only", DOS_ERR_WRITE_PROTECT},
    };
    temp_dir dir;
    // Forking keeps the mounts and the environment changes inside the child; the parent reads only
    // its exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new mount namespace with every mount made private keeps the tmpfs from showing outside
        // the child. The tmpfs has 64 KiB and 8 inodes, so a few empty files fill it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") != 0) {
            _exit(CANNOT_MOUNT);
        }
        std::string d = dir.path + "/";
        dos_handle handle = -1;
        int code = DOS_OK;
        // Empty files are created until one is refused, and the refusing code becomes results[0].
        // If all 100 succeed, code stays DOS_OK and the first check fails.
        for (int i = 0; i < 100 && code == DOS_OK; ++i) {
            code = dos_create_new(d + "F" + std::to_string(i), DOS_ATTR_NORMAL, handle);
            if (code == DOS_OK) dos_close(handle);
        }
        int results[9];
        results[0] = code;
        results[1] = dos_create(d + "G", DOS_ATTR_NORMAL, handle);
        results[2] = dos_make_directory(d + "H");
        // The layer switches to DOS names for this one create, then back to host names for the
        // next calls.
        setenv("HOSTDOS_NAMES", "dos", 1);
        results[3] = dos_create_new(d + "new.txt", DOS_ATTR_NORMAL, handle);
        unsetenv("HOSTDOS_NAMES");
        // Freeing one file leaves room, so the refusals after the remount come from the read-only
        // state and not from a full disk.
        dos_delete(d + "F0");  // room again, so only the read-only state refuses
        // A failed remount counts as a setup problem, not as a failed check.
        if (mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(CANNOT_MOUNT);
        results[4] = dos_create_new(d + "A", DOS_ATTR_NORMAL, handle);
        results[5] = dos_create(d + "B", DOS_ATTR_NORMAL, handle);
        results[6] = dos_make_directory(d + "C");
        // F1 exists from the filling loop, so only the read-only state can refuse this rename.
        results[7] = dos_rename(d + "F1", d + "D");
        setenv("HOSTDOS_NAMES", "dos", 1);
        // "sub" is a valid DOS name, so a refusal here cannot be the name check's path-not-found.
        results[8] = dos_make_directory(d + "sub");
        for (int i = 0; i < 9; ++i) {
            if (results[i] != checks[i].expected) _exit(1 + i);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must have exited normally, not been killed. Status 0 means every check matched.
    ASSERT_TRUE(WIFEXITED(status));
    int result = WEXITSTATUS(status);
    if (result == CANNOT_MOUNT) GTEST_SKIP() << "no private tmpfs here";
    // Statuses 1 to 9 name the first differing check; anything else is reported generically.
    EXPECT_EQ(result, 0) << (result > 0 && result <= 9 ? checks[result - 1].what : "child failed");
}

// The codes the calls give for the situations DOS tells apart.
TEST(DosErrors, CallsGiveDosCodes) {
    // The setup is a file, a read-only file, a directory and a dangling symlink. The checks then
    // cover the code each call gives in each situation DOS tells apart.
    temp_dir dir;
    write_file_text(dir.file("file"), "x");
    write_file_text(dir.file("readonly"), "x");
    chmod(dir.file("readonly").c_str(), 0444);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    dos_handle handle = -1;

    EXPECT_EQ(dos_open(dir.file("missing"), DOS_OPEN_READ, handle), DOS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_open(dir.file("nodir/file"), DOS_OPEN_READ, handle), DOS_ERR_PATH_NOT_FOUND);
    // A path through a regular file is a missing path, not a missing file.
    EXPECT_EQ(dos_open(dir.file("file/x"), DOS_OPEN_READ, handle), DOS_ERR_PATH_NOT_FOUND);
    // Opening a directory as a file is refused with access denied.
    EXPECT_EQ(dos_open(dir.file("dir"), DOS_OPEN_READ, handle), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_open(dir.file("readonly"), DOS_OPEN_WRITE, handle), DOS_ERR_ACCESS_DENIED);
    // 7 is not an access mode the layer accepts.
    EXPECT_EQ(dos_open(dir.file("file"), 7, handle), DOS_ERR_INVALID_ACCESS);
    // A: is not a drive the layer accepts.
    EXPECT_EQ(dos_open("A:\\file", DOS_OPEN_READ, handle), DOS_ERR_INVALID_DRIVE);
    EXPECT_EQ(dos_create(dir.file("readonly"), 0, handle), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_create(dir.file("dir"), 0, handle), DOS_ERR_ACCESS_DENIED);
    // The dangling symlink counts as an existing name. The check after the loop shows that trying
    // to create over it did not make the file it points to.
    for (const char* name : {"file", "dir", "dangling"}) {
        EXPECT_EQ(dos_create_new(dir.file(name), 0, handle), DOS_ERR_FILE_EXISTS) << name;
    }
    EXPECT_FALSE(file_exists(dir.file("nowhere")));
    EXPECT_EQ(dos_make_directory(dir.file("dir")), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_make_directory(dir.file("file")), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_make_directory(dir.file("nodir/new")), DOS_ERR_PATH_NOT_FOUND);
    // Deleting a read-only file is refused, even though the host directory would allow unlinking
    // it.
    EXPECT_EQ(dos_delete(dir.file("readonly")), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_delete(dir.file("dir")), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_delete(dir.file("missing")), DOS_ERR_FILE_NOT_FOUND);
    // Renaming onto an existing name is refused; the read afterwards shows the target kept its
    // contents.
    EXPECT_EQ(dos_rename(dir.file("file"), dir.file("readonly")), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_rename(dir.file("missing"), dir.file("other")), DOS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(read_file_text(dir.file("readonly")), "x");

    ASSERT_EQ(dos_open(dir.file("file"), DOS_OPEN_WRITE, handle), DOS_OK);
    char byte = 0;
    std::size_t count = 0;
    // A handle opened for writing only refuses reads.
    EXPECT_EQ(dos_read(handle, &byte, 1, count), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_close(handle), DOS_OK);
    // After the close the number is no longer a handle: both a read and a second close give
    // invalid handle.
    EXPECT_EQ(dos_read(handle, &byte, 1, count), DOS_ERR_INVALID_HANDLE);
    EXPECT_EQ(dos_close(handle), DOS_ERR_INVALID_HANDLE);

    std::uint8_t attributes = 0;
    ASSERT_EQ(dos_get_attributes(dir.file("readonly"), attributes), DOS_OK);
    EXPECT_EQ(attributes, DOS_ATTR_READ_ONLY);
    // Clearing the read-only attribute is what lets the delete succeed.
    ASSERT_EQ(dos_set_attributes(dir.file("readonly"), DOS_ATTR_NORMAL), DOS_OK);
    EXPECT_EQ(dos_delete(dir.file("readonly")), DOS_OK);
    // "." and ".." name a directory, not a hidden entry; a trailing
    // separator still names the directory before it.
    ASSERT_EQ(mkdir(dir.file(".hidden").c_str(), 0755), 0);
    // A dot-named directory gets the hidden bit along with the directory bit, also when given with
    // a trailing separator.
    const std::pair<std::string, std::uint8_t> directories[] = {
        {dir.file("dir"), DOS_ATTR_DIRECTORY},
        {dir.file("dir\\"), DOS_ATTR_DIRECTORY},
        {dir.file("dir/."), DOS_ATTR_DIRECTORY},
        {dir.file("dir\\.."), DOS_ATTR_DIRECTORY},
        {dir.file(".hidden"), DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN},
        {dir.file(".hidden\\"), DOS_ATTR_DIRECTORY | DOS_ATTR_HIDDEN},
    };
    for (const auto& [path, expected] : directories) {
        ASSERT_EQ(dos_get_attributes(path, attributes), DOS_OK) << path;
        EXPECT_EQ(attributes, expected) << path;
    }

    // Creating with the read-only attribute gives a read-only file, whether
    // the name is new or an existing file is truncated; the handle still writes.
    for (const char* name : {"new", "file"}) {
        // The first pass makes a new file; the second truncates "file", which still holds "x"
        // here.
        ASSERT_EQ(dos_create(dir.file(name), DOS_ATTR_READ_ONLY, handle), DOS_OK) << name;
        ASSERT_EQ(dos_write(handle, "ab", 2, count), DOS_OK) << name;
        EXPECT_EQ(count, 2u) << name;
        EXPECT_EQ(dos_close(handle), DOS_OK) << name;
        ASSERT_EQ(dos_get_attributes(dir.file(name), attributes), DOS_OK) << name;
        EXPECT_EQ(attributes, DOS_ATTR_READ_ONLY) << name;
        EXPECT_EQ(read_file_text(dir.file(name)), "ab") << name;
    }
}

// HOSTDOS_ROOT is given with a trailing slash. The rows show the slash is not doubled when names
// are joined, and that "/" maps to the root itself.
TEST(DosPath, RootMappingAndCurrentDirectory) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    scoped_env root("HOSTDOS_ROOT", dir.path + "/");
    struct row {
        const char* dos_path;
        std::string host;
    };
    const row rows[] = {
        {"\\tarchange.lst", dir.path + "/tarchange.lst"},
        {"C:\\X\\Y", dir.path + "/X/Y"},
        {"c:/x", dir.path + "/x"},
        {"/", dir.path},
        {"C:name", "name"},
        {"sub\\name", "sub/name"},
        {"", "."},
    };
    for (const row& r : rows) {
        std::string host;
        EXPECT_EQ(dos_host_path(r.dos_path, host), DOS_OK) << r.dos_path;
        EXPECT_EQ(host, r.host) << r.dos_path;
    }
    std::string host;
    // Of the drive letters tried, only C: maps; B: gives invalid drive.
    EXPECT_EQ(dos_host_path("B:\\x", host), DOS_ERR_INVALID_DRIVE);
    EXPECT_EQ(dos_current_drive(), 2);

    std::vector<char> old(4096);
    ASSERT_NE(getcwd(old.data(), old.size()), nullptr);
    // The process's current directory decides the DOS one. Inside the root at sub it is "sub",
    // with no drive and no leading separator.
    ASSERT_EQ(chdir(dir.file("sub").c_str()), 0);
    std::string current;
    EXPECT_EQ(dos_current_directory(current), DOS_OK);
    EXPECT_EQ(current, "sub");
    // ".." stops at the root of drive C:; a path that climbs above it is
    // not found. The current directory here is C:\sub.
    const row within[] = {
        {"..\\x", "../x"},
        {"C:..", ".."},
        {"\\sub\\..\\x", dir.path + "/sub/../x"},
        {"C:\\a\\.\\..\\b\\", dir.path + "/a/./../b/"},
    };
    // Paths that stay at or below the root map with "." and ".." left in place, not folded away.
    for (const row& r : within) {
        EXPECT_EQ(dos_host_path(r.dos_path, host), DOS_OK) << r.dos_path;
        EXPECT_EQ(host, r.host) << r.dos_path;
    }
    // Each of these climbs above the root of C:, whether the path is absolute, drive-relative or
    // relative to the current C:\sub, and dos_open gives the same code as the mapping.
    for (const char* above : {"\\..", "C:\\..\\x", "/sub/../../x", "C:\\a\\..\\..\\b", "..\\..", "C:..\\..\\x"}) {
        EXPECT_EQ(dos_host_path(above, host), DOS_ERR_PATH_NOT_FOUND) << above;
        dos_handle handle = -1;
        EXPECT_EQ(dos_open(above, DOS_OPEN_READ, handle), DOS_ERR_PATH_NOT_FOUND) << above;
    }
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_EQ(dos_current_directory(current), DOS_OK);
    EXPECT_EQ(current, "");
    // At the root itself, a single ".." already climbs above it.
    EXPECT_EQ(dos_host_path("..\\x", host), DOS_ERR_PATH_NOT_FOUND);
    // This restores the process directory for the tests that follow.
    ASSERT_EQ(chdir(old.data()), 0);
}

// A seek whose target cannot be a file position fails and moves nothing.
TEST(DosHandle, SeekOutOfRangeMovesNothing) {
    temp_dir dir;
    std::string name = dir.file("f");
    write_file_text(name, "0123456789");
    dos_handle handle = -1;
    ASSERT_EQ(dos_open(name, DOS_OPEN_READ, handle), DOS_OK);
    struct row {
        int origin;
        std::int64_t offset;
    };
    const row rows[] = {
        {DOS_SEEK_SET, -1},         {DOS_SEEK_CUR, -5},        {DOS_SEEK_END, -11},
        {DOS_SEEK_CUR, INT64_MAX},  {DOS_SEEK_END, INT64_MAX}, {DOS_SEEK_CUR, INT64_MIN},
        {DOS_SEEK_END, INT64_MIN},
    };
    std::int64_t position = 0;
    // Starting from position 4 means a failed seek that reset or moved the position would show.
    ASSERT_EQ(dos_seek(handle, 4, DOS_SEEK_SET, position), DOS_OK);
    // Each target is negative or leaves the 64-bit range. From 4, -5 gives -1; from the end of 10
    // bytes, -11 gives -1; INT64_MAX past 4 or 10 overflows, and INT64_MIN gives a negative
    // target.
    for (const row& r : rows) {
        EXPECT_EQ(dos_seek(handle, r.offset, r.origin, position), DOS_ERR_INVALID_FUNCTION) << r.origin << " " << r.offset;
        ASSERT_EQ(dos_seek(handle, 0, DOS_SEEK_CUR, position), DOS_OK);
        EXPECT_EQ(position, 4) << r.origin << " " << r.offset;
    }
    char byte = 0;
    std::size_t count = 0;
    // Reading the byte at 4 shows that the host file offset did not move either.
    ASSERT_EQ(dos_read(handle, &byte, 1, count), DOS_OK);
    EXPECT_EQ(byte, '4');
    EXPECT_EQ(dos_close(handle), DOS_OK);
}

// Mixed reads, seeks and writes on one handle see the file as if every call
// went straight to the disk.
TEST(DosHandle, BuffersKeepLogicalPosition) {
    // model mirrors what the file must hold: the starting pattern i*7 % 251, with every write
    // applied at the expected position.
    temp_dir dir;
    std::string name = dir.file("data");
    std::vector<std::uint8_t> model(300000);
    for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::uint8_t>(i * 7 % 251);
    write_file_bytes(name, model);

    dos_handle handle = -1;
    ASSERT_EQ(dos_open(name, DOS_OPEN_READ_WRITE, handle), DOS_OK);
    std::int64_t position = 0;
    // The buffer is big enough for the largest step, the 70000-byte read.
    std::vector<std::uint8_t> buffer(70000);
    // Each step: seek (origin, offset) or not, then read or write count bytes.
    struct step {
        int origin;  // -1: no seek
        std::int64_t offset;
        bool write;
        std::size_t count;
    };
    // The steps mix small and large reads, backward and forward seeks, and writes in the middle
    // and past the end. A read-ahead or gathered write left over from one step would show as wrong
    // bytes or a wrong position in the next.
    const step steps[] = {
        {-1, 0, false, 512},   {-1, 0, false, 512},     {-1, 0, false, 512},  {-1, 0, false, 16384},
        {DOS_SEEK_CUR, -600, false, 100},                {DOS_SEEK_SET, 10, false, 512},
        {-1, 0, true, 33},     {-1, 0, false, 512},     {-1, 0, false, 1000}, {DOS_SEEK_CUR, 5000, false, 70000},
        {-1, 0, false, 512},   {DOS_SEEK_END, -100, false, 512},              {-1, 0, false, 512},
        {DOS_SEEK_SET, 299990, true, 20},                {DOS_SEEK_SET, 0, false, 512},
        {-1, 0, false, 512},   {-1, 0, false, 512},     {-1, 0, false, 512},  {-1, 0, true, 3},
        {DOS_SEEK_CUR, -3, false, 512},
        // Sequential writes are gathered, past the end of the file too; a
        // seek, a read or a seek from the end sees them.
        {DOS_SEEK_SET, 1000, true, 512}, {-1, 0, true, 512},     {-1, 0, true, 40000},  {-1, 0, true, 30000},
        {-1, 0, false, 512},   {DOS_SEEK_SET, 1500, false, 700}, {-1, 0, true, 100},    {-1, 0, true, 200},
        {DOS_SEEK_CUR, -250, false, 300},                {DOS_SEEK_SET, 299000, true, 512},
        {-1, 0, true, 5000},   {DOS_SEEK_END, -10, false, 512},  {-1, 0, true, 7},      {-1, 0, true, 9},
        {DOS_SEEK_CUR, -20, false, 512},
    };
    std::int64_t expected_position = 0;
    int k = 0;
    for (const step& s : steps) {
        // k++ here leaves k one more than the step index inside the body, so each write uses
        // different byte values.
        SCOPED_TRACE(k++);
        if (s.origin >= 0) {
            ASSERT_EQ(dos_seek(handle, s.offset, s.origin, position), DOS_OK);
            // The expected position is counted from 0, from the tracked position, or from the
            // model's size. The model's size already includes writes the layer may still be
            // gathering, so a seek from the end must count them.
            std::int64_t base = s.origin == DOS_SEEK_SET ? 0 : s.origin == DOS_SEEK_CUR ? expected_position
                                                                                       : std::int64_t(model.size());
            expected_position = base + s.offset;
            ASSERT_EQ(position, expected_position);
        }
        std::size_t count = 0;
        if (s.write) {
            for (std::size_t i = 0; i < s.count; ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i + k);
            ASSERT_EQ(dos_write(handle, buffer.data(), s.count, count), DOS_OK);
            ASSERT_EQ(count, s.count);
            // A write past the end grows the model, as it grows the file.
            if (model.size() < expected_position + s.count) model.resize(expected_position + s.count);
            std::copy(buffer.begin(), buffer.begin() + s.count, model.begin() + expected_position);
        } else {
            ASSERT_EQ(dos_read(handle, buffer.data(), s.count, count), DOS_OK);
            // Reads past the end give fewer bytes or none: the count is what lies between the
            // position and the model's end.
            std::size_t available = model.size() - std::min<std::size_t>(model.size(), expected_position);
            ASSERT_EQ(count, std::min(s.count, available));
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + count, model.begin() + expected_position));
        }
        expected_position += static_cast<std::int64_t>(count);
        // After every step, the position the layer reports must match, whatever it holds in
        // buffers.
        ASSERT_EQ(dos_seek(handle, 0, DOS_SEEK_CUR, position), DOS_OK);
        ASSERT_EQ(position, expected_position);
    }
    ASSERT_EQ(dos_close(handle), DOS_OK);
    // The close must have written out every gathered byte, and the file must equal the model
    // exactly.
    EXPECT_EQ(read_file_bytes(name), model);
}

// One call on a file made under a file size limit: w writes value bytes
// times times (stopping at the first that does not write them all), s and e
// seek to value from the start or the end, r reads value bytes, t sets the
// file time, c closes.
struct limited_step {
    // This is the step letter, as described above.
    char kind;
    std::int64_t value = 0;
    // The repeat count, used only by 'w'.
    int times = 1;
};

// Creates path in a child process whose file size limit is limit_blocks * 512
// bytes, with SIGXFSZ ignored (a write then stops short, or fails with
// EFBIG), and runs the steps. Returns what each gave, separated by blanks: a
// write "ok" or "code/count", a read "code/count", a seek "code@position"
// with the position it leaves, the others their code.
std::string run_limited(const std::string& path, long limit_blocks, const std::vector<limited_step>& steps) {
    // The child reports through a pipe, since its results live only in its own memory.
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        struct rlimit limit;
        // Both the soft and the hard limit are set to limit_blocks * 512; with 2 blocks that is
        // 1024 bytes.
        limit.rlim_cur = limit.rlim_max = rlim_t(limit_blocks) * 512;
        setrlimit(RLIMIT_FSIZE, &limit);
        // With SIGXFSZ ignored, a write past the limit returns instead of ending the child.
        signal(SIGXFSZ, SIG_IGN);
        std::string report;
        dos_handle handle = -1;
        // A failed create is reported first; the steps still run, on handle -1.
        int code = dos_create(path, DOS_ATTR_NORMAL, handle);
        if (code != DOS_OK) report = "create " + std::to_string(code);
        std::vector<std::uint8_t> data(65536, 'x');
        for (const limited_step& step : steps) {
            std::string result;
            std::size_t count = 0;
            std::int64_t position = 0;
            if (step.kind == 'w') {
                result = "ok";
                for (int i = 0; i < step.times; ++i) {
                    code = dos_write(handle, data.data(), std::size_t(step.value), count);
                    // The repeat stops at the first short or failed write and reports that one.
                    // "ok" means every repeat wrote all its bytes.
                    if (code != DOS_OK || count != std::size_t(step.value)) {
                        result = std::to_string(code) + "/" + std::to_string(count);
                        break;
                    }
                }
            } else if (step.kind == 'r') {
                code = dos_read(handle, data.data(), std::size_t(step.value), count);
                result = std::to_string(code) + "/" + std::to_string(count);
            } else if (step.kind == 's' || step.kind == 'e') {
                code = dos_seek(handle, step.value, step.kind == 's' ? DOS_SEEK_SET : DOS_SEEK_END, position);
                // A second seek by 0 from the current position reads back where the handle is
                // left, also when the first seek failed.
                dos_seek(handle, 0, DOS_SEEK_CUR, position);
                result = std::to_string(code) + "@" + std::to_string(position);
            } else if (step.kind == 't') {
                // This sets 1980-01-01 00:00:00 (time 0, date 33).
                result = std::to_string(dos_set_file_time(handle, 0, 1 | 1 << 5));
            } else {
                // Any other letter closes the handle.
                result = std::to_string(dos_close(handle));
            }
            report += (report.empty() ? "" : " ") + result;
        }
        ssize_t ignored = write(pipe_ends[1], report.data(), report.size());
        (void)ignored;
        // _exit ends the child without running exit handlers inherited from the parent's test
        // framework.
        _exit(0);
    }
    // Closing its own write end lets the parent see end of file once the child has exited.
    close(pipe_ends[1]);
    std::string report;
    char chunk[256];
    ssize_t n;
    while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0) report.append(chunk, std::size_t(n));
    close(pipe_ends[0]);
    int status = 0;
    // The exit status is not checked; a child that died early shows as a short report.
    waitpid(child, &status, 0);
    return report;
}

// The first write after an open, a seek or a failure goes straight to the
// file, so its short count shows at once; bytes gathered after it that do not
// land fail whichever call writes them out. Disk full is code 39.
TEST(DosHandle, FullDiskShowsWhereTheBytesLand) {
    // Each row names the call where a full disk shows, with the expected report and file size.
    // With limit 2, the file holds at most 1024 bytes.
    struct row {
        const char* name;
        long limit_blocks;
        std::vector<limited_step> steps;
        const char* expected;
        std::size_t size;  // of the file afterwards
    };
    // Trace of "at a seek": three 512-byte writes are gathered, so all report ok. The seek to 0
    // writes them out, but only 1024 of the 1536 bytes fit, so it gives 39 and leaves the handle
    // at 1024, where the landed bytes end. The close has nothing left and gives 0. In "first write
    // after the create", the 1500-byte write goes straight to the file and reports 0/1024.
    const row rows[] = {
        {"first write after the create", 2, {{'w', 1500}, {'w', 512}, {'c'}}, "0/1024 39/0 0", 1024},
        {"first write after a seek", 2, {{'w', 100}, {'w', 100}, {'s', 1014}, {'w', 22}, {'c'}},
         "ok ok 0@1014 0/10 0", 1024},
        {"at the close", 2, {{'w', 512, 4}, {'c'}}, "ok 39", 1024},
        {"at a later write", 40, {{'w', 512, 1000}, {'s', 20480}, {'w', 512}, {'c'}},
         "39/0 0@20480 39/0 0", 20480},
        {"at a seek", 2, {{'w', 512, 3}, {'s', 0}, {'c'}}, "ok 39@1024 0", 1024},
        {"at a seek from the end", 2, {{'w', 512, 3}, {'e', 0}, {'c'}}, "ok 39@1024 0", 1024},
        {"at a read", 2, {{'w', 512, 3}, {'r', 10}, {'c'}}, "ok 39/0 0", 1024},
        {"at setting the time", 2, {{'w', 512, 3}, {'t'}, {'c'}}, "ok 39 0", 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        std::string name = dir.file("f");
        // Both the report and the final size are checked, so a call that hid the failure or lost
        // landed bytes shows either way.
        EXPECT_EQ(run_limited(name, r.limit_blocks, r.steps), r.expected);
        EXPECT_EQ(read_file_bytes(name).size(), r.size);
    }
}

}  // namespace
