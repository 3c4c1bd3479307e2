// unvol run on archives made by GNU tar and Python's tarfile: files compared
// with what GNU tar extracts, the rename step, change files, hostile names,
// faults, and a two-volume raw floppy set.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// expect_same_tree raises any earlier GNU tar mtime to this value, since a DOS time cannot go
// lower.
constexpr long EARLIEST_DOS_TIME = 315532800;  // 1980-01-01 00:00:00 UTC

// A drive C: in a temporary directory: unvol runs in top/run below its root,
// so a name that climbs out of the run directory lands in top/ or the root,
// where a test sees it. work/ holds the archives.
struct drive {
    // The members after root are built from root and from each other, so their declaration order
    // must stay as it is.
    temp_dir root;
    std::string top = root.file("top");
    std::string run = top + "/run";
    std::string work = root.file("work");

    // create_directories makes top as well as top/run.
    drive() {
        fs::create_directories(run);
        fs::create_directories(work);
    }

    // HOSTDOS_ROOT maps the drive to root, so a drive path such as "/work/a.tar" names
    // root/work/a.tar.
    run_options options(const std::string& input = "") const {
        run_options o;
        o.directory = run;
        o.input = input;
        o.env = {{"HOSTDOS_ROOT", root.path}, {"TZ", "UTC"}};
        return o;
    }

    run_result unvol(const std::vector<std::string>& args, const std::string& input = "") const {
        return run_program(tool_path("unvol"), args, options(input));
    }

    // Runs a shell command in work/ and expects it to succeed.
    void shell(const std::string& command) const {
        run_options o;
        o.directory = work;
        run_result r = run_shell(command, o);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    }

    // Writes an archive with Python's tarfile; body adds entries through
    // f(name, data, mode, mtime, type, link) and d(name, mode).
    void python_archive(const std::string& archive, const std::string& body) const {
        // f() takes an optional size that may differ from the data length. This lets a header
        // claim bytes it does not carry, as the directory test needs. addfile gets no file object
        // when the data is empty.
        std::string script =
            "import io, sys, tarfile\n"
            "t = tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT)\n"
            "def f(name, data=b'', mode=0o644, mtime=1000000001, type=tarfile.REGTYPE, link='', size=None):\n"
            "    i = tarfile.TarInfo(name); i.mode = mode; i.mtime = mtime; i.type = type; i.linkname = link\n"
            "    i.size = len(data) if size is None else size\n"
            "    t.addfile(i, io.BytesIO(data) if data else None)\n"
            "def d(name, mode=0o755, data=b''):\n"
            "    f(name, data, mode, type=tarfile.DIRTYPE)\n" +
            body + "\nt.close()\n";
        // make.py is overwritten on each call. The archive name is resolved in work/.
        write_file_text(work + "/make.py", script);
        shell("python3 make.py " + shell_quote(archive));
    }

