// lsvol on archives made by GNU tar and Python's tarfile, on hand-made
// headers with one oddity each, and on raw floppy image sets with the volume
// prompt driven through standard input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "terminal.h"

// Headers are written with designated initializers that leave the other
// fields at their defaults; GCC warns about that even with default values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t BLOCK = 512;
constexpr std::size_t VOLUME_144 = 1474560;

run_options utc()
{
    run_options options;
    options.env = {{"TZ", "UTC0"}};
    return options;
}

run_result lsvol(const std::vector<std::string>& args, const run_options& options = utc())
{
    return run_program(tool_path("lsvol"), args, options);
}

// A header block. Numeric fields are written as tar writes them (octal,
// NUL-ended); the checksum is correct unless bad_checksum.
struct header_fields {
    std::string name;
    std::string mode = "0000644";
    std::string size = "00000000000";
    std::string mtime = "00000000000";
    char typeflag = '0';
    std::string linkname;
    bool bad_checksum = false;
    bool signed_checksum = false;  // summed as signed bytes, as some old programs did
    bool mtime_blank_ended = false;
};

void put_text(bytes& block, std::size_t offset, std::size_t width, const std::string& text)
{
    for (std::size_t i = 0; i < text.size() && i < width; ++i)
        block[offset + i] = std::uint8_t(text[i]);
}

bytes make_header(const header_fields& fields)
{
    bytes block(BLOCK, 0);
    put_text(block, 0, 100, fields.name);
    put_text(block, 100, 8, fields.mode);
    put_text(block, 108, 8, "0000000");
    put_text(block, 116, 8, "0000000");
    put_text(block, 124, 12, fields.size);
    put_text(block, 136, 12, fields.mtime);
    if (fields.mtime_blank_ended)
        block[136 + fields.mtime.size()] = ' ';
    block[156] = std::uint8_t(fields.typeflag);
    put_text(block, 157, 100, fields.linkname);
    put_text(block, 257, 6, "ustar");
    put_text(block, 263, 2, "00");
    std::memset(block.data() + 148, ' ', 8);
    int sum = 0;
    for (std::uint8_t b : block)
        sum += fields.signed_checksum ? int(std::int8_t(b)) : int(b);
    if (fields.bad_checksum)
        sum += 1;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", unsigned(sum));
    put_text(block, 148, 7, text);
    return block;
}

void append(bytes& archive, const bytes& more)
{
    archive.insert(archive.end(), more.begin(), more.end());
}

void append_data(bytes& archive, std::size_t size)
{
    std::size_t padded = (size + BLOCK - 1) / BLOCK * BLOCK;
    for (std::size_t i = 0; i < padded; ++i)
        archive.push_back(i < size ? std::uint8_t('a' + i % 26) : 0);
}

void append_end(bytes& archive)
{
    archive.resize(archive.size() + 2 * BLOCK, 0);
}

// ---------------------------------------------------------------------------
// Comparison with GNU tar's own listing.

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Turns one line of `tar tvR --full-time --utc` into the two lines lsvol
// prints for it: with mode letters and with offset and octal mode.
bool expected_lines(const std::string& tar_line, std::string& letters, std::string& offsets)
{
    // block 12: -rw-r--r-- root/root      5000 2026-12-12 15:25:51 d/sub/big
    long long block = 0;
    char perms[16], owner[64], date[16], time[16];
    long long size = 0;
    int used = 0;
    if (std::sscanf(tar_line.c_str(), "block %lld: %15s %63s %lld %15s %15s %n", &block, perms, owner, &size, date,
                    time, &used) != 6)
        return false;
    std::string name = tar_line.substr(std::size_t(used));
    bool symlink = perms[0] == 'l';
    bool hard_link = perms[0] == 'h';
    std::size_t cut = name.find(symlink ? " -> " : " link to ");
    if ((symlink || hard_link) && cut != std::string::npos) {
        if (hard_link)
            name = name.substr(0, cut);
    }
    int mode = 0;
    for (int i = 0; i < 9; ++i)
        if (perms[1 + i] != '-')
            mode |= 1 << (8 - i);
    int year = 0, month = 0, day = 0;
    std::sscanf(date, "%d-%d-%d", &year, &month, &day);
    char first[16], rest[64];
    // A directory entry shows 'd' whether or not its mode has the type bit.
    std::snprintf(first, sizeof first, "%c%c%c%c", perms[0] == 'd' ? 'd' : '-', perms[1], perms[2], perms[3]);
    std::snprintf(rest, sizeof rest, " %s %02d %s %d %9lld ", MONTHS[month - 1], day, time, year, size);
    letters = first + std::string(rest) + name;
    char head[32];
    std::snprintf(head, sizeof head, "%08llx %6o", block * 512, mode);
    offsets = head + std::string(rest) + name;
    return true;
}

