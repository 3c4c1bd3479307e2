// The name tables of unvol: hashing, the name map read from change files, the
// change rules and the list written to "/tarchange.lst".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "names.h"
#include "run_program.h"

namespace {

// clear_name_tables runs after every test, so the changes and the name map one test records never
// carry over into the next.
struct names_test : ::testing::Test {
    void TearDown() override { clear_name_tables(); }
};

// The expected buckets match a sum of unsigned bytes whose bits above 2047 are added back in:
// twenty 'z' sum to 2440, which gives 392 + 1 = 393, and 200 'x' sum to 24000, which gives 1472 +
// 11 = 1483.
TEST_F(names_test, hash_folds_the_byte_sum_into_2048_buckets) {
    struct row { const char* name; std::string text; std::uint32_t bucket; };
    const row rows[] = {
        {"empty", "", 0},
        {"abc", "abc", 294},
        {"twenty z", std::string(20, 'z'), 393},
        {"200 x", std::string(200, 'x'), 1483},
        {"bytes above 0x7f count unsigned", "\xff", 255},
        {"sum 2047 stays", std::string(15, '\x7f') + std::string(1, char(2047 - 15 * 127)), 2047},
        {"sum 2048 folds to 1", std::string(16, '\x80'), 1},
    };
    for (const row& r : rows) EXPECT_EQ(name_hash(r.text), r.bucket) << r.name;
}

TEST_F(names_test, change_files_map_exact_names_and_the_later_file_wins) {
    temp_dir dir;
    // This file holds a one-word line, an empty line, a line with extra words, a CRLF line end, an
    // embedded 0 byte and a last line with no line end; "x" is mapped again by two.lst.
    write_file_text(dir.file("one.lst"),
                    "a/b.txt a/b_2.txt\n"
                    "single\n"
                    "\n"
                    "x  first-x extra words\n"
                    "dir/ d\r\n" +
                        std::string("nul a\0b c\n", 10) +  // a word ends at a 0 byte
                        "last no-line-end");
    write_file_text(dir.file("two.lst"), "\tx\tsecond-x\n");
    ASSERT_TRUE(read_change_file(dir.file("one.lst")));
    ASSERT_TRUE(read_change_file(dir.file("two.lst")));
    struct row { const char* name; const char* mapped; };
    // Matching is exact and case-sensitive, and "./" is not stripped. The "\r" of "dir/ d\r\n" is
    // not part of "d", words after the second are ignored, and "x" takes two.lst's target because
    // that file was read later.
    const row rows[] = {
        {"a/b.txt", "a/b_2.txt"},
        {"./a/b.txt", "./a/b.txt"},
        {"A/B.TXT", "A/B.TXT"},
        {"single", "single"},
        {"x", "second-x"},
        {"dir/", "d"},
        {"nul", "a"},
        {"last", "no-line-end"},
        {"unmapped", "unmapped"},
    };
    for (const row& r : rows) EXPECT_EQ(map_name(r.name), r.mapped) << r.name;
}

TEST_F(names_test, a_change_line_is_read_in_pieces_of_249_characters) {
    temp_dir dir;
    // The second word starts at column 249, so it begins a line of its own
    // that holds only one word.
    std::string first(247, 'f');
    // 247 'f' plus two spaces fill columns 0 to 248, so the first 249-character piece holds one
    // word and maps nothing.
    write_file_text(dir.file("long.lst"), first + "  to other\n");
    ASSERT_TRUE(read_change_file(dir.file("long.lst")));
    EXPECT_EQ(map_name(first), first);
    // The rest of the same text line is read as a line of its own, so its two words still make a
    // mapping.
    EXPECT_EQ(map_name("to"), "other");
}

TEST_F(names_test, a_missing_change_file_is_refused) {
    temp_dir dir;
    EXPECT_FALSE(read_change_file(dir.file("missing.lst")));
}

TEST_F(names_test, rules_apply_by_prefix_newest_first_and_single_changes_never) {
    record_change("single", "renamed", CHANGE_SINGLE);
    record_change("foo", "bar", CHANGE_PREFIX);
    record_change("skip/me", "skip/", CHANGE_SKIP);
    record_change("foo/new", "newer", CHANGE_PREFIX);
    struct row { const char* name; rule_result result; const char* after; };
    const row rows[] = {
        {"foo/x", RULE_CHANGED, "bar/x"},
        {"foobaz/y", RULE_CHANGED, "barbaz/y"},
        {"foo/new/z", RULE_CHANGED, "newer/z"},
        {"fo", RULE_NONE, "fo"},
        {"single", RULE_NONE, "single"},
        {"single/x", RULE_NONE, "single/x"},
        {"skip/me.txt", RULE_SKIPPED, "skip/me.txt"},
        {"other", RULE_NONE, "other"},
    };
    // A prefix is matched as plain text, not by path part, so "foo" also changes "foobaz/y". A
    // skip leaves the name as it is and returns RULE_SKIPPED.
    for (const row& r : rows) {
        std::string name = r.name;
        EXPECT_EQ(apply_change_rules(name), r.result) << r.name;
        EXPECT_EQ(name, r.after) << r.name;
    }
}

TEST_F(names_test, the_newest_matching_rule_wins_whatever_the_length_of_its_from) {
    record_change("a/b/c", "long-old", CHANGE_PREFIX);
    record_change("a", "short-newer", CHANGE_PREFIX);
    record_change("x/y", "x/", CHANGE_SKIP);
    record_change("x/y", "x/z", CHANGE_PREFIX);  // the same from again: the newer entry counts
    record_change("m/n", "m/p", CHANGE_PREFIX);
    record_change("m", "m/", CHANGE_SKIP);
    record_change("m/n/o", "q", CHANGE_SINGLE);  // never a rule, though newest
    struct row { const char* name; rule_result result; const char* after; };
    const row rows[] = {
        {"a/b/c/d", RULE_CHANGED, "short-newer/b/c/d"},
        {"x/y/1", RULE_CHANGED, "x/z/1"},
        {"m/n/o", RULE_SKIPPED, "m/n/o"},
        {"", RULE_NONE, ""},
    };
    // "m/n/o" is skipped by the newer "m" rule, not changed by "m/n", and the CHANGE_SINGLE entry
    // is passed over. Before any rule with an empty from exists, an empty name matches nothing.
    for (const row& r : rows) {
        std::string name = r.name;
        EXPECT_EQ(apply_change_rules(name), r.result) << r.name;
        EXPECT_EQ(name, r.after) << r.name;
    }
    // A rule with an empty from begins every name.
    record_change("", "all/", CHANGE_PREFIX);
    std::string name = "a/b";
    EXPECT_EQ(apply_change_rules(name), RULE_CHANGED);
    EXPECT_EQ(name, "all/a/b");
}

TEST_F(names_test, the_change_list_is_written_newest_first_at_the_drive_root) {
    temp_dir root;
    setenv("HOSTDOS_ROOT", root.path.c_str(), 1);
    ASSERT_TRUE(write_change_list());
    // With nothing recorded, the list is still written, as an empty file.
    EXPECT_EQ(read_file_text(root.file("tarchange.lst")), "");
    record_change("dir/old.txt", "dir/new.txt", CHANGE_SINGLE);
    record_change("g++lib", "gpluslib", CHANGE_PREFIX);
    record_change("f", "", CHANGE_SKIP);
    ASSERT_TRUE(write_change_list());
    // Each line is "from -> to" followed by a newline, so an empty to leaves "f -> ".
    EXPECT_EQ(read_file_text(root.file("tarchange.lst")),
              "f -> \ng++lib -> gpluslib\ndir/old.txt -> dir/new.txt\n");
    setenv("HOSTDOS_ROOT", root.file("missing").c_str(), 1);
    // A root directory that does not exist makes writing fail.
    EXPECT_FALSE(write_change_list());
    unsetenv("HOSTDOS_ROOT");
}

}  // namespace
