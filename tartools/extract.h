// Extraction for unvol: walks an archive, creates its directories and files
// exclusively below the current directory, and finds new names for entries
// that cannot be created (change rules, two automatic rewrites, the user's
// answer), recording every change in the change list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "autoname.h"
#include "walk.h"

// Failure kinds handed to the rename step.
constexpr int FAIL_FILE = 0;   // "Cannot exclusively open file"
constexpr int FAIL_DIR = 1;    // "Unable to create directory"
constexpr int DIR_EXISTS = 2;  // "Duplicate directory name"

constexpr const char* REASON_FILE = "Cannot exclusively open file";
constexpr const char* REASON_DIR = "Unable to create directory";
constexpr const char* REASON_DIR_EXISTS = "Duplicate directory name";

// Automatic renames (rules and rewrites) one entry may go through before the
// rename step asks the user instead; a prefix rule whose new name begins with
// its old one would otherwise grow a name for ever.
constexpr int MAX_AUTOMATIC_RENAMES = 32;

enum resolve_result { RESOLVE_RETRY, RESOLVE_GIVE_UP };

// The names one entry has tried so far. A rename that yields one of them again
// goes to the prompt instead, so no entry loops.
struct name_attempts {
    std::vector<std::string> tried;
    int automatic = 0;
    int chosen = 0;  // names chosen by automatic answers
};

// What holds for a whole run of unvol, over all its archives.
struct extraction {
    bool show_offsets = false;       // -v: entry lines with offsets and octal modes
    bool automatic_answers = false;  // -a: names chosen instead of asked
    dos_name_chooser chooser;
};

// Extracts one archive argument into the current directory. Reports nothing
// about how the walk ended: the result says it (cannot open, disk full, a
// failed read), and unvol gives the message and the exit status.
walk_result extract_archive(const std::string& name, extraction& run);

// The rename step for a name that could not be created. May replace
// working_name and record a change; says whether to try again. With
// automatic answers, a name is chosen where the user would be asked.
resolve_result resolve_failure(std::string& working_name, const char* reason, int kind,
                               name_attempts& attempts, extraction& run);

// Tries to create every directory on the path of name (not name itself),
// ignoring failures. No symbolic link is followed on the way.
void make_parents(std::string_view name);

// Removes what would place a name outside the current directory tree at its
// start: leading '/' and '\' and a drive letter with its colon.
std::string strip_root(std::string_view name);

// True when name stays inside the current directory tree: it does not start
// at a root or drive and has no ".." component. Other names count as names
// that cannot be created.
bool name_is_contained(std::string_view name);