void compare_with_tar(const std::string& archive)
{
    run_result tar = run_shell("tar tvR --full-time --utc -f " + shell_quote(archive), utc());
    ASSERT_EQ(tar.status, 0) << tar.err;
    std::vector<std::string> tar_lines = split_lines(tar.out);
    ASSERT_FALSE(tar_lines.empty());
    // -R ends with a line for the end block, which is no entry.
    while (!tar_lines.empty() && (tar_lines.back().find("** Block of NULs **") != std::string::npos ||
                                  tar_lines.back().find("** End of File **") != std::string::npos))
        tar_lines.pop_back();
    run_result plain = lsvol({archive});
    run_result verbose = lsvol({"-v", archive});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    std::vector<std::string> plain_lines = split_lines(plain.out);
    std::vector<std::string> verbose_lines = split_lines(verbose.out);
    ASSERT_EQ(plain_lines.size(), tar_lines.size()) << plain.out << "\n--- tar:\n" << tar.out;
    ASSERT_EQ(verbose_lines.size(), tar_lines.size());
    for (std::size_t i = 0; i < tar_lines.size(); ++i) {
        std::string letters, offsets;
        ASSERT_TRUE(expected_lines(tar_lines[i], letters, offsets)) << tar_lines[i];
        EXPECT_EQ(plain_lines[i], letters) << "tar: " << tar_lines[i];
        EXPECT_EQ(verbose_lines[i], offsets) << "tar: " << tar_lines[i];
    }
}

// A tree with directories, a symbolic link, a hard link, a read-only file,
// sizes around the block boundary and times from 1970 to past 2038.
void make_tree(const temp_dir& dir)
{
    std::string script = R"(set -e
cd "$1"
mkdir -p tree/sub/deeper tree/empty
for n in 0 1 511 512 513 1024 70000; do head -c $n /dev/urandom > tree/sub/f$n; done
echo text > tree/notes.txt
chmod 444 tree/notes.txt
chmod 751 tree/sub/f1
chmod 600 tree/sub/f511
ln -s notes.txt tree/link
ln -s ../../some/where/far tree/sub/far
ln tree/sub/f512 tree/hard
touch -h -d '1970-01-01 00:00:00 UTC' tree/sub/f0
touch -d '1999-12-31 23:59:59 UTC' tree/sub/f1
touch -d '2001-07-04 12:30:00 UTC' tree/sub/f511
touch -d '2038-01-19 03:14:07 UTC' tree/sub/f512
touch -d '2040-02-29 08:00:00 UTC' tree/sub/f513
touch -d '2100-03-01 00:00:01 UTC' tree/sub/f1024
touch -d '1985-03-15 10:11:12 UTC' tree/sub/deeper tree/empty tree/sub tree
)";
    write_file_text(dir.file("make.sh"), script);
    run_result made = run_shell("bash " + shell_quote(dir.file("make.sh")) + " " + shell_quote(dir.path));
    ASSERT_EQ(made.status, 0) << made.err;
}

TEST(lsvol, matches_gnu_tar_listing)
{
    temp_dir dir;
    make_tree(dir);
    for (const char* format : {"ustar", "gnu", "v7"}) {
        SCOPED_TRACE(format);
        std::string archive = dir.file(std::string(format) + ".tar");
        run_result made = run_shell("cd " + shell_quote(dir.path) + " && tar --format=" + format + " -cf " +
                                    shell_quote(archive) + " tree");
        ASSERT_EQ(made.status, 0) << made.err;
        compare_with_tar(archive);
    }
}

TEST(lsvol, matches_python_tarfile_listing)
{
    temp_dir dir;
    make_tree(dir);
    std::string script = R"(import sys, tarfile, io
base = sys.argv[1]
for name, fmt in (("py-ustar.tar", tarfile.USTAR_FORMAT), ("py-gnu.tar", tarfile.GNU_FORMAT)):
    with tarfile.open(base + "/" + name, "w", format=fmt) as t:
        t.add(base + "/tree", arcname="tree")
        info = tarfile.TarInfo("made/by/hand.bin")
        data = bytes(range(256)) * 7
        info.size = len(data); info.mode = 0o640; info.mtime = 1234567890
        t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("made/link"); link.type = tarfile.SYMTYPE
        link.linkname = "hand.bin"; link.mode = 0o777; link.mtime = 2000000000
        t.addfile(link)
)";
    write_file_text(dir.file("make.py"), script);
    run_result made = run_shell("python3 " + shell_quote(dir.file("make.py")) + " " + shell_quote(dir.path));
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* name : {"py-ustar.tar", "py-gnu.tar"}) {
        SCOPED_TRACE(name);
        compare_with_tar(dir.file(name));
    }
}

// A member of 3 GiB (11 octal digits, past 32 bits): the file is sparse, so
// nothing of that size is written.
TEST(lsvol, member_past_32_bits)
{
    temp_dir dir;
    bytes archive = make_header({.name = "big.img", .size = "30000000000", .mtime = "20000000000"});
    std::string path = dir.file("big.tar");
    write_file_bytes(path, archive);
    long long total = 512 + 3LL * 1024 * 1024 * 1024 + 1024;
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(total) + " " + shell_quote(path)).status, 0);
    compare_with_tar(path);
    run_result r = lsvol({"-v", path});
    EXPECT_EQ(r.out, "00000000    644 Jan 19 03:14:08 2038 3221225472 big.img\n");
}

