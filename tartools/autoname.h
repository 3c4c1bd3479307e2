// Automatic answers of unvol (-a): where the rename step would ask, a DOS
// name is chosen instead for the first component of the path that cannot be
// created, and recorded as a typed answer would be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr std::size_t DOS_BASE_MAX = 8;
constexpr std::size_t DOS_EXTENSION_MAX = 3;
// Longest path DOS addresses and longest directory path, "C:\" included.
constexpr std::size_t DOS_PATH_MAX = 79;
constexpr std::size_t DOS_DIRECTORY_PATH_MAX = 66;
// Last "~N" tried for one name in one directory.
constexpr unsigned LAST_CLASH_NUMBER = 9999999;
// Base of a chosen name when the original has no letter or digit.
constexpr const char* EMPTY_BASE = "_";

// What the chooser remembers across entries: per directory (by its path
// relative to the current directory, upper case), the names known to be
// taken there (upper case), and the next "~N" to try for each name.
struct dos_name_chooser {
    std::unordered_map<std::string, std::unordered_set<std::string>> taken;
    std::unordered_map<std::string, unsigned> next_number;
    // Paths (as given) found to be directories, not links; unvol removes none.
    std::unordered_set<std::string> directories;
    bool current_known = false;
    std::vector<std::string> current;  // the current directory's components from the root of C:
};

// One chosen change: from is working_name or a directory on its path, to its
// new name; state is the change list state to record.
struct automatic_change {
    std::string from;
    std::string to;
    int state = 0;
};

// The name chosen for a path component: the component's letters, digits,
// '-' and '_' (leading dots dropped), the first 8 of those before its last
// dot and the first 3 after it, in upper case; with number > 0 the base ends
// in "~number" instead (shortened to make room). An original without a
// letter or digit before the dot gets the base "_".
std::string dos_name_for(std::string_view component, unsigned number);

// Whether a new name in the directory whose components from the root of C:
// are directories fits the path limits of DOS: "C:\" and the directories at
// most 66 characters and the whole path at most 79; for a new directory the
// whole path at most 66.
bool fits_dos_limits(const std::vector<std::string>& directories, const std::string& name, bool directory);

// Chooses the change for a working name whose creation failed with kind
// (FAIL_FILE, FAIL_DIR, DIR_EXISTS). The first component of its path that
// cannot be created gets a valid name that is taken by nothing in its
// directory, ignoring case; a directory on the path gets a directory rule, so
// the names below it follow. A component too deep for DOS moves, under its
// new name, up into the deepest directory on its path where it fits.
// Returns false when no component can be helped by a new name (the rename
// step then answers as an empty answer would).
bool choose_automatic_change(dos_name_chooser& chooser, const std::string& working_name, int kind,
                             const std::vector<std::string>& tried, automatic_change& change);

// Notes a file or directory that unvol has just created, so that names
// chosen later in its directory differ from it in more than case.
void note_created(dos_name_chooser& chooser, std::string_view path);
