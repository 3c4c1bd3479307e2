// readfix run on files built around the routine as nasm assembles it
// (read_routine.asm). Each case compares the whole file before and after: a
// patched file differs from the original exactly in the bytes where the
// assembled patched routine differs from the unpatched one.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "run_program.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t ROUTINE = 76;
constexpr std::size_t CHUNK = 16384;
constexpr std::uint32_t DEFAULT_ADDRESS = 0x400008;

// The routine's 76 bytes, unpatched or patched, with the two addresses of the
// transfer-buffer variable (assembled once per combination).
const bytes& routine(bool patched, std::uint32_t first = DEFAULT_ADDRESS,
                     std::uint32_t second = DEFAULT_ADDRESS)
{
    static std::map<std::tuple<bool, std::uint32_t, std::uint32_t>, bytes> cache;
    const auto key = std::make_tuple(patched, first, second);
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    temp_dir dir;
    const std::string out = dir.file("routine.bin");
    const std::string source = std::string(HOSTDOS_SOURCE_DIR) + "/tests/patcher/read_routine.asm";
    const std::string command = "nasm -f bin" + std::string(patched ? " -DPATCHED" : "") +
                                " -DADDR_FIRST=" + std::to_string(first) +
                                " -DADDR_SECOND=" + std::to_string(second) + " -o " +
                                shell_quote(out) + " " + shell_quote(source);
    const run_result r = run_shell(command);
    EXPECT_EQ(r.status, 0) << r.err;
    bytes code = read_file_bytes(out);
    EXPECT_EQ(code.size(), ROUTINE);
    return cache.emplace(key, code).first->second;
}

// Filler that looks like code: pseudo-random bytes with many 0x53 (the
// routine's first byte) and, now and then, a 30-byte start of the routine.
bytes filler(std::size_t size, std::uint32_t seed)
{
    bytes out(size);
    std::uint32_t state = seed * 2654435761u + 1;
    const bytes& start = routine(false);
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        const std::uint8_t value = static_cast<std::uint8_t>(state >> 16);
        out[i] = (value & 0x0F) == 0 ? 0x53 : value;
        if ((state >> 8) % 997 == 0) {
            for (std::size_t k = 0; k < 30 && i < size; ++k, ++i)
                out[i] = start[k];
            --i;
        }
    }
    return out;
}

void put(bytes& file, std::size_t offset, const bytes& code)
{
    if (file.size() < offset + code.size())
        file.resize(offset + code.size());
    std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A file of size bytes of filler with the unpatched routine at each offset.
bytes file_with_routine(std::size_t size, const std::vector<std::size_t>& offsets,
                        std::uint32_t first = DEFAULT_ADDRESS, std::uint32_t second = DEFAULT_ADDRESS)
{
    bytes file = filler(size, static_cast<std::uint32_t>(size));
    for (std::size_t offset : offsets)
        put(file, offset, routine(false, first, second));
    file.resize(size);
    return file;
}

// The file as readfix should leave it with the routine at offset patched:
// bytes 24-45 from the assembled patched routine, whose bytes 25-28 are the
// file's own address when assembled with the same one.
bytes patched_at(bytes file, std::size_t offset, std::uint32_t first = DEFAULT_ADDRESS)
{
    const bytes& patched = routine(true, first);
    for (std::size_t k = 24; k < 46; ++k)
        file[offset + k] = patched[k];
    return file;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& names,
                  const run_options& extra = {})
{
    run_options options = extra;
    options.directory = dir.path;
    return run_program(tool_path("readfix"), names, options);
}

// Positions where two files of the same size differ, for readable failures.
std::vector<std::size_t> differences(const bytes& a, const bytes& b)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            out.push_back(i);
    return out;
}

}  // namespace