// ---------------------------------------------------------------------------
// Hand-made headers, one oddity each.

struct entry_case {
    const char* name;
    header_fields header;
    std::size_t data_size;
    std::string expected;      // lsvol -v line of the header
    std::size_t next_offset;   // where the marker entry after it lies
};

TEST(lsvol, header_cases)
{
    const std::string name99(99, 'n');
    const std::string name100(100, 'N');
    const std::string link100(100, 'L');
    const std::string plain = "    644 Jan 01 00:00:00 1970 ";
    const entry_case cases[] = {
        {"directory type bit", {.name = "dir/", .mode = "0040755", .typeflag = '5'}, 0,
         "00000000  40755 Jan 01 00:00:00 1970         0 dir/\n", 0x200},
        {"size 0", {.name = "zero", .size = "00000000000"}, 0, "00000000" + plain + "        0 zero\n", 0x200},
        {"size 1", {.name = "one", .size = "00000000001"}, 1, "00000000" + plain + "        1 one\n", 0x400},
        {"size 511", {.name = "f", .size = "00000000777"}, 511, "00000000" + plain + "      511 f\n", 0x400},
        {"size 512", {.name = "f", .size = "00000001000"}, 512, "00000000" + plain + "      512 f\n", 0x400},
        {"size 513", {.name = "f", .size = "00000001001"}, 513, "00000000" + plain + "      513 f\n", 0x600},
        {"hard link shows no arrow", {.name = "h", .typeflag = '1', .linkname = "target"}, 0,
         "00000000" + plain + "        0 h\n", 0x200},
        {"mtime ended by a blank", {.name = "t", .mtime = "01234567012", .mtime_blank_ended = true}, 0,
         "00000000    644 Jul 22 23:36:42 1975         0 t\n", 0x200},
        {"mtime ended by a 0 byte", {.name = "t", .mtime = "01234567012"}, 0,
         "00000000    644 Jul 22 23:36:42 1975         0 t\n", 0x200},
        {"leading blanks and short digits", {.name = "t", .mode = "   755", .size = "      2", .mtime = "  1"}, 2,
         "00000000    755 Jan 01 00:00:01 1970         2 t\n", 0x400},
        {"fields without digits read as 0", {.name = "empty", .mode = "", .size = "   ", .mtime = "xyz"}, 0,
         "00000000      0 Jan 01 00:00:00 1970         0 empty\n", 0x200},
        {"digits stop at 8", {.name = "t", .mode = "0644899"}, 0, "00000000" + plain + "        0 t\n", 0x200},
        {"99-byte name", {.name = name99}, 0, "00000000" + plain + "        0 " + name99 + "\n", 0x200},
        {"name filling all 100 bytes", {.name = name100}, 0, "00000000" + plain + "        0 " + name100 + "\n",
         0x200},
        {"symlink with a 100-byte link name",
         {.name = "s", .mode = "0000777", .typeflag = '2', .linkname = link100}, 0,
         "00000000    777 Jan 01 00:00:00 1970         0 s -> " + link100 + "\n", 0x200},
    };
    temp_dir dir;
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes archive = make_header(c.header);
        append_data(archive, c.data_size);
        append(archive, make_header({.name = "next"}));
        append_end(archive);
        std::string path = dir.file("case.tar");
        write_file_bytes(path, archive);
        run_result r = lsvol({"-v", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        char next[80];
        std::snprintf(next, sizeof next, "%08zx    644 Jan 01 00:00:00 1970         0 next\n", c.next_offset);
        EXPECT_EQ(r.out, c.expected + next);
    }
}

// A block that fails its checksum is never an entry: at the start the file is
// no tar archive, later the archive stops at that offset; either way the next
// argument is listed and the status is 1. Both ways of summing are accepted.
TEST(lsvol, header_checksums)
{
    temp_dir dir;
    const std::string high_name = "caf\xc3\xa9-\xe2\x82\xac";  // bytes of 0x80 and more
    const std::string line = "-rw- Jan 01 00:00:00 1970         0 ";
    bytes zero_first = make_header({.name = "x", .bad_checksum = true});
    zero_first[0] = 0;
    const struct {
        const char* name;
        std::vector<bytes> headers;
        int status;
        std::string out;
        std::string err;  // after the archive's path
    } cases[] = {
        {"good", {make_header({.name = "a"})}, 0, line + "a\n", ""},
        {"signed sum", {make_header({.name = high_name, .signed_checksum = true})}, 0, line + high_name + "\n", ""},
        {"unsigned sum with high bytes", {make_header({.name = high_name})}, 0, line + high_name + "\n", ""},
        {"bad first header", {make_header({.name = "a", .bad_checksum = true})}, 1, "", ": not a tar archive\n"},
        {"bad first block beginning with a 0 byte", {zero_first}, 1, "", ": not a tar archive\n"},
        {"bad later header", {make_header({.name = "a"}), make_header({.name = "b", .bad_checksum = true})}, 1,
         line + "a\n", ": bad header checksum at offset 0x00000200\n"},
    };
    bytes next = make_header({.name = "next"});
    append_end(next);
    write_file_bytes(dir.file("next.tar"), next);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes archive;
        for (const bytes& header : c.headers)
            append(archive, header);
        append_end(archive);
        std::string path = dir.file("c.tar");
        write_file_bytes(path, archive);
        run_result r = lsvol({path, dir.file("next.tar")});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out + line + "next\n");
        EXPECT_EQ(r.err, c.err.empty() ? "" : path + c.err);
    }
}