    // The list is read from the drive root, where unvol writes it when HOSTDOS_ROOT is set.
    std::string changes() const { return read_file_text(root.file("tarchange.lst")); }
    bool has_changes() const { return file_exists(root.file("tarchange.lst")); }
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every file and directory that GNU tar extracted is there in ours and nothing
// else: the same bytes, the mtime at DOS precision (even seconds, no earlier
// than 1980), and the same owner-write bit.
void expect_same_tree(const std::string& gnu, const std::string& ours) {
    // lstat is used so that a link in either tree is seen as a link and not followed.
    std::size_t gnu_count = 0;
    for (const auto& e : fs::recursive_directory_iterator(gnu)) {
        ++gnu_count;
        std::string rel = fs::relative(e.path(), gnu).string();
        std::string mine = ours + "/" + rel;
        struct stat g{}, o{};
        ASSERT_EQ(lstat(e.path().c_str(), &g), 0) << rel;
        ASSERT_EQ(lstat(mine.c_str(), &o), 0) << rel << " missing";
        if (S_ISDIR(g.st_mode)) {
            EXPECT_TRUE(S_ISDIR(o.st_mode)) << rel;
            continue;
        }
        // Only directories and regular files are expected in GNU tar's tree. Tests that involve
        // links adjust it first.
        ASSERT_TRUE(S_ISREG(g.st_mode)) << rel;
        ASSERT_TRUE(S_ISREG(o.st_mode)) << rel;
        EXPECT_EQ(read_file_bytes(mine), read_file_bytes(e.path().string())) << rel;
        // The low bit is cleared and the result raised to 1980. A 2001-02-03 04:05:07 file has
        // time 981173107, which becomes 981173106. The 1975 old.txt becomes 315532800.
        long expected = std::max<long>(EARLIEST_DOS_TIME, long(g.st_mtime) & ~1L);
        EXPECT_EQ(long(o.st_mtime), expected) << rel;
        // Only the owner-write bit is compared. The other permission bits are not checked.
        EXPECT_EQ(o.st_mode & S_IWUSR, g.st_mode & S_IWUSR) << rel;
    }
    std::size_t our_count = 0;
    // Each GNU entry was found in ours. Equal counts then mean ours holds nothing else.
    for (auto it = fs::recursive_directory_iterator(ours); it != fs::recursive_directory_iterator(); ++it)
        ++our_count;
    EXPECT_EQ(our_count, gnu_count);
}

// A tree with the block boundaries of sizes, a read-only file, odd and
// pre-1980 times.
constexpr const char* MAKE_TREE =
    "mkdir -p src/top/sub/deeper src/top/empty && cd src/top && "
    ": > zero && printf a > one && head -c 511 /dev/urandom > b511 && "
    "head -c 512 /dev/urandom > b512 && head -c 513 /dev/urandom > sub/b513 && "
    "head -c 70001 /dev/urandom > sub/deeper/big.bin && printf 'read only\\n' > sub/ro.txt && "
    "printf 'x\\n' > rx && printf old > old.txt && "
    "touch -d '2001-02-03 04:05:07 UTC' one b511 sub/b513 && touch -d '2020-07-01 12:00:00 UTC' zero b512 && "
    "touch -d '1975-06-01 10:00:00 UTC' old.txt && chmod 444 sub/ro.txt && chmod 555 rx";

TEST(unvol, extracts_gnu_tar_archives_as_gnu_tar_does) {
    drive d;
    d.shell(MAKE_TREE);
    // GNU tar's own extraction in work/gnu is the reference tree.
    d.shell("tar cf a.tar -C src top && mkdir gnu && tar xf a.tar -C gnu");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    expect_same_tree(d.work + "/gnu", d.run);
    EXPECT_NE(r.out.find("Making directory top\n"), std::string::npos) << r.out;
    // The listing line gives the attributes, the archive time, the size right-aligned, and the
    // name.
    EXPECT_NE(r.out.find("-rw- Feb 03 04:05:07 2001       513 top/sub/b513\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
    // The change list exists even when no name changed, empty.
    EXPECT_TRUE(d.has_changes());
    EXPECT_EQ(d.changes(), "");
}

// A symbolic link becomes an empty file; a hard link gets a copy of the file
// extracted before it, with that file's time and read-only attribute, as GNU
// tar's hard link shows them.
TEST(unvol, extracts_python_tarfile_archives_with_links) {
    drive d;
    d.python_archive("p.tar",
                     "d('pkg')\n"
                     "f('pkg/data.bin', bytes(range(256)) * 9, 0o600, 1234567891)\n"
                     "f('pkg/ro.txt', b'fixed\\n', 0o444, 1600000000)\n"
                     "f('pkg/link', type=tarfile.SYMTYPE, link='data.bin')\n"
                     "f('pkg/hard', type=tarfile.LNKTYPE, link='pkg/ro.txt')\n"
                     "f('pkg/hard2', type=tarfile.LNKTYPE, link='./pkg/data.bin', mtime=1234567891)\n"
                     "f('pkg/dangling', type=tarfile.LNKTYPE, link='pkg/none')\n"
                     "f('pkg/after', b'after the links\\n')");
    // tar may fail on the dangling hard link, hence "; true". Its symlink is removed, and an empty
    // file stands in for the dangling link, to match what unvol makes.
    d.shell("mkdir gnu && (tar xf p.tar -C gnu; true) && rm gnu/pkg/link && : > gnu/pkg/dangling");
    run_result r = d.unvol({"/work/p.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" 0 pkg/link -> data.bin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 0 pkg/hard\n"), std::string::npos) << r.out;
    std::string path = d.run + "/pkg/link";
    // symlink_status does not follow links, so this rejects a real symlink.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::file_size(path), 0u);
    // The empty file is removed because the reference tree no longer has the link either.
    fs::remove(path);
    // GNU tar cannot link to a missing file; ours is empty, as a link was before.
    set_file_mtime(d.work + "/gnu/pkg/dangling", 1000000001);
    expect_same_tree(d.work + "/gnu", d.run);
}

// A directory carries no data whatever its size field says: the next header
// follows at once, as GNU tar reads it.
TEST(unvol, a_directory_entry_with_a_size_has_no_data) {
    drive d;
    d.python_archive("a.tar", "f('dir/', type=tarfile.DIRTYPE, size=4096)\nf('dir/after', b'after')");
    d.shell("mkdir gnu && tar xf a.tar -C gnu");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The listing shows the header's 4096 and the raw odd second of the default mtime 1000000001,
    // which is 01:46:41 on 2001-09-09 UTC.
    EXPECT_NE(r.out.find("drw- Sep 09 01:46:41 2001      4096 dir/\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_text(d.run + "/dir/after"), "after");
    expect_same_tree(d.work + "/gnu", d.run);
}

// No input is given, so every prompt meets end of input.
TEST(unvol, a_second_extraction_prompts_for_everything_and_records_skips) {
    drive d;
    d.shell(MAKE_TREE);
    d.shell("tar cf a.tar -C src top");
    ASSERT_EQ(d.unvol({"/work/a.tar"}).status, 0);
    // The changed contents prove that the second run did not overwrite an existing file.
    d.shell("printf changed > ../top/run/top/one");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Making directory"), std::string::npos) << r.out;
    // MAKE_TREE holds four directories: top, top/sub, top/sub/deeper and top/empty.
    EXPECT_EQ(count_of(r.out, "  Duplicate directory name "), 4u) << r.out;
    // It also holds nine files: zero, one, b511, b512, sub/b513, sub/deeper/big.bin, sub/ro.txt,
    // rx and old.txt.
    EXPECT_EQ(count_of(r.out, "  Cannot exclusively open file "), 9u) << r.out;
    EXPECT_NE(r.out.find("  Cannot exclusively open file top/sub/ro.txt\n  new name : "), std::string::npos);
    EXPECT_EQ(read_file_text(d.run + "/top/one"), "changed");
    std::string list = d.changes();
    // One line per skipped file. A skip records the directory path with an empty last name. The
    // kept directories record nothing.
    EXPECT_EQ(count_of(list, "\n"), 9u) << list;
    EXPECT_NE(list.find("top/sub/deeper/big.bin -> top/sub/deeper/\n"), std::string::npos) << list;
    EXPECT_NE(list.find("top/one -> top/\n"), std::string::npos) << list;
}

// No input is given, so the prompt reads nothing. The existing directory is kept, and the file
// below it is still written there.
TEST(unvol, an_existing_directory_is_kept_on_an_empty_answer) {
    drive d;
    fs::create_directory(d.run + "/keep");
    d.python_archive("a.tar", "d('keep')\nf('keep/new.txt', b'new')");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Duplicate directory name keep\n  new name : "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Making directory"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_text(d.run + "/keep/new.txt"), "new");
    EXPECT_EQ(d.changes(), "");
}

// ".." is refused as a directory. The one answer, newdir, also carries ../x and ../sub/y, so only
// one prompt appears.
TEST(unvol, a_directory_that_cannot_be_made_moves_later_files_under_the_answer) {
    drive d;
    d.python_archive("a.tar",
                     "d('..')\n"
                     "f('../x', b'x')\n"
                     "f('../sub/y', b'y')");
    run_result r = d.unvol({"/work/a.tar"}, "newdir\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Unable to create directory ..\n  new name : Making directory newdir\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.out, "new name"), 1u) << r.out;
    EXPECT_EQ(read_file_text(d.run + "/newdir/x"), "x");
    EXPECT_EQ(read_file_text(d.run + "/newdir/sub/y"), "y");
    // top holds only run, so nothing climbed out of the run directory.
    EXPECT_EQ(names_in(d.top), std::vector<std::string>{"run"});
    EXPECT_EQ(d.changes(), ".. -> newdir\n");
}

TEST(unvol, names_that_exist_are_rewritten_automatically) {
    drive d;
    // Paths are relative to work/, so ../top/run is the run directory. The clashes exist before
    // unvol starts.
    d.shell("mkdir -p ../top/run/doc ../top/run/g++lib && : > ../top/run/doc/x.info-3 && : > ../top/run/g++.h");
    d.python_archive("a.tar",
                     "f('doc/x.info-3', b'info')\n"
                     "f('g++.h', b'header')\n"
                     "d('g++lib')\n"
                     "f('g++lib/kept', b'kept')");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An existing doc/x.info-3 is rewritten without a prompt and reported in brackets.
    EXPECT_NE(r.out.find("[ changing doc/x.info-3 to doc/x.i3 ]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
    // The g++ prefix rewrite happens silently, with no bracketed line.
    EXPECT_EQ(r.out.find("changing g++"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Making directory gpluslib\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_text(d.run + "/doc/x.i3"), "info");
    EXPECT_EQ(read_file_text(d.run + "/gplus.h"), "header");
    // The prefix rule applies only when a creation fails: g++lib exists.
    EXPECT_EQ(read_file_text(d.run + "/g++lib/kept"), "kept");
    // The list is newest first: the directory's line comes before the two file renames.
    EXPECT_EQ(d.changes(), "g++lib -> gpluslib\ng++.h -> gplus.h\ndoc/x.info-3 -> doc/x.i3\n");
}

// An answer without '/' replaces the last name only, as with a2 giving dir/a2. An answer with '/'
// names the whole path, as with other/b2.
TEST(unvol, typed_answers_name_a_last_component_or_a_whole_path) {
    drive d;
    d.shell("mkdir -p ../top/run/dir && : > ../top/run/dir/a && : > ../top/run/dir/b && : > ../top/run/dir/c");
    d.python_archive("a.tar", "f('dir/a', b'A')\nf('dir/b', b'B')\nf('dir/c', b'C')");
    // A typed 0 byte ends the answer.
    run_result r = d.unvol({"/work/a.tar"}, std::string("a2\nother/b2\nc2\0rest\n", 20));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file_text(d.run + "/dir/a2"), "A");
    EXPECT_EQ(read_file_text(d.run + "/other/b2"), "B");
    EXPECT_EQ(read_file_text(d.run + "/dir/c2"), "C");
    EXPECT_EQ(d.changes(), "dir/c -> dir/c2\ndir/b -> other/b2\ndir/a -> dir/a2\n");
}

TEST(unvol, change_files_rename_entries_before_they_are_listed) {
    drive d;
    // Each change-file line holds an old name and its new name.
    write_file_text(d.work + "/one.lst", "x from-one\na/b.txt a/b_2.txt\n");
    // two.lst has no final newline, and its entry for x still applies.
    write_file_text(d.work + "/two.lst", "x from-two");
    d.python_archive("a.tar", "f('x', b'x')\nf('a/b.txt', b'ab')\nf('./a/b.txt', b'dot')");
    run_result r = d.unvol({"-n", "/work/one.lst", "-n", "/work/two.lst", "/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both files rename x. The listing shows from-two, so the later -n file wins.
    EXPECT_NE(r.out.find(" 1 from-two\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 2 a/b_2.txt\n"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(d.run), (std::vector<std::string>{"a", "from-two"}));
    EXPECT_EQ(names_in(d.run + "/a"), (std::vector<std::string>{"b.txt", "b_2.txt"}));
    // "./a/b.txt" does not match the change entry for a/b.txt. It keeps the name b.txt, and the
    // earlier a/b.txt lands in b_2.txt.
    EXPECT_EQ(read_file_text(d.run + "/a/b.txt"), "dot");
}

TEST(unvol, options_come_only_before_the_first_archive) {
    drive d;
    d.python_archive("a.tar", "f('f', b'data', 0o644, 0)");
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out_part;
        const char* err;
        bool change_list;
    };
    // Each row gives the arguments, exit status, a part of stdout, the exact stderr, and whether
    // the change list is written. A "-v" after an archive is taken as an archive name and fails,
    // after the first archive has already been extracted and the list written.
    const row rows[] = {
        {"no arguments", {}, 1, "", "unvol [-n changeFile] [-v] tarfile . . .\n", false},
        {"-v alone", {"-v"}, 0, "", "", true},
        {"ignored options", {"-x", "-", "-v", "/work/a.tar"}, 0, "00000000    644 Jan 01 00:00:00 1970         4 f\n", "", true},
        {"-v after an archive", {"/work/a.tar", "-v"}, 1, "-rw- Jan 01 00:00:00 1970         4 f\n", "-v: File not found\n", true},
        {"-n without a file", {"-n"}, 1, "", "-n: no change file named\n", false},
        {"missing change file", {"-n", "nothing.lst", "/work/a.tar"}, 1, "", "nothing.lst: File not found\n", false},
    };
    for (const row& r : rows) {
        // The list and the run directory are cleared, so each row starts from an empty drive.
        fs::remove(d.root.file("tarchange.lst"));
        fs::remove_all(d.run);
        fs::create_directory(d.run);
        run_result got = d.unvol(r.args);
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_NE(got.out.find(r.out_part), std::string::npos) << r.name << "\n" << got.out;
        EXPECT_EQ(got.err, r.err) << r.name;
        EXPECT_EQ(d.has_changes(), r.change_list) << r.name;
    }
}

TEST(unvol, a_change_list_that_cannot_be_written_fails_the_run) {
    drive d;
    d.python_archive("a.tar", "f('f', b'data')");
    fs::create_directory(d.root.file("tarchange.lst"));
    // The list path is a directory, so writing the list fails.
    run_result r = d.unvol({"/work/a.tar"});
    EXPECT_EQ(r.status, 1);
    // The error names the list by its drive path.
    EXPECT_EQ(r.err, "/tarchange.lst: Access denied\n");
    // The extraction itself completed before the failure.
    EXPECT_EQ(read_file_text(d.run + "/f"), "data");
}

TEST(unvol, the_change_list_lies_at_the_root_set_or_where_unvol_runs_and_replaces_no_member) {
    struct placement {
        const char* name;
        bool root_set;
        bool run_at_root;
    };
    const placement placements[] = {{"HOSTDOS_ROOT set, run at the root", true, true},
                                    {"HOSTDOS_ROOT unset", false, false}};
    for (const placement& p : placements) {
        SCOPED_TRACE(p.name);
        drive d;
        d.python_archive("a.tar",
                         "f('tarchange.lst', b'member data')\n"
                         "d('tarchange.lst')\n"
                         "f('tarchange.lst/inside', b'in')");
        // Two answers in order: kept.lst for the file member tarchange.lst, then listdir for the
        // directory of the same name.
        run_options o = d.options("kept.lst\nlistdir\n");
        // With HOSTDOS_ROOT set, unvol runs at the root itself, the list's own place.
        if (p.run_at_root) o.directory = d.root.path;
        if (!p.root_set) {
            o.env = {{"TZ", "UTC"}};
            o.unset_env = {"HOSTDOS_ROOT"};
        }
        // Without HOSTDOS_ROOT, the archive is given by its host path.
        run_result r = run_program(tool_path("unvol"), {p.root_set ? "/work/a.tar" : d.work + "/a.tar"}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("  Cannot exclusively open file tarchange.lst\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  Unable to create directory tarchange.lst\n"), std::string::npos) << r.out;
        EXPECT_EQ(count_of(r.out, "new name"), 2u) << r.out;
        // In both placements, the list and the renamed members lie in the directory unvol runs in.
        std::string place = o.directory;
        EXPECT_EQ(read_file_text(place + "/kept.lst"), "member data");
        EXPECT_EQ(read_file_text(place + "/listdir/inside"), "in");
        EXPECT_EQ(read_file_text(place + "/tarchange.lst"), "tarchange.lst -> listdir\ntarchange.lst -> kept.lst\n");
        // With HOSTDOS_ROOT unset, the drive root gains nothing.
        EXPECT_EQ(names_in(d.root.path), (p.run_at_root ? std::vector<std::string>{"kept.lst", "listdir", "tarchange.lst", "top", "work"}
                                                         : std::vector<std::string>{"top", "work"}));
    }
}

TEST(unvol, the_change_list_replaces_a_link_at_its_place_and_a_failure_keeps_the_old_list) {
    drive d;
    write_file_text(d.top + "/outside.txt", "untouched");
    // The list path is a symlink to a file outside the root's list place.
    fs::create_symlink("top/outside.txt", d.root.file("tarchange.lst"));
    // 1500 members, each 31 characters long.
    d.python_archive("a.tar", "for i in range(1500): f('member-with-a-longish-name-%04d' % i)");
    ASSERT_EQ(d.unvol({"/work/a.tar"}).status, 0);
    // The target's text is unchanged, and the link is replaced by a regular file.
    EXPECT_EQ(read_file_text(d.top + "/outside.txt"), "untouched");
    EXPECT_FALSE(fs::is_symlink(d.root.file("tarchange.lst")));
    EXPECT_EQ(d.changes(), "");
    // The second run skips every member: its list of 1,500 lines does not
    // fit the space left, and the list written before stays whole.
    write_file_text(d.root.file("tarchange.lst"), "previous\n");
    run_options o = d.options();
    // 40 blocks of 512 bytes, 20480 bytes. Each skip line, "member-with-a-longish-name-0000 -> "
    // and a newline, is 36 bytes. 1500 lines make 54000 bytes, which cannot fit.
    o.file_size_limit_blocks = 40;
    run_result r = run_program(tool_path("unvol"), {"/work/a.tar"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/tarchange.lst: Disk full\n");
    EXPECT_EQ(d.changes(), "previous\n");
    // No other file is left at the root after the failed write.
    EXPECT_EQ(names_in(d.root.path), (std::vector<std::string>{"tarchange.lst", "top", "work"}));
}

TEST(unvol, nothing_is_created_through_a_link_on_the_path) {
    struct mode_case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> created;  // below the run directory, beside the link
        const char* changes;
    };
    // Typed mode: "safe/file" moves link/file. The two empty answers skip link/sub/file and
    // link/newdir. Automatic mode renames the link's path once, to LINK~1, and every member
    // follows it.
    const mode_case cases[] = {
        {"answers typed", {"/work/a.tar"}, "safe/file\n\n\n", {"link", "safe"},
         "link/newdir -> link/\nlink/sub/file -> link/sub/\nlink/file -> safe/file\n"},
        {"automatic answers", {"-a", "/work/a.tar"}, "", {"LINK~1", "link"}, "link -> LINK~1\n"},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        drive d;
        fs::create_directory(d.top + "/outside");
        // run/link points at top/outside. Anything written through it would show up there.
        fs::create_directory_symlink("../outside", d.run + "/link");
        d.python_archive("a.tar", "f('link/file', b'1')\nf('link/sub/file', b'2')\nd('link/newdir')");
        run_result r = d.unvol(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Nothing was written through the link in either mode.
        EXPECT_TRUE(fs::is_empty(d.top + "/outside")) << r.out;
        EXPECT_EQ(names_in(d.run), c.created) << r.out;
        EXPECT_EQ(d.changes(), c.changes);
    }
}

TEST(unvol, automatic_answers_choose_dos_names_and_ask_nothing) {
    drive d;
    fs::create_directory(d.run + "/keep");
    d.shell(": > ../top/run/taken && mkdir ../top/run/ONE && : > ../top/run/ONE/DATA.TXT");
    d.python_archive("a.tar",
                     "d('keep')\n"                           // exists: kept, nothing recorded
                     "f('keep/new', b'new')\n"
                     "f('taken', b'second taken')\n"          // exists: a name of its own, unique ignoring case
                     "f('taken', b'third taken')\n"
                     "f('taken/below', b'below')\n"           // a file on the path: a directory rule
                     "f('taken/more', b'more')\n"             // follows the rule without a new choice
                     "f('one/data.txt', b'data')\n"           // one/ is new here; only the file clashes later
                     "f('ONE/DATA.TXT', b'clash')\n"
                     "f('../up', b'up')\n"                    // never above the run directory
                     "f('a.very.long.name.html', b'html')\n"
                     "f('.profile', b'p')\n"
                     "f('g++.h', b'rewritten first')\n"
                     "d('plainfile')\n"                        // a file has the name: a directory of its own
                     "f('plainfile/in', b'in')");
    // These clashes are made after the archive is written and before unvol runs. Because gplus.h
    // exists as well, g++.h is rewritten twice: to gplus.h, then to GPLUS~1.H.
    d.shell(": > ../top/run/a.very.long.name.html && : > ../top/run/.profile && : > ../top/run/g++.h && "
            ": > ../top/run/gplus.h && : > ../top/run/plainfile");
    run_result r = d.unvol({"-a", "/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Making directory keep"), std::string::npos) << r.out;
    // The first taken gets TAKEN~1 and the second TAKEN~2. For taken/below, a file taken already
    // exists, so the directory gets TAKEN~3, and taken/more reuses it.
    EXPECT_NE(r.out.find("[ changing taken to TAKEN~1 ]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ changing gplus.h to GPLUS~1.H ]\n"), std::string::npos) << r.out;
    struct expected_file {
        const char* path;
        const char* data;
    };
    // ".." becomes "_", so ../up lands in _/up.
    const expected_file files[] = {
        {"keep/new", "new"},           {"TAKEN~1", "second taken"}, {"TAKEN~2", "third taken"},
        {"TAKEN~3/below", "below"},    {"TAKEN~3/more", "more"},    {"one/data.txt", "data"},
        {"ONE/DATA~1.TXT", "clash"},   {"_/up", "up"},            {"AVERYLON.HTM", "html"},
        {"PROFILE", "p"},              {"GPLUS~1.H", "rewritten first"}, {"PLAINFIL/in", "in"},
    };
    for (const expected_file& f : files) EXPECT_EQ(read_file_text(d.run + "/" + f.path), f.data) << f.path;
    EXPECT_EQ(names_in(d.top), std::vector<std::string>{"run"});
    EXPECT_NE(r.out.find("[ changing plainfile to PLAINFIL ]\nMaking directory PLAINFIL\n"), std::string::npos)
        << r.out;
    // TAKEN~3 is recorded once as a directory rule, though two files used it.
    EXPECT_EQ(d.changes(),
              "plainfile -> PLAINFIL\n"
              "gplus.h -> GPLUS~1.H\n"
              "g++.h -> gplus.h\n"
              ".profile -> PROFILE\n"
              "a.very.long.name.html -> AVERYLON.HTM\n"
              ".. -> _\n"
              "ONE/DATA.TXT -> ONE/DATA~1.TXT\n"
              "taken -> TAKEN~3\n"
              "taken -> TAKEN~2\n"
              "taken -> TAKEN~1\n");
}

TEST(unvol, hostile_names_create_nothing_outside_the_run_directory) {
    drive d;
    write_file_text(d.top + "/outside.txt", "untouched");
    fs::create_symlink("../outside.txt", d.run + "/victim");
    // Each entry tries a different escape: "..", an absolute path, ".." after a name, a drive
    // letter, a backslash, a symlink in the run directory, and a member symlink followed by a file
    // below it.
    d.python_archive("a.tar",
                     "f('../x', b'1')\n"
                     "f('/etc/x', b'2')\n"
                     "f('a/../../x', b'3')\n"
                     "f('C:x', b'4')\n"
                     "f('..\\\\y', b'5')\n"
                     "d('/abs')\n"
                     "d('../up')\n"
                     "f('../up/z', b'6')\n"
                     "f('victim', b'7')\n"
                     "f('evil', type=tarfile.SYMTYPE, link='/etc')\n"
                     "f('evil/passwd', b'8')");
    run_result r = d.unvol({"/work/a.tar"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the change list was added at the drive root.
    EXPECT_EQ(names_in(d.root.path), (std::vector<std::string>{"tarchange.lst", "top", "work"}));
    EXPECT_EQ(names_in(d.top), (std::vector<std::string>{"outside.txt", "run"}));
    EXPECT_EQ(read_file_text(d.top + "/outside.txt"), "untouched");
    // Absolute names lose their root, and C:x loses its drive, giving x with data 4. No entry with
    // a backslash name appears.
    EXPECT_EQ(names_in(d.run), (std::vector<std::string>{"abs", "etc", "evil", "victim", "x"}));
    EXPECT_EQ(read_file_text(d.run + "/etc/x"), "2");
    EXPECT_EQ(read_file_text(d.run + "/x"), "4");
    // The existing symlink victim is still a link, and outside.txt was not written through it.
    EXPECT_TRUE(fs::is_symlink(d.run + "/victim"));
    // The member symlink evil became an empty regular file, so evil/passwd cannot reach /etc.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.run + "/evil")));
    EXPECT_NE(r.out.find("  Cannot exclusively open file ../x\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Cannot exclusively open file a/../../x\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Unable to create directory ../up\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  [ skipping ../up/z ]\n"), std::string::npos) << r.out;
}

TEST(unvol, typed_answers_cannot_leave_the_run_directory_either) {
    drive d;
    d.python_archive("a.tar", "f('../x', b'1')\nf('../y', b'2')");
    // "../z" names a whole path: refused like the archive's own name, and
    // asked again; "/ok" and "/abs/w" lose their root.
    run_result r = d.unvol({"/work/a.tar"}, "../z\n/ok\n/abs/w\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(d.top), std::vector<std::string>{"run"});
    EXPECT_EQ(read_file_text(d.run + "/ok"), "1");
    EXPECT_EQ(read_file_text(d.run + "/abs/w"), "2");
    EXPECT_EQ(d.changes(), "../y -> abs/w\n../z -> ok\n../x -> ../z\n");
}

TEST(unvol, renames_that_come_back_to_a_tried_name_end_in_a_prompt) {
    drive d;
    // same exists, so d('same') prompts.
    fs::create_directory(d.run + "/same");
    // p is a file, so p/q cannot be made.
    write_file_text(d.run + "/p", "a file where a directory would be");
    d.python_archive("a.tar", "d('same')\nd('p/q')");
    // "same" again is asked again and then kept; the prefix rule p/q -> p/q/r
    // would grow p/q/r/r/... for ever.
    run_result r = d.unvol({"/work/a.tar"}, "same\n\np/q/r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "  Duplicate directory name same\n"), 2u) << r.out;
    EXPECT_NE(r.out.find("  Unable to create directory p/q/r/r"), std::string::npos) << r.out;
    // Neither q nor r was created below p.
    EXPECT_EQ(names_in(d.run), (std::vector<std::string>{"p", "same"}));
}

TEST(unvol, a_full_disk_stops_the_run_and_keeps_the_partial_file) {
    // The host layer gathers a file's writes: the disk fills while the data
    // is written, or only at the close, when the last bytes land.
    struct fault_case {
        const char* name;
        int size;
    };
    // 20 blocks of 512 bytes cap the file at 10240 bytes. Both sizes exceed that.
    const fault_case cases[] = {{"during the data", 40000}, {"at the close", 15000}};
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        drive d;
        d.python_archive("a.tar", "f('big', b'z' * " + std::to_string(c.size) + ")\nf('after', b'a')");
        run_options o = d.options();
        o.file_size_limit_blocks = 20;
        run_result r = run_program(tool_path("unvol"), {"/work/a.tar"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Out of disk space\n"), std::string::npos) << r.out;
        // The file stays, cut at exactly the limit, 20 × 512 = 10240 bytes.
        EXPECT_EQ(fs::file_size(d.run + "/big"), 20u * 512);
        EXPECT_FALSE(file_exists(d.run + "/after"));
        // A run stopped by a full disk writes no change list.
        EXPECT_FALSE(d.has_changes());
    }
}

// A disk with no room for one more entry (a tmpfs out of inodes) or a file
// system mounted read-only: no new name could be created either, so the run
// stops as at a full disk ("Out of disk space", status 1, no change list)
// instead of asking for a new name for every entry. Needs root for the mounts.
TEST(unvol, no_room_for_new_entries_stops_the_run_without_prompts) {
    // Without root the test is skipped, not failed.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::string many_files, many_directories;
    for (int i = 0; i < 20; ++i) {
        many_files += "f('d/f" + std::to_string(i) + "', b'x' * 100)\n";
        many_directories += "d('d" + std::to_string(i) + "/')\n";
    }
    struct fault_case {
        const char* name;
        const char* mount_options;
        unsigned long flags;
        std::string body;
        // The run directory is the tmpfs root. at_most counts the entries that can exist there
        // given the inode limit, or none when the mount is read-only.
        std::size_t at_most;  // entries the run directory may hold afterwards
    };
    const fault_case cases[] = {
        {"files past the last inode", "nr_inodes=6", 0, "d('d/')\n" + many_files, 5},
        {"directories past the last inode", "nr_inodes=6", 0, many_directories, 5},
        {"parents past the last inode", "nr_inodes=2", 0, "f('a/b/c/f', b'x')\n", 1},
        {"a read-only file", "", MS_RDONLY, "f('f', b'x')\n", 0},
        {"a read-only directory", "", MS_RDONLY, "d('d/')\nf('d/f', b'x')\n", 0},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        drive d;
        d.python_archive("a.tar", c.body);
        // The tmpfs is mounted over the run directory with the case's options or its read-only
        // flag.
        ASSERT_EQ(mount("hostdos-test", d.run.c_str(), "tmpfs", c.flags, c.mount_options), 0);
        run_result r = d.unvol({"/work/a.tar"});
        std::vector<std::string> made;
        // The listing is taken before unmounting. After the detach, run shows the empty directory
        // below the mount.
        for (const auto& e : fs::recursive_directory_iterator(d.run)) made.push_back(e.path().string());
        umount2(d.run.c_str(), MNT_DETACH);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Out of disk space\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("new name"), std::string::npos) << r.out;
        EXPECT_LE(made.size(), c.at_most);
        EXPECT_FALSE(d.has_changes());
    }
}

// A directory that refuses new entries only to the user running unvol (no
// write permission) is not a read-only disk: the rename step runs as
// specified, since a new name elsewhere may help; end of input skips. As
// root, who may write anywhere, unvol runs as an unprivileged user.
TEST(unvol, a_directory_without_write_permission_goes_to_the_rename_step) {
    // The user and group id unvol runs as when the test runs as root.
    constexpr long UNPRIVILEGED_ID = 65534;
    drive d;
    d.python_archive("a.tar", "f('locked/f', b'x')\nf('open/g', b'y')");
    fs::create_directories(d.run + "/locked");
    fs::create_directories(d.run + "/open");
    if (geteuid() == 0) {
        // The unprivileged user must own the tree to write in it.
        for (const std::string& path : {d.root.path, d.top, d.run, d.run + "/locked", d.run + "/open"})
            ASSERT_EQ(chown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0) << path;
        // The archive and work/ must be readable by that user.
        ASSERT_EQ(chmod(d.work.c_str(), 0755), 0);
        ASSERT_EQ(chmod(d.root.path.c_str(), 0755), 0);
        ASSERT_EQ(chmod((d.work + "/a.tar").c_str(), 0644), 0);
    }
    // 0555 denies new entries in locked to its owner, while open stays writable.
    ASSERT_EQ(chmod((d.run + "/locked").c_str(), 0555), 0);
    temp_dir streams;
    spawn_options o;
    o.directory = d.run;
    o.env = {{"HOSTDOS_ROOT", d.root.path}, {"TZ", "UTC"}};
    o.out.path = streams.file("out");
    o.err.path = streams.file("err");
    // As root, unvol runs as the unprivileged user. Otherwise it runs as the test's own user.
    if (geteuid() == 0) o.user = UNPRIVILEGED_ID;
    pid_t pid = spawn_program(tool_path("unvol"), {"/work/a.tar"}, o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_program(pid), 0) << read_file_text(streams.file("err"));
    const std::string out = read_file_text(streams.file("out"));
    // The locked file reaches the prompt. It does not stop the run as a full disk would.
    EXPECT_NE(out.find("  Cannot exclusively open file locked/f\n  new name : "), std::string::npos) << out;
    EXPECT_EQ(out.find("Out of disk space"), std::string::npos) << out;
    EXPECT_EQ(read_file_text(d.run + "/open/g"), "y");
    EXPECT_EQ(names_in(d.run + "/locked"), std::vector<std::string>{});
    // End of input skips the file, recorded with an empty last name.
    EXPECT_EQ(d.changes(), "locked/f -> locked/\n");
}

TEST(unvol, a_truncated_archive_ends_the_run) {
    drive d;
    d.python_archive("a.tar", "f('first', b'1')\nf('second', b'2' * 3000)");
    // first takes a 512-byte header and one data block, and second's header ends at 1536. Cutting
    // at 2000 bytes stops inside second's 3000 data bytes.
    d.shell("head -c 2000 a.tar > cut.tar");
    run_result r = d.unvol({"/work/cut.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unexpected end-of-file\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_text(d.run + "/first"), "1");
    // A run ended by truncation writes no change list.
    EXPECT_FALSE(d.has_changes());
}

TEST(unvol, extracts_a_two_volume_raw_set_through_drive_a) {
    drive d;
    // 360 KiB images (40 cylinders, 2 heads, 9 sectors): the archive spans two.
    d.shell("mkdir -p src/set && head -c 300000 /dev/urandom > src/set/one.bin && "
            "head -c 150000 /dev/urandom > src/set/two.bin && printf tail > src/set/three.txt && "
            "tar cf set.tar -C src set && head -c 368640 set.tar > vol0.img && "
            "tail -c +368641 set.tar > vol1.img && truncate -s 368640 vol1.img && ln -s vol0.img drive.img");
    // Swap the disk when the prompt shows, then press a key.
    std::string w = shell_quote(d.work);
    // The subshell polls out.txt up to 400 times at 0.05 seconds, 20 seconds in all, for the
    // volume prompt. It then points drive.img at vol1.img and sends y for the key.
    std::string command =
        "( for i in $(seq 400); do grep -q 'Please insert volume 001' " + w + "/out.txt 2>/dev/null && break; "
        "sleep 0.05; done; ln -sfn vol1.img " + w + "/drive.img; printf y ) | "
        "timeout 60 " + shell_quote(tool_path("unvol")) + " a: > " + w + "/out.txt";
    run_options o = d.options();
    // HOSTDOS_DRIVE_A makes drive A read the image through the link, so switching the link changes
    // the disk.
    o.env.push_back({"HOSTDOS_DRIVE_A", d.work + "/drive.img"});
    run_result r = run_shell(command, o);
    std::string out = read_file_text(d.work + "/out.txt");
    ASSERT_EQ(r.status, 0) << out << r.err;
    // The progress line for volume 0, ending in a carriage return, starts at cylinder 0, head 0,
    // sector 0.
    EXPECT_NE(out.find("v=00 c=00 h=00 s=00 n=09\r"), std::string::npos) << out;
    EXPECT_NE(out.find("Please insert volume 001 . . .\n"), std::string::npos) << out;
    // Reading continues from volume 1 after the swap.
    EXPECT_NE(out.find("v=01 c=00 h=00 s="), std::string::npos) << out;
    for (const char* name : {"one.bin", "two.bin", "three.txt"})
        EXPECT_EQ(read_file_bytes(d.run + "/set/" + name), read_file_bytes(d.work + "/src/set/" + name)) << name;
    EXPECT_EQ(d.changes(), "");
}

}  // namespace