TEST(readfix, no_arguments_does_nothing)
{
    const run_result r = run_program(tool_path("readfix"), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(readfix, patch_changes_exactly_the_fourteen_differing_bytes)
{
    temp_dir dir;
    const bytes original = file_with_routine(3000, {1000});
    write_file_bytes(dir.file("prog.exe"), original);
    const run_result r = run_in(dir, {"prog.exe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::vector<std::size_t> expected = {1024, 1030, 1034, 1035, 1036, 1037, 1038,
                                               1039, 1040, 1041, 1042, 1043, 1044, 1045};
    EXPECT_EQ(differences(original, read_file_bytes(dir.file("prog.exe"))), expected);
}

// A COFF object that nasm assembles with the routine among other functions:
// readfix turns the unpatched object into the patched one, byte for byte
// (no time stamp in either, so that they differ in the routine only).
TEST(readfix, coff_object_becomes_the_one_assembled_patched)
{
    temp_dir dir;
    const std::string source_dir = std::string(HOSTDOS_SOURCE_DIR) + "/tests/patcher/";
    for (const char* variant : {"", "-DPATCHED"}) {
        const std::string out = dir.file(*variant ? "patched.o" : "prog.o");
        const run_result r = run_shell("nasm -f coff --reproducible " + std::string(variant) + " -I" +
                                       shell_quote(source_dir) + " -o " + shell_quote(out) + " " +
                                       shell_quote(source_dir + "program.asm"));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const bytes original = read_file_bytes(dir.file("prog.o"));
    const bytes patched = read_file_bytes(dir.file("patched.o"));
    ASSERT_EQ(differences(original, patched).size(), 14u);
    const run_result r = run_in(dir, {"prog.o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file_bytes(dir.file("prog.o")) == patched);
}

// The routine placed anywhere: whole file compared with the expected one.
TEST(readfix, routine_is_patched_wherever_it_lies)
{
    struct placement {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> offsets;  // unpatched copies
        std::size_t patched;               // the one readfix patches
    };
    const placement cases[] = {
        {"at offset 0", 500, {0}, 0},
        {"routine is the whole file", 76, {0}, 0},
        {"arbitrary offset", 9000, {4321}, 4321},
        {"ends at the file's last byte", 5076, {5000}, 5000},
        {"ends at the last byte of a full chunk", CHUNK, {CHUNK - 76}, CHUNK - 76},
        {"starts a second chunk", CHUNK + 200, {CHUNK}, CHUNK},
        {"several chunks in", 5 * CHUNK + 7, {3 * CHUNK + 999}, 3 * CHUNK + 999},
        {"two copies, the lower one patched", 40000, {20000, 300}, 300},
        {"two copies back to back", 1000, {100, 176}, 100},
        {"two copies straddling chunk ends", 3 * CHUNK, {2 * CHUNK - 10, CHUNK - 50}, CHUNK - 50},
    };
    for (const placement& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const bytes original = file_with_routine(c.size, c.offsets);
        write_file_bytes(dir.file("p.exe"), original);
        const run_result r = run_in(dir, {"p.exe"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const bytes after = read_file_bytes(dir.file("p.exe"));
        EXPECT_EQ(after.size(), original.size());
        EXPECT_TRUE(after == patched_at(original, c.patched))
            << "differing positions: " << testing::PrintToString(differences(original, after));
    }
}

// Every split of the routine over the first chunk boundary, 1 to 75 bytes in
// the first chunk, all in one run (the buffer serves every file).
TEST(readfix, routine_straddling_a_chunk_boundary_at_every_split)
{
    temp_dir dir;
    std::vector<std::string> names;
    std::vector<bytes> originals;
    for (std::size_t split = 1; split < ROUTINE; ++split) {
        names.push_back("split" + std::to_string(split) + ".exe");
        originals.push_back(file_with_routine(CHUNK + 300, {CHUNK - split}));
        write_file_bytes(dir.file(names.back()), originals.back());
    }
    const run_result r = run_in(dir, names);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t split = i + 1;
        EXPECT_TRUE(read_file_bytes(dir.file(names[i])) == patched_at(originals[i], CHUNK - split))
            << names[i];
    }
}

// A cut-off start of the routine carried into the next chunk that then fails
// must not shift the file offsets of later chunks.
TEST(readfix, failed_carried_candidate_keeps_later_offsets_right)
{
    temp_dir dir;
    const std::vector<std::size_t> starts = {CHUNK - 65, CHUNK - 30, CHUNK - 1};
    for (std::size_t start : starts) {
        SCOPED_TRACE(start);
        bytes file = file_with_routine(3 * CHUNK, {2 * CHUNK - 40});
        bytes partial = routine(false);
        partial.resize(CHUNK + 10 - start);  // fits up to 10 bytes into the next chunk
        partial.back() ^= 0xFF;
        put(file, start, partial);
        write_file_bytes(dir.file("p.exe"), file);
        const run_result r = run_in(dir, {"p.exe"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file_bytes(dir.file("p.exe")) == patched_at(file, 2 * CHUNK - 40));
    }
}

TEST(readfix, any_address_values_are_accepted_and_the_first_is_kept)
{
    const std::uint32_t addresses[][2] = {
        {0x00000000, 0xFFFFFFFF}, {0x12345678, 0x9ABCDEF0}, {0x90909090, 0x53535353}, {0xFFFFFFFF, 0},
    };
    for (const auto& a : addresses) {
        SCOPED_TRACE(testing::Message() << std::hex << a[0] << " " << a[1]);
        temp_dir dir;
        const bytes original = file_with_routine(2000, {700}, a[0], a[1]);
        write_file_bytes(dir.file("p.exe"), original);
        const run_result r = run_in(dir, {"p.exe"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const bytes after = read_file_bytes(dir.file("p.exe"));
        EXPECT_TRUE(after == patched_at(original, 700, a[0]));
        EXPECT_EQ(bytes(after.begin() + 700 + 42, after.begin() + 700 + 46), bytes(4, 0x90));
    }
}

// Files without a complete routine: the message, status 0, file unchanged.
TEST(readfix, files_without_a_complete_routine_are_left_alone)
{
    struct no_match {
        std::string name;
        bytes content;
    };
    std::vector<no_match> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"filler_only", filler(3 * CHUNK, 7)});
    {
        bytes b = routine(false);
        b.resize(75);
        cases.push_back({"short_75", b});
    }
    for (std::size_t cut : {1u, 40u, 75u}) {
        bytes b = file_with_routine(CHUNK + 500, {});
        put(b, CHUNK + 500 - (ROUTINE - cut), routine(false));
        b.resize(CHUNK + 500);
        cases.push_back({"cut_by_end_" + std::to_string(cut), b});
    }
    {
        bytes b = filler(CHUNK - 10, 3);
        put(b, CHUNK - 40, routine(false));
        b.resize(CHUNK - 10);
        cases.push_back({"cut_by_end_of_first_chunk", b});
    }
    cases.push_back({"already_patched", file_with_routine(3000, {})});
    put(cases.back().content, 1200, routine(true));
    // A difference at any compared position, 0 and 75 among them.
    for (std::size_t k = 0; k < ROUTINE; ++k) {
        if ((k >= 25 && k <= 28) || (k >= 42 && k <= 45))
            continue;
        bytes b = file_with_routine(600, {200});
        b[200 + k] ^= 0x01;
        cases.push_back({"differs_at_" + std::to_string(k), b});
    }

    temp_dir dir;
    std::vector<std::string> names;
    std::string expected_err;
    for (const no_match& c : cases) {
        write_file_bytes(dir.file(c.name), c.content);
        names.push_back(c.name);
        expected_err += "Patch code not found in " + c.name + "\n";
    }
    const run_result r = run_in(dir, names);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected_err);
    for (const no_match& c : cases)
        EXPECT_TRUE(read_file_bytes(dir.file(c.name)) == c.content) << c.name;
}

TEST(readfix, second_run_finds_nothing_and_changes_nothing)
{
    temp_dir dir;
    write_file_bytes(dir.file("twice.exe"), file_with_routine(20000, {CHUNK - 30}));
    ASSERT_EQ(run_in(dir, {"twice.exe"}).err, "");
    const bytes once = read_file_bytes(dir.file("twice.exe"));
    const run_result r = run_in(dir, {"twice.exe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Patch code not found in twice.exe\n");
    EXPECT_TRUE(read_file_bytes(dir.file("twice.exe")) == once);
}

// Names that cannot be opened for reading and writing, between good files,
// all in one run and in order; messages carry the name as typed.
TEST(readfix, several_names_each_handled_in_order)
{
    temp_dir dir;
    const bytes first = file_with_routine(1000, {10});
    const bytes second = file_with_routine(CHUNK * 2, {CHUNK - 5});
    const bytes plain = filler(500, 9);
    write_file_bytes(dir.file("first.exe"), first);
    write_file_bytes(dir.file("second.exe"), second);
    write_file_bytes(dir.file("plain.dat"), plain);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    const run_result r =
        run_in(dir, {"missing.exe", "first.exe", "subdir", "plain.dat", "nodir/x.exe", "second.exe"});
    EXPECT_EQ(r.status, 1);  // some named files could not be opened
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "missing.exe not found.\n"
              "subdir not found.\n"
              "Patch code not found in plain.dat\n"
              "nodir/x.exe not found.\n");
    EXPECT_TRUE(read_file_bytes(dir.file("first.exe")) == patched_at(first, 10));
    EXPECT_TRUE(read_file_bytes(dir.file("second.exe")) == patched_at(second, CHUNK - 5));
    EXPECT_TRUE(read_file_bytes(dir.file("plain.dat")) == plain);
    EXPECT_FALSE(file_exists(dir.file("missing.exe")));
}

// Files that cannot be searched: each alone gives "NAME not found." and
// status 1, and none is changed. A read-only file means the same whoever
// runs the test: the host layer gives DOS semantics, a file without the
// owner's write permission is read-only also for root. A FIFO or a device is
// no disk file: searching it could wait for a writer or never end, so it is
// not searched at all (the run is bounded by timeout to show a hang).
TEST(readfix, files_that_cannot_be_searched_fail_the_run)
{
    temp_dir dir;
    const bytes original = file_with_routine(2000, {500});
    write_file_bytes(dir.file("ro.exe"), original);
    ASSERT_EQ(chmod(dir.file("ro.exe").c_str(), 0444), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.exe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("dir.exe").c_str(), 0755), 0);
    const bytes good = file_with_routine(1000, {100});
    for (const char* name : {"missing.exe", "ro.exe", "fifo.exe", "dir.exe", "/dev/zero", "/dev/null"}) {
        SCOPED_TRACE(name);
        write_file_bytes(dir.file("good.exe"), good);
        run_options options;
        options.directory = dir.path;
        options.unset_env = {"HOSTDOS_ROOT"};
        const run_result r = run_shell("timeout 20 " + shell_quote(tool_path("readfix")) + " " +
                                           shell_quote(name) + " good.exe",
                                       options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(name) + " not found.\n");
        EXPECT_TRUE(read_file_bytes(dir.file("good.exe")) == patched_at(good, 100));
    }
    EXPECT_TRUE(read_file_bytes(dir.file("ro.exe")) == original);
    EXPECT_FALSE(file_exists(dir.file("missing.exe")));
}

// A write that fails, in full or after part of the span, under a file size
// limit: reported with the name and reason, the file keeps its bytes, the
// next file is still patched, and the run ends with status 1.
TEST(readfix, failed_write_is_reported_and_the_run_goes_on)
{
    constexpr long LIMIT_BLOCKS = 40;  // 20,480 bytes
    constexpr std::size_t LIMIT = LIMIT_BLOCKS * 512;
    struct write_case {
        const char* name;
        std::size_t offset;
    };
    const write_case cases[] = {
        {"span beyond the limit", 40000},
        {"span across the limit", LIMIT - 24 - 10},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const bytes big = file_with_routine(64000, {c.offset});
        const bytes good = file_with_routine(1000, {0});
        write_file_bytes(dir.file("big.exe"), big);
        write_file_bytes(dir.file("good.exe"), good);
        run_options options;
        options.file_size_limit_blocks = LIMIT_BLOCKS;
        const run_result r = run_in(dir, {"big.exe", "good.exe"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "big.exe: cannot write the patch: Disk full\n");
        EXPECT_TRUE(read_file_bytes(dir.file("big.exe")) == big);
        EXPECT_TRUE(read_file_bytes(dir.file("good.exe")) == patched_at(good, 0));
    }
}

// A read that fails is a read error, not a file without the routine.
TEST(readfix, failed_read_is_a_read_error)
{
    // Reading one's own memory at address 0 fails with an I/O error.
    if (!file_exists("/proc/self/mem"))
        GTEST_SKIP() << "no /proc/self/mem";
    temp_dir dir;
    const bytes good = file_with_routine(1000, {100});
    write_file_bytes(dir.file("good.exe"), good);
    run_options options;
    options.unset_env = {"HOSTDOS_ROOT"};
    const run_result r = run_in(dir, {"/proc/self/mem", "good.exe"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/proc/self/mem: read error: Read fault\n");
    EXPECT_TRUE(read_file_bytes(dir.file("good.exe")) == patched_at(good, 100));
}
