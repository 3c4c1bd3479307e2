// lsvol and unvol on the archives of today's producers, made at test time:
// GNU tar in every format, bsdtar, git archive and Python's tarfile, with long
// names and paths, names beyond ASCII, times before 1970 and after 2106, hard
// and symbolic links, a 9 GiB sparse member and directory entries with a size.
// Each listing is compared line by line with GNU tar's (offsets with Python's
// tarfile, which counts an entry from its first metadata record too), and each
// extraction file by file with GNU tar's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr long EARLIEST_DOS_TIME = 315532800;   // 1980-01-01 00:00:00 UTC
constexpr long LATEST_DOS_TIME = 4354819198;    // 2107-12-31 23:59:58 UTC

std::string lsvol_path() { return std::string(HOSTDOS_BIN_DIR) + "/lsvol"; }
std::string unvol_path() { return std::string(HOSTDOS_BIN_DIR) + "/unvol"; }

run_options utc(const std::string& directory = "")
{
    run_options options;
    options.directory = directory;
    options.env = {{"TZ", "UTC0"}};
    return options;
}

// The source trees, made once: plain (what every format stores), deep (paths
// over 155 bytes in components of at most 100), long (long components and
// link targets, names beyond ASCII, times outside 1970-2106) and sparse (a
// 9 GiB file of holes with data at its start, past 4 GiB and at its end).
constexpr const char* MAKE_TREES = R"(set -e
mkdir -p src/plain/sub/deeper src/plain/empty
cd src/plain
for n in 0 1 511 512 513 70000; do head -c $n /dev/urandom > sub/f$n; done
printf 'text\n' > notes.txt
chmod 444 notes.txt
chmod 600 sub/f511
ln -s notes.txt link
ln sub/f512 hard
touch -d '1999-12-31 23:59:59 UTC' sub/f1
touch -d '2040-02-29 08:00:00 UTC' sub/f513
touch -d '1975-06-01 10:00:00 UTC' sub/f0
cd ../..
d60=$(printf 'd%.0s' $(seq 60)); e60=$(printf 'e%.0s' $(seq 60)); f90=$(printf 'f%.0s' $(seq 90))
mkdir -p src/deep/$d60/$e60
printf 'deep\n' > src/deep/$d60/$e60/$f90
printf 'short\n' > src/deep/$d60/short
mkdir -p src/long
cd src/long
for n in 99 100 101 155 156 200 255; do printf "$n\n" > $(printf 'n%.0s' $(seq $n) | head -c $n); done
dir=$(printf 'D%.0s' $(seq 120))
mkdir -p $dir/$(printf 'E%.0s' $(seq 120))/$(printf 'F%.0s' $(seq 80))
printf 'below\n' > $dir/$(printf 'E%.0s' $(seq 120))/$(printf 'F%.0s' $(seq 80))/file.txt
ln -s $dir/$(printf 'E%.0s' $(seq 120))/$(printf 'F%.0s' $(seq 80))/file.txt longlink
printf 'caf\xc3\xa9\n' > 'caf'$'\xc3\xa9''-'$'\xe2\x82\xac''.txt'
printf 'old\n' > before1970
touch -d '1960-03-04 05:06:07 UTC' before1970
printf 'future\n' > after2106
touch -d '2200-01-01 00:00:02 UTC' after2106
cd ../..
mkdir -p src/sparse
truncate -s 9G src/sparse/big.img
printf 'head of the file' | dd of=src/sparse/big.img conv=notrunc status=none
printf 'past four gibibytes' | dd of=src/sparse/big.img bs=1 seek=4294968296 conv=notrunc status=none
printf 'tail' | dd of=src/sparse/big.img bs=1 seek=9663676412 conv=notrunc status=none
touch -d '2021-05-06 07:08:09 UTC' src/sparse/big.img
ln src/sparse/big.img src/sparse/same.img
)";

// Python's tarfile, for its archives and for the offsets of the entries.
constexpr const char* PYTHON_ARCHIVE = R"(import sys, tarfile
fmt = {'pax': tarfile.PAX_FORMAT, 'gnu': tarfile.GNU_FORMAT}[sys.argv[2]]
with tarfile.open(sys.argv[1], 'w', format=fmt) as t:
    for name in sys.argv[3:]:
        t.add('src/' + name, arcname=name)
)";
constexpr const char* PYTHON_OFFSETS = R"(import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        print(m.offset)
)";

