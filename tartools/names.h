// The name tables of unvol: the name map read from change files (-n), applied
// to every header name, and the change list built while extracting, which acts
// as rules for later failing names and is written out as the change list
// ("tarchange.lst").
// Both tables are module-wide and live until the program ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr std::uint32_t NAME_BUCKETS = 2048;
constexpr std::size_t CHANGE_LINE_MAX = 249;  // longer change-file lines are split
constexpr const char* CHANGE_LIST_NAME = "tarchange.lst";
constexpr const char* CHANGE_LIST_DOS_NAME = "TARCHANG.LST";  // its name where only DOS names can be made
constexpr int CHANGE_LIST_TEMPORARIES = 1000;  // tarch000.tmp .. tarch999.tmp

// One mapping of the name map: an exact archive name and its replacement.
struct map_entry {
    map_entry* next = nullptr;
    std::string from;
    std::string to;
};

// States of a recorded change.
constexpr int CHANGE_SINGLE = 0;  // a file given a new name; only reported
constexpr int CHANGE_PREFIX = 1;  // a directory given a new name; rewrites names that begin with from
constexpr int CHANGE_SKIP = 2;    // an empty answer; names that begin with from are skipped

struct change_entry {
    change_entry* next = nullptr;  // the next older entry
    std::string from;
    std::string to;
    int state = CHANGE_SINGLE;
};

// Results of apply_change_rules.
enum rule_result { RULE_NONE, RULE_SKIPPED, RULE_CHANGED };

// Bucket of a name: the byte sum folded into 0..2047.
std::uint32_t name_hash(std::string_view text);

// Puts a copy of from -> to at the head of its bucket's chain.
void add_mapping(std::string_view from, std::string_view to);

// The replacement of name from the name map, or name itself. The result views
// either the table or name; copy it before changing anything.
std::string_view map_name(std::string_view name);

// Reads one change file into the name map. Returns false after reporting
// "path: reason" on the error stream when the file cannot be opened.
bool read_change_file(const std::string& path);

// Puts a new entry at the head of the change list.
void record_change(std::string_view from, std::string to, int state);

// Applies the newest skip or prefix rule whose from begins name. A skip prints
// "  [ skipping name ]"; a prefix rewrites name in place.
rule_result apply_change_rules(std::string& name);

// The DOS path of the change list: at the root of drive C: when HOSTDOS_ROOT
// names that root, otherwise in the current directory; named TARCHANG.LST
// where the host layer keeps to DOS names, tarchange.lst otherwise.
std::string change_list_path();

// Whether name (relative to the current directory), or a directory on its
// path, is the change list's place. Such a name counts as one that cannot be
// created, so the list never replaces extracted data.
bool names_change_list(std::string_view name);

// Writes every recorded change, newest first, as "from -> to" lines to the
// change list (an empty list leaves an empty file): to a temporary file in
// the same directory, then renamed over the list, so a link at its place is
// replaced and never followed. Returns false after reporting the reason on
// the error stream; the previous list then stays as it was.
bool write_change_list();

// The newest entry of the change list, for callers that look through it.
const change_entry* newest_change();

// Empties both tables (the program never needs it; tests do).
void clear_name_tables();