// A metadata record: its header and its data in whole blocks.
bytes metadata_record(char typeflag, const std::string& data, const std::string& size_field = "")
{
    char size[16];
    std::snprintf(size, sizeof size, "%011o", unsigned(data.size()));
    bytes record = make_header({.name = "././@Record", .size = size_field.empty() ? size : size_field,
                                .typeflag = typeflag});
    bytes content(data.begin(), data.end());
    content.resize((content.size() + BLOCK - 1) / BLOCK * BLOCK, 0);
    append(record, content);
    return record;
}

// One pax record, "LENGTH key=value\n", LENGTH counting itself.
std::string pax(const std::string& key, const std::string& value)
{
    std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

// Metadata records give the next entry its name, link, size and time: an
// extended header's values win over a global header's, an empty value falls
// back to the header's field, two extended headers add up, and a GNU long
// name gives way to a pax path. The offset is that of the first record.
TEST(lsvol, metadata_records_apply_to_the_next_entry)
{
    const std::string long_name = std::string(150, 'p') + "/" + std::string(120, 'q');
    const std::string long_link = std::string(180, 'l');
    bytes archive;
    append(archive, metadata_record('g', pax("mtime", "100") + pax("comment", "from git")));  // 0x000
    append(archive, make_header({.name = "a"}));                                               // 0x400
    append(archive, metadata_record('x', pax("mtime", "200.75")));                             // 0x600
    append(archive, make_header({.name = "b"}));
    append(archive, metadata_record('x', pax("mtime", "")));                                   // 0xc00
    append(archive, make_header({.name = "c", .mtime = "00000000454"}));                       // 300
    append(archive, metadata_record('X', pax("mtime", "-1.5")));                               // 0x1200
    append(archive, make_header({.name = "d"}));
    append(archive, metadata_record('L', long_name + std::string(1, '\0')));                   // 0x1800
    append(archive, metadata_record('K', long_link));
    append(archive, make_header({.name = "cut", .mode = "0000777", .typeflag = '2', .linkname = "cut"}));
    append(archive, metadata_record('L', "gnu-name"));                                          // 0x2200
    append(archive, metadata_record('x', pax("path", "pax-name")));
    append(archive, metadata_record('x', pax("size", "1000")));
    append(archive, make_header({.name = "header-name"}));
    append_data(archive, 1000);
    append(archive, make_header({.name = "e"}));                                                // 0x3400
    append_end(archive);
    temp_dir dir;
    write_file_bytes(dir.file("m.tar"), archive);
    run_result r = lsvol({"-v", dir.file("m.tar")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "00000400    644 Jan 01 00:01:40 1970         0 a\n"
                     "00000600    644 Jan 01 00:03:20 1970         0 b\n"
                     "00000c00    644 Jan 01 00:05:00 1970         0 c\n"
                     "00001200    644 Dec 31 23:59:58 1969         0 d\n"
                     "00001800    777 Jan 01 00:01:40 1970         0 " + long_name + " -> " + long_link + "\n"
                     "00002200    644 Jan 01 00:01:40 1970      1000 pax-name\n"
                     "00003400    644 Jan 01 00:01:40 1970         0 e\n");
}

// Records that cannot be used stop their archive with a message and status
// 1; nothing of absurd length is held in memory.
TEST(lsvol, unusable_metadata_records)
{
    const struct {
        const char* name;
        bytes record;
        std::string message;
    } cases[] = {
        {"long name past 64 KiB", metadata_record('L', "", "00000200001"), "long name record too long"},
        {"pax data past 8 MiB", metadata_record('x', "", "00040000001"), "pax header too long"},
        {"pax data of 8 GiB", metadata_record('x', "", "77777777777"), "pax header too long"},
        {"record length past the data", metadata_record('x', "99 path=x\n"), "malformed pax header"},
        {"record length too short", metadata_record('x', "3 path=x\n"), "malformed pax header"},
        {"record without '='", metadata_record('x', "9 pathxx\n"), "malformed pax header"},
        {"size that is no number", metadata_record('x', pax("size", "12x")), "malformed pax header"},
        {"negative size", metadata_record('x', pax("size", "-1")), "malformed pax header"},
        {"sparse map of odd length", metadata_record('x', pax("GNU.sparse.map", "0,1,2")), "malformed pax header"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes archive = make_header({.name = "first"});
        append(archive, c.record);
        append(archive, make_header({.name = "after"}));
        append_end(archive);
        write_file_bytes(dir.file("r.tar"), archive);
        run_result r = lsvol({dir.file("r.tar")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "-rw- Jan 01 00:00:00 1970         0 first\n");
        EXPECT_EQ(r.err, dir.file("r.tar") + ": " + c.message + " at offset 0x00000200\n");
    }
}

TEST(lsvol, mode_letters)
{
    const struct {
        const char* mode;
        const char* letters;
    } cases[] = {
        {"0040755", "drwx"}, {"0000755", "-rwx"}, {"0040000", "d---"}, {"0000400", "-r--"},
        {"0000200", "--w-"}, {"0000100", "---x"}, {"0000077", "----"}, {"0100644", "-rw-"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        bytes archive = make_header({.name = "x/", .mode = c.mode});
        append_end(archive);
        write_file_bytes(dir.file("m.tar"), archive);
        run_result r = lsvol({dir.file("m.tar")});
        EXPECT_EQ(r.out, std::string(c.letters) + " Jan 01 00:00:00 1970         0 x/\n");
    }
}

// Without TZ the listing is in the system's zone, as date(1) shows it; TZ
// moves it.
TEST(lsvol, local_time_follows_tz)
{
    temp_dir dir;
    bytes archive = make_header({.name = "winter", .mtime = "00000000000"});
    append(archive, make_header({.name = "summer", .mtime = "11222647700"}));  // 2009-07-01 12:00 UTC
    append_end(archive);
    write_file_bytes(dir.file("t.tar"), archive);
    run_options no_tz;
    no_tz.unset_env = {"TZ"};
    run_result system_zone = run_shell("date -d @0 '+%b %d %H:%M:%S %Y' && date -d @1246449600 '+%b %d %H:%M:%S %Y'",
                                       no_tz);
    std::vector<std::string> dates = split_lines(system_zone.out);
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(lsvol({dir.file("t.tar")}, no_tz).out,
              "-rw- " + dates[0] + "         0 winter\n"
              "-rw- " + dates[1] + "         0 summer\n");
    run_options cet;
    cet.env = {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}};
    EXPECT_EQ(lsvol({dir.file("t.tar")}, cet).out,
              "-rw- Jan 01 01:00:00 1970         0 winter\n"
              "-rw- Jul 01 14:00:00 2009         0 summer\n");
}

// ---------------------------------------------------------------------------
// Command line, empty, truncated and missing archives.

struct archive_files {
    temp_dir dir;
    std::string a, b, empty, truncated, short_block, zero_length;
    archive_files()
    {
        a = dir.file("a.tar");
        b = dir.file("b.tar");
        bytes archive = make_header({.name = "alpha", .size = "00000000003"});
        append_data(archive, 3);
        append_end(archive);
        write_file_bytes(a, archive);
        archive = make_header({.name = "beta", .mode = "0040755"});
        append_end(archive);
        write_file_bytes(b, archive);
        empty = dir.file("empty.tar");
        write_file_bytes(empty, bytes(10240, 0));
        // Ends after the data of its one member: no end block.
        truncated = dir.file("truncated.tar");
        archive = make_header({.name = "alpha", .size = "00000000003"});
        append_data(archive, 3);
        write_file_bytes(truncated, archive);
        // A length that is no multiple of 512.
        short_block = dir.file("short.tar");
        archive = make_header({.name = "alpha", .size = "00000000003"});
        append_data(archive, 3);
        archive.resize(archive.size() + 100, 0);
        write_file_bytes(short_block, archive);
        zero_length = dir.file("zero.tar");
        write_file_bytes(zero_length, {});
    }
};

TEST(lsvol, command_line)
{
    archive_files f;
    const std::string A = "-rw- Jan 01 00:00:00 1970         3 alpha\n";
    const std::string AV = "00000000    644 Jan 01 00:00:00 1970         3 alpha\n";
    const std::string B = "drwx Jan 01 00:00:00 1970         0 beta\n";
    const std::string BV = "00000000  40755 Jan 01 00:00:00 1970         0 beta\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"no arguments", {}, 0, "", ""},
        {"letters", {f.a, f.b}, 0, A + B, ""},
        {"-v flips for later arguments", {"-v", f.a, "-v", f.b}, 0, AV + B, ""},
        {"-v twice flips back", {f.a, "-v", "-v", f.b}, 0, A + B, ""},
        {"-v at the end changes nothing listed", {f.a, "-v"}, 0, A, ""},
        {"empty archive lists nothing", {f.empty, f.a}, 0, A, ""},
        {"missing file is reported, the next is listed", {f.dir.file("none.tar"), f.a}, 1, A,
         f.dir.file("none.tar") + ": File not found\n"},
        {"other words with '-' are archive names", {"-x", f.a}, 1, A, "-x: File not found\n"},
        {"invalid drive letter", {"C:", f.a}, 1, "Invalid drive specified: C:\n" + A,
         "C:: Invalid drive specified\n"},
        {"A:x is a file name", {"A:x"}, 1, "", "A:x: Invalid drive\n"},
        {"A is a file name", {"A"}, 1, "", "A: File not found\n"},
        {"truncated archive ends the run", {f.truncated, f.a}, 1, A + "Unexpected end-of-file\n", ""},
        {"length no multiple of 512", {f.short_block}, 1, A + "Unexpected end-of-file\n", ""},
        {"zero-length file", {f.zero_length, f.a}, 1, "Unexpected end-of-file\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options options = utc();
        options.directory = f.dir.path;
        run_result r = lsvol(c.args, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// An archive that comes through a pipe cannot seek: member data is read
// and dropped instead, and a writer that sends small pieces gives short
// reads that still make whole blocks.
TEST(lsvol, archive_through_a_pipe)
{
    temp_dir dir;
    bytes archive;
    for (const char* name : {"one", "two", "three"}) {
        append(archive, make_header({.name = name, .size = "00000003720"}));  // 2000 bytes
        append_data(archive, 2000);
    }
    bytes cut = archive;  // no end block
    append_end(archive);
    write_file_bytes(dir.file("p.tar"), archive);
    write_file_bytes(dir.file("cut.tar"), cut);
    const std::string listing = "-rw- Jan 01 00:00:00 1970      2000 one\n"
                                "-rw- Jan 01 00:00:00 1970      2000 two\n"
                                "-rw- Jan 01 00:00:00 1970      2000 three\n";
    const struct {
        const char* name;
        std::string writer;
        int status;
        std::string out;
    } cases[] = {
        {"whole blocks", "cat p.tar", 0, listing},
        {"pieces of 100 bytes", "dd if=p.tar bs=100 status=none", 0, listing},
        {"cut short", "cat cut.tar", 1, listing + "Unexpected end-of-file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_shell("cd " + shell_quote(dir.path) + " && " + c.writer + " | " +
                                     shell_quote(tool_path("lsvol")) + " /dev/stdin",
                                 utc());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Garbage in header position: a block of random bytes, a huge size. The run
// ends cleanly at the end of the file, never with a crash.
TEST(lsvol, garbage_headers_end_cleanly)
{
    temp_dir dir;
    bytes archive = make_header({.name = "huge", .size = "77777777777"});
    append_end(archive);
    write_file_bytes(dir.file("huge.tar"), archive);
    run_result r = lsvol({"-v", dir.file("huge.tar")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "00000000    644 Jan 01 00:00:00 1970 8589934591 huge\n"
                     "Unexpected end-of-file\n");
    bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = std::uint8_t((i * 7919 + 13) % 251 + 1);
    write_file_bytes(dir.file("noise.tar"), noise);
    r = lsvol({dir.file("noise.tar")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dir.file("noise.tar") + ": not a tar archive\n");
}

// ---------------------------------------------------------------------------
// Raw floppy volumes: drive A: is an image file, replaced while the volume
// prompt waits for its key.

struct volume_step {
    std::string image;  // copied over the drive image before the key is sent
    std::string key;    // bytes sent; empty: standard input is closed instead
};

// Runs lsvol with the arguments on drive A: = dir/drive.img (first the
// given image), and answers each volume prompt by a step.
run_result run_on_drive(const temp_dir& dir, const std::string& first_image, const std::vector<std::string>& args,
                        const std::vector<volume_step>& steps)
{
    std::string script = "set -u\ncd " + shell_quote(dir.path) + "\n" + "cp " + shell_quote(first_image) +
                         " drive.img\nrm -f keys out.txt err.txt\nmkfifo keys\n" +
                         "HOSTDOS_DRIVE_A=\"$PWD/drive.img\" TZ=UTC0 " + shell_quote(tool_path("lsvol"));
    for (const std::string& arg : args)
        script += " " + shell_quote(arg);
    script += " < keys > out.txt 2> err.txt &\npid=$!\nexec 3> keys\n";
    int prompts = 0;
    for (const volume_step& step : steps) {
        ++prompts;
        script += "for i in $(seq 400); do\n"
                  "  [ \"$(grep -o 'Please insert volume' out.txt | wc -l)\" -ge " + std::to_string(prompts) +
                  " ] && break\n  kill -0 $pid 2>/dev/null || break\n  sleep 0.025\ndone\n";
        script += "cp " + shell_quote(step.image) + " drive.tmp && mv drive.tmp drive.img\n";
        if (step.key.empty()) {
            script += "exec 3>&-\n";
            break;
        }
        script += "printf '" + step.key + "' >&3\n";
    }
    script += "exec 3>&-\nwait $pid\nstatus=$?\ncat out.txt\ncat err.txt >&2\nexit $status\n";
    write_file_text(dir.file("drive.sh"), script);
    return run_shell("bash " + shell_quote(dir.file("drive.sh")));
}

// A tar stream written across 1.44 MiB images, the last one padded.
struct floppy_set {
    temp_dir dir;
    std::vector<std::string> images;
    std::string listing;  // lsvol's listing of the same stream as a file
    explicit floppy_set(const bytes& stream, std::size_t volume_size = VOLUME_144)
    {
        write_file_bytes(dir.file("stream.tar"), stream);
        run_result plain = run_program(tool_path("lsvol"), {dir.file("stream.tar")}, utc());
        listing = plain.out;
        for (std::size_t start = 0; start < stream.size(); start += volume_size) {
            bytes image(volume_size, 0);
            std::size_t n = std::min(volume_size, stream.size() - start);
            std::memcpy(image.data(), stream.data() + start, n);
            std::string name = dir.file("vol" + std::to_string(images.size()) + ".img");
            write_file_bytes(name, image);
            images.push_back(name);
        }
    }
};

// Members chosen so that headers lie on both volumes, one right at the
// start of the second volume.
bytes two_volume_stream()
{
    bytes stream;
    const std::size_t first = VOLUME_144 - 3 * BLOCK;  // next header at block 2878
    append(stream, make_header({.name = "first.bin", .size = [&] {
                                    char t[16];
                                    std::snprintf(t, sizeof t, "%011zo", first);
                                    return std::string(t);
                                }()}));
    append_data(stream, first);
    append(stream, make_header({.name = "last-of-volume-0", .size = "00000001000"}));
    append_data(stream, 512);
    append(stream, make_header({.name = "volume-1-start"}));
    append(stream, make_header({.name = "volume-1-next", .size = "00000000001"}));
    append_data(stream, 1);
    append_end(stream);
    return stream;
}

TEST(lsvol_raw, lists_across_a_volume_boundary)
{
    floppy_set set(two_volume_stream());
    ASSERT_EQ(set.images.size(), 2u);
    run_result r = run_on_drive(set.dir, set.images[0], {"a:"}, {{set.images[1], "x"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first header, then the one at block 2878 (c=79 h=1 s=16, 2 sectors
    // left on the track), then the prompt and volume 1 from its first sector.
    const std::string expected = "v=00 c=00 h=00 s=00 n=18\r"
                                 "-rw- Jan 01 00:00:00 1970   1473024 first.bin\n"
                                 "v=00 c=79 h=01 s=16 n=02\r"
                                 "-rw- Jan 01 00:00:00 1970       512 last-of-volume-0\n"
                                 "Please insert volume 001 . . .\n"
                                 "v=01 c=00 h=00 s=00 n=18\r"
                                 "-rw- Jan 01 00:00:00 1970         0 volume-1-start\n"
                                 "-rw- Jan 01 00:00:00 1970         1 volume-1-next\n";
    EXPECT_EQ(r.out, expected);
    // Without the status lines and the prompt it is the file listing.
    EXPECT_EQ(set.listing,
              "-rw- Jan 01 00:00:00 1970   1473024 first.bin\n"
              "-rw- Jan 01 00:00:00 1970       512 last-of-volume-0\n"
              "-rw- Jan 01 00:00:00 1970         0 volume-1-start\n"
              "-rw- Jan 01 00:00:00 1970         1 volume-1-next\n");
}

TEST(lsvol_raw, gnu_tar_stream_on_floppies)
{
    temp_dir src;
    std::string script = "set -e\ncd " + shell_quote(src.path) +
                         "\nmkdir d\nfor i in 1 2 3 4 5 6; do head -c 600000 /dev/urandom > d/part$i; done\n"
                         "echo small > d/small\nln -s small d/link\ntouch -d '2002-02-02 02:02:02 UTC' d/* d\n"
                         "tar --format=gnu -cf s.tar d\n";
    ASSERT_EQ(run_shell(script).status, 0);
    bytes stream = read_file_bytes(src.file("s.tar"));
    floppy_set set(stream);
    ASSERT_EQ(set.images.size(), 3u);
    run_result r = run_on_drive(set.dir, set.images[0], {"-v", "A:"}, {{set.images[1], " "}, {set.images[2], "\r"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Please insert volume 001 . . .\n"), std::string::npos);
    EXPECT_NE(r.out.find("Please insert volume 002 . . .\n"), std::string::npos);
    // Stripping status lines and prompts leaves GNU tar's own listing.
    std::string listing;
    for (std::string line : split_lines(r.out)) {
        std::size_t cr = line.rfind('\r');
        if (cr != std::string::npos)
            line = line.substr(cr + 1);
        if (line.empty() || line.rfind("Please insert", 0) == 0)
            continue;
        listing += line + "\n";
    }
    run_result file = lsvol({"-v", src.file("s.tar")});
    EXPECT_EQ(listing, file.out);
    EXPECT_EQ(split_lines(file.out).size(), 9u);
}

// A long floppy set: the second header lies on volume 14, past 16 MiB of
// stream. Only the volumes that hold headers are asked for.
TEST(lsvol_raw, stream_past_16_mib)
{
    temp_dir dir;
    const std::size_t next_header = 14 * VOLUME_144 + 100 * BLOCK;  // sector 100 of volume 14
    char size[16];
    std::snprintf(size, sizeof size, "%011zo", next_header - BLOCK);
    bytes first = make_header({.name = "huge.bin", .size = size});
    first.resize(VOLUME_144, 0);
    write_file_bytes(dir.file("vol0.img"), first);
    bytes later(VOLUME_144, 0);
    bytes header = make_header({.name = "after-16-mib"});
    std::memcpy(later.data() + 100 * BLOCK, header.data(), BLOCK);
    write_file_bytes(dir.file("vol14.img"), later);
    run_result r = run_on_drive(dir, dir.file("vol0.img"), {"-v", "a:"}, {{dir.file("vol14.img"), "y"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v=00 c=00 h=00 s=00 n=18\r"
                     "00000000    644 Jan 01 00:00:00 1970  20694528 huge.bin\n"
                     "Please insert volume 014 . . .\n"
                     "v=14 c=02 h=01 s=10 n=08\r"
                     "013bc800    644 Jan 01 00:00:00 1970         0 after-16-mib\n");
}

TEST(lsvol_raw, ctrl_c_or_end_of_input_at_the_prompt)
{
    floppy_set set(two_volume_stream());
    for (const char* key : {"\\003", ""}) {
        SCOPED_TRACE(*key ? "Ctrl-C" : "end of input");
        run_result r = run_on_drive(set.dir, set.images[0], {"a:", set.dir.file("stream.tar")}, {{set.images[1], key}});
        EXPECT_EQ(r.status, 3);
        const std::string tail = "Please insert volume 001 . . .^C\n";
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

// On a terminal the key is read raw: Ctrl-C arrives as character 3 (no
// signal), nothing is echoed, and the terminal settings are back afterwards,
// also when a signal ends the program while it waits.
TEST(lsvol_raw, terminal_key_is_raw_and_restored)
{
    floppy_set set(two_volume_stream());
    write_file_bytes(set.dir.file("drive.img"), read_file_bytes(set.images[0]));
    const std::string prompt = "Please insert volume 001 . . .";
    const struct {
        const char* how;
        terminal_step step;
        int status;
        const char* tail;
    } cases[] = {
        {"key", type_after(prompt, "\x03"), 3, "Please insert volume 001 . . .^C\r\n"},
        {"sigterm", signal_after(prompt, SIGTERM), 128 + SIGTERM, "-0\r\nPlease insert volume 001 . . ."},
    };
    const terminal_mode cooked{.echo = true, .line_editing = true, .signals = true};
    const terminal_mode raw{.echo = false, .line_editing = false, .signals = false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        terminal_options options;
        options.env = {{"HOSTDOS_DRIVE_A", set.dir.file("drive.img")}};
        options.steps = {c.step};
        terminal_run r = run_on_terminal(tool_path("lsvol"), {"a:"}, options);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.step_modes.size(), 1u);
        EXPECT_EQ(r.step_modes[0], raw);
        EXPECT_EQ(r.after, cooked);
        const std::string tail = c.tail;
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

// A 2.88 MiB drive has 36 sectors per track: a refill takes 18 (one buffer),
// and the next one starts in the middle of the track.
TEST(lsvol_raw, refill_capped_at_one_buffer)
{
    bytes stream = make_header({.name = "a", .size = "00000021000"});  // 17 blocks
    append_data(stream, 17 * 512);
    append(stream, make_header({.name = "b", .size = "00000002000"}));  // 2 blocks at s=18
    append_data(stream, 1024);
    append(stream, make_header({.name = "c"}));  // s=21, served from the cache
    append_end(stream);
    floppy_set set(stream, 2949120);
    run_result r = run_on_drive(set.dir, set.images[0], {"a:"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v=00 c=00 h=00 s=00 n=18\r"
                     "-rw- Jan 01 00:00:00 1970      8704 a\n"
                     "v=00 c=00 h=00 s=18 n=18\r"
                     "-rw- Jan 01 00:00:00 1970      1024 b\n"
                     "-rw- Jan 01 00:00:00 1970         0 c\n");
}

TEST(lsvol_raw, drive_failures)
{
    floppy_set set(two_volume_stream());
    // An image larger than every floppy format cannot be opened; the next
    // argument is listed.
    write_file_bytes(set.dir.file("odd.img"), bytes(3000000, 0));
    run_result r = run_on_drive(set.dir, set.dir.file("odd.img"), {"a:", set.dir.file("stream.tar")}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, set.listing);
    EXPECT_EQ(r.err, "a:: " + set.dir.file("drive.img") +
                         ": size 3000000 bytes is no floppy format (360K, 720K, 1.2M, 1.44M, 1.68M DMF or 2.88M, "
                         "or shorter)\n");
    // A disk that cannot be read after the prompt stops the run with its place.
    r = run_on_drive(set.dir, set.images[0], {"a:"}, {{set.dir.file("odd.img"), "x"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read volume 001 cylinder 00 head 00 sector 01: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("volume-1-start"), std::string::npos);
    // Drive B: is not mapped to anything here.
    run_options options = utc();
    options.env.push_back({"HOSTDOS_DRIVE_B", set.dir.file("no-such.img")});
    r = lsvol({"b:"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "b:: " + set.dir.file("no-such.img") + ": No such file or directory\n");
}

}  // namespace