struct archives : testing::Test {
    static temp_dir* dir;
    static void SetUpTestSuite()
    {
        dir = new temp_dir;
        write_file_text(dir->file("make.sh"), MAKE_TREES);
        write_file_text(dir->file("archive.py"), PYTHON_ARCHIVE);
        write_file_text(dir->file("offsets.py"), PYTHON_OFFSETS);
        run_result made = run_shell("cd " + shell_quote(dir->path) + " && bash make.sh");
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static std::string shell_in_dir(const std::string& command)
    {
        return "cd " + shell_quote(dir->path) + " && " + command;
    }
};
temp_dir* archives::dir = nullptr;

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Turns one line of `tar tv --full-time --utc` and the entry's offset into
// the lines lsvol prints for it: with mode letters and with offset and mode.
bool expected_lines(const std::string& tar_line, long long offset, std::string& letters, std::string& offsets)
{
    // -rw-r--r-- root/root      5000 2026-12-12 15:25:51.123 d/sub/big
    char perms[16], owner[64], date[32], time[40];
    long long size = 0;
    int used = 0;
    if (std::sscanf(tar_line.c_str(), "%15s %63s %lld %31s %39s %n", perms, owner, &size, date, time, &used) != 5)
        return false;
    std::string name = tar_line.substr(std::size_t(used));
    if (perms[0] == 'h') {
        std::size_t cut = name.find(" link to ");
        if (cut != std::string::npos)
            name = name.substr(0, cut);
    }
    std::string clock(time);
    clock = clock.substr(0, clock.find('.'));
    int mode = 0;
    for (int i = 0; i < 9; ++i)
        if (perms[1 + i] != '-')
            mode |= 1 << (8 - i);
    int year = 0, month = 0, day = 0;
    // Years before 1000 or after 9999 do not occur in these archives.
    if (std::sscanf(date, "%d-%d-%d", &year, &month, &day) != 3)
        return false;
    char first[16], rest[96];
    std::snprintf(first, sizeof first, "%c%c%c%c", perms[0] == 'd' ? 'd' : '-', perms[1], perms[2], perms[3]);
    std::snprintf(rest, sizeof rest, " %s %02d %s %d %9lld ", MONTHS[month - 1], day, clock.c_str(), year, size);
    letters = first + std::string(rest) + name;
    char head[32];
    std::snprintf(head, sizeof head, "%08llx %6o", offset, mode);
    offsets = head + std::string(rest) + name;
    return true;
}

// lsvol's listings of the archive (letters and -v) against GNU tar's and
// Python's offsets.
void compare_listing(const std::string& archive)
{
    run_result tar = run_shell("tar tv --full-time --utc --quoting-style=literal -f " + shell_quote(archive), utc());
    ASSERT_EQ(tar.status, 0) << tar.err;
    run_result python = run_shell("python3 " + shell_quote(archives::dir->file("offsets.py")) + " " +
                                  shell_quote(archive));
    ASSERT_EQ(python.status, 0) << python.err;
    std::vector<std::string> tar_lines = split_lines(tar.out);
    std::vector<std::string> python_offsets = split_lines(python.out);
    ASSERT_EQ(tar_lines.size(), python_offsets.size()) << tar.out << python.out;
    run_result plain = run_program(lsvol_path(), {archive}, utc());
    run_result verbose = run_program(lsvol_path(), {"-v", archive}, utc());
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(plain.err, "");
    std::vector<std::string> plain_lines = split_lines(plain.out);
    std::vector<std::string> verbose_lines = split_lines(verbose.out);
    ASSERT_EQ(plain_lines.size(), tar_lines.size()) << plain.out << "--- tar:\n" << tar.out;
    ASSERT_EQ(verbose_lines.size(), tar_lines.size());
    for (std::size_t i = 0; i < tar_lines.size(); ++i) {
        std::string letters, offsets;
        ASSERT_TRUE(expected_lines(tar_lines[i], std::stoll(python_offsets[i]), letters, offsets)) << tar_lines[i];
        EXPECT_EQ(plain_lines[i], letters) << "tar: " << tar_lines[i];
        EXPECT_EQ(verbose_lines[i], offsets) << "tar: " << tar_lines[i];
    }
}

// True when two files hold the same bytes. Stretches that are holes in both
// are not read, so a 9 GiB sparse file compares in a moment.
bool same_content(const std::string& a, const std::string& b)
{
    int fa = open(a.c_str(), O_RDONLY);
    int fb = open(b.c_str(), O_RDONLY);
    struct stat sa{}, sb{};
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    off_t at = 0;
    while (same && at < sa.st_size) {
        off_t da = lseek(fa, at, SEEK_DATA);
        off_t db = lseek(fb, at, SEEK_DATA);
        off_t next = std::min(da < 0 ? sa.st_size : da, db < 0 ? sb.st_size : db);
        if (next > at) {
            at = next;  // zeros in both
            continue;
        }
        std::size_t want = std::size_t(std::min<off_t>(off_t(ba.size()), sa.st_size - at));
        same = pread(fa, ba.data(), want, at) == ssize_t(want) && pread(fb, bb.data(), want, at) == ssize_t(want) &&
               std::memcmp(ba.data(), bb.data(), want) == 0;
        at += off_t(want);
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

// Every file and directory that GNU tar extracted is in ours and nothing
// else: the same bytes, the mtime at DOS precision, the same owner-write bit.
// A symbolic link is an empty file in ours; a hard link a copy.
void compare_extraction(const std::string& gnu, const std::string& ours)
{
    std::size_t gnu_count = 0;
    for (const auto& e : fs::recursive_directory_iterator(gnu)) {
        ++gnu_count;
        std::string rel = e.path().lexically_relative(gnu).string();
        std::string mine = ours + "/" + rel;
        struct stat g{}, o{};
        ASSERT_EQ(lstat(e.path().c_str(), &g), 0) << rel;
        ASSERT_EQ(lstat(mine.c_str(), &o), 0) << rel << " missing";
        if (S_ISDIR(g.st_mode)) {
            EXPECT_TRUE(S_ISDIR(o.st_mode)) << rel;
            continue;
        }
        ASSERT_TRUE(S_ISREG(o.st_mode)) << rel;
        if (S_ISLNK(g.st_mode)) {
            EXPECT_EQ(o.st_size, 0) << rel;
            continue;
        }
        ASSERT_TRUE(S_ISREG(g.st_mode)) << rel;
        EXPECT_TRUE(same_content(mine, e.path().string())) << rel;
        // A sparse file (or a hard link to one) keeps its holes.
        if (g.st_size > (1L << 30)) {
            EXPECT_LT(long(o.st_blocks) * 512, 1L << 24) << rel;
        }
        long expected = std::clamp<long>(long(g.st_mtime) & ~1L, EARLIEST_DOS_TIME, LATEST_DOS_TIME);
        EXPECT_EQ(long(o.st_mtime), expected) << rel;
        EXPECT_EQ(o.st_mode & S_IWUSR, g.st_mode & S_IWUSR) << rel;
    }
    std::size_t our_count = 0;
    for (auto it = fs::recursive_directory_iterator(ours); it != fs::recursive_directory_iterator(); ++it)
        ++our_count;
    EXPECT_EQ(our_count, gnu_count);
}

// unvol in a drive C: of its own, extracting into run/, against GNU tar's
// extraction into gnu/.
void compare_with_gnu_extraction(const std::string& archive)
{
    temp_dir root;
    fs::create_directories(root.file("run"));
    fs::create_directories(root.file("gnu"));
    run_result gnu = run_shell("tar xf " + shell_quote(archive) + " -C " + shell_quote(root.file("gnu")));
    ASSERT_EQ(gnu.status, 0) << gnu.err;
    // With a root for drive C:, the archive's name is a DOS path below it.
    fs::copy_file(archive, root.file("a.tar"));
    run_options options = utc(root.file("run"));
    options.env.push_back({"HOSTDOS_ROOT", root.path});
    run_result r = run_program(unvol_path(), {"/a.tar"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_text(root.file("tarchange.lst")), "");
    compare_extraction(root.file("gnu"), root.file("run"));
}

struct producer {
    const char* name;
    std::string command;  // run in the test directory; writes the archive named by $A
};

void check_producers(const std::vector<producer>& producers)
{
    for (const producer& p : producers) {
        SCOPED_TRACE(p.name);
        std::string archive = archives::dir->file(std::string(p.name) + ".tar");
        run_result made = run_shell(archives::shell_in_dir("A=" + shell_quote(archive) + " && " + p.command));
        ASSERT_EQ(made.status, 0) << p.command << "\n" << made.err;
        compare_listing(archive);
        compare_with_gnu_extraction(archive);
    }
}

TEST_F(archives, gnu_tar_formats)
{
    check_producers({
        {"gnu-v7", "tar --format=v7 -cf $A -C src plain"},
        {"gnu-oldgnu", "tar --format=oldgnu -cf $A -C src plain long"},
        {"gnu-gnu", "tar --format=gnu -cf $A -C src plain long deep"},
        {"gnu-ustar", "tar --format=ustar -cf $A -C src plain deep"},
        {"gnu-posix", "tar --format=posix -cf $A -C src plain long deep"},
        {"gnu-label", "tar --format=gnu -V 'Backup of plain' -cf $A -C src plain"},
        // What dpkg puts in a package: "./" first, then "./usr/" and so on.
        {"gnu-dot-first", "tar --format=gnu -cf $A -C src/plain ."},
        // A directory entry whose parents have none.
        {"gnu-no-parent-entries", "tar --format=gnu -cf $A -C src plain/sub/deeper deep"},
    });
}

// Builds a package of the plain tree with dpkg-deb and takes out its data member.
std::string deb_data(const std::string& compressor, const std::string& member)
{
    return "rm -rf pkg && mkdir -p pkg/DEBIAN pkg/usr/share && cp -r src/plain pkg/usr/share/demo && "
           "printf 'Package: demo\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: T <t@example.org>\\n"
           "Description: demo\\n' > pkg/DEBIAN/control && "
           "dpkg-deb -Z" + compressor + " --root-owner-group --build pkg demo.deb >/dev/null && "
           "ar p demo.deb " + member + " > $A";
}

TEST_F(archives, other_producers)
{
    check_producers({
        {"bsdtar-default", "bsdtar -cf $A -C src plain long deep"},
        {"bsdtar-pax", "bsdtar --format=pax -cf $A -C src plain long deep"},
        {"bsdtar-ustar", "bsdtar --format=ustar -cf $A -C src plain deep"},
        {"python-pax", "python3 archive.py $A pax plain long deep"},
        {"python-gnu", "python3 archive.py $A gnu plain long deep"},
        {"git-archive", "rm -rf repo && cp -r src/plain repo && cd repo && git init -q && git add -A && "
                        "git -c user.name=t -c user.email=t@t commit -qm t && git archive -o $A HEAD"},
        // The data member of a real Debian package, compressed as dpkg-deb writes it.
        {"deb-data-gzip", deb_data("gzip", "data.tar.gz")},
        {"deb-data-xz", deb_data("xz", "data.tar.xz")},
        // A directory with a size in its header and no data after it.
        {"directory-with-size", "python3 -c \"import tarfile, io, sys\n"
                                "with tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT) as t:\n"
                                "    d = tarfile.TarInfo('dir/'); d.type = tarfile.DIRTYPE; d.size = 4096\n"
                                "    d.mtime = 1500000000; t.addfile(d)\n"
                                "    f = tarfile.TarInfo('dir/after'); f.size = 5; f.mtime = 1500000000\n"
                                "    t.addfile(f, io.BytesIO(b'after'))\" $A"},
    });
}

// A file of 9 GiB, nearly all holes, and a hard link to it, in each sparse
// format; never written whole by anyone.
TEST_F(archives, sparse_members)
{
    check_producers({
        {"gnu-sparse-old", "tar --format=gnu --sparse -cf $A -C src sparse"},
        {"pax-sparse-0.0", "tar --format=posix --sparse --sparse-version=0.0 -cf $A -C src sparse"},
        {"pax-sparse-0.1", "tar --format=posix --sparse --sparse-version=0.1 -cf $A -C src sparse"},
        {"pax-sparse-1.0", "tar --format=posix --sparse --sparse-version=1.0 -cf $A -C src sparse"},
        {"bsdtar-sparse", "bsdtar -cf $A -C src sparse"},
    });
}

// A full name from a long name record or a pax path goes through the change
// file's map like a short one.
TEST_F(archives, full_names_go_through_the_name_map)
{
    const std::string long_name = "long/" + std::string(200, 'n');
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        temp_dir root;
        fs::create_directories(root.file("run"));
        ASSERT_EQ(run_shell(archives::shell_in_dir("tar --format=" + std::string(format) + " -cf " +
                                                   shell_quote(root.file("a.tar")) + " -C src " + long_name))
                      .status,
                  0);
        write_file_text(root.file("map.txt"), long_name + " long/short.txt\n");
        run_options options = utc(root.file("run"));
        options.env.push_back({"HOSTDOS_ROOT", root.path});
        run_result r = run_program(unvol_path(), {"-n", "/map.txt", "/a.tar"}, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("       4 long/short.txt\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file_text(root.file("run/long/short.txt")), "200\n");
    }
}

// Files that are no tar archive: nothing listed or created, status 1, and the
// next argument still handled.
TEST_F(archives, other_files_are_not_archives)
{
    temp_dir root;
    fs::create_directories(root.file("run"));
    std::string good = root.file("good.tar");
    ASSERT_EQ(run_shell(archives::shell_in_dir("tar --format=ustar -cf " + shell_quote(good) +
                                               " -C src/plain notes.txt")).status, 0);
    fs::copy_file("/bin/true", root.file("program"));
    write_file_text(root.file("readme.txt"), std::string(3000, 'x'));
    write_file_text(root.file("zero-first.bin"), std::string(1, '\0') + std::string(1500, 'y'));
    for (const std::string other : {"/program", "/readme.txt", "/zero-first.bin"}) {
        SCOPED_TRACE(other);
        run_result listed = run_program(lsvol_path(), {root.path + other, good}, utc());
        EXPECT_EQ(listed.status, 1);
        ASSERT_EQ(split_lines(listed.out).size(), 1u) << listed.out;
        EXPECT_TRUE(listed.out.ends_with("         5 notes.txt\n")) << listed.out;
        EXPECT_EQ(listed.err, root.path + other + ": not a tar archive\n");
        run_options options = utc(root.file("run"));
        options.env.push_back({"HOSTDOS_ROOT", root.path});
        run_result r = run_program(unvol_path(), {other, "/good.tar"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, other + ": not a tar archive\n");
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(root.file("run")))
            made.push_back(e.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"notes.txt"});
        fs::permissions(root.file("run/notes.txt"), fs::perms::owner_write, fs::perm_options::add);
        fs::remove(root.file("run/notes.txt"));
    }
}

// A header that fails its checksum after good ones: what came before is
// extracted, the archive stops there with its offset, the next is extracted,
// and the change list is still written.
TEST_F(archives, a_bad_header_stops_its_archive)
{
    temp_dir root;
    fs::create_directories(root.file("run"));
    std::string broken = root.file("broken.tar");
    std::string good = root.file("good.tar");
    ASSERT_EQ(run_shell(archives::shell_in_dir(
                  "tar --format=ustar -cf " + shell_quote(broken) + " -C src/plain notes.txt sub/f1 sub/f0 && "
                  "printf X | dd of=" + shell_quote(broken) + " bs=1 seek=1030 conv=notrunc status=none && "
                  "tar --format=ustar -cf " + shell_quote(good) + " -C src/plain sub/f511")).status, 0);
    run_result listed = run_program(lsvol_path(), {"-v", broken, good}, utc());
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(split_lines(listed.out).size(), 2u) << listed.out;
    EXPECT_EQ(listed.err, broken + ": bad header checksum at offset 0x00000400\n");
    run_options options = utc(root.file("run"));
    options.env.push_back({"HOSTDOS_ROOT", root.path});
    run_result r = run_program(unvol_path(), {"/broken.tar", "/good.tar"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/broken.tar: bad header checksum at offset 0x00000400\n");
    EXPECT_EQ(read_file_text(root.file("run/notes.txt")), "text\n");
    EXPECT_FALSE(file_exists(root.file("run/sub/f1")));
    EXPECT_FALSE(file_exists(root.file("run/sub/f0")));
    EXPECT_TRUE(file_exists(root.file("run/sub/f511")));
    EXPECT_TRUE(file_exists(root.file("tarchange.lst")));
}

}  // namespace
