// The built-in tables of readfix against the bytes that nasm assembles from
// the routine's instructions (read_routine.asm).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "read_routine.h"
#include "run_program.h"

namespace {

// The test's own source directory macro: the support library is compiled
// without it.
std::vector<std::uint8_t> assemble(const temp_dir& dir, const std::string& defines)
{
    const std::string out = dir.file("routine.bin");
    const run_result r = run_shell("nasm -f bin " + defines + " -o " + shell_quote(out) + " " +
                                   shell_quote(std::string(HOSTDOS_SOURCE_DIR) + "/tests/patcher/read_routine.asm"));
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file_bytes(out);
}

std::string hex(std::uint8_t byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

}  // namespace

TEST(read_routine_tables, pattern_is_the_assembled_unpatched_routine)
{
    temp_dir dir;
    const std::vector<std::uint8_t> code = assemble(dir, "");
    ASSERT_EQ(code.size(), ROUTINE_SIZE);
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k) {
        if (ROUTINE_MASK[k] == 0)
            continue;
        EXPECT_EQ(hex(ROUTINE_PATTERN[k]), hex(code[k])) << "pattern position " << k;
    }
}

TEST(read_routine_tables, replacement_is_the_assembled_patched_routine)
{
    temp_dir dir;
    const std::vector<std::uint8_t> code = assemble(dir, "-DPATCHED");
    ASSERT_EQ(code.size(), ROUTINE_SIZE);
    // Positions 25-28 hold the variable's address, never written by the
    // patch; the tables carry 0x400008 there, as does the assembly.
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k)
        EXPECT_EQ(hex(ROUTINE_REPLACEMENT[k]), hex(code[k])) << "replacement position " << k;
}

TEST(read_routine_tables, mask_leaves_out_exactly_the_two_variable_addresses)
{
    // Assembled with other addresses, only positions 25-28 and 42-45 move.
    temp_dir dir;
    const std::vector<std::uint8_t> plain = assemble(dir, "");
    const std::vector<std::uint8_t> moved =
        assemble(dir, "-DADDR_FIRST=0x9ABCDEF1 -DADDR_SECOND=0x13572468");
    ASSERT_EQ(plain.size(), ROUTINE_SIZE);
    ASSERT_EQ(moved.size(), ROUTINE_SIZE);
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k) {
        const bool address = (k >= 25 && k <= 28) || (k >= 42 && k <= 45);
        EXPECT_EQ(ROUTINE_MASK[k], address ? 0 : 1) << "mask position " << k;
        EXPECT_EQ(plain[k] != moved[k], address) << "position " << k;
    }
}

TEST(read_routine_tables, changed_span_is_positions_24_to_45)
{
    std::size_t first = ROUTINE_SIZE;
    std::size_t last = 0;
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k) {
        if (ROUTINE_PATTERN[k] != ROUTINE_REPLACEMENT[k]) {
            first = std::min(first, k);
            last = k;
        }
    }
    EXPECT_EQ(first, PATCH_SPAN_START);
    EXPECT_EQ(last + 1 - first, PATCH_SPAN_SIZE);
}
