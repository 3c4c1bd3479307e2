// Replacing a file as a whole, shared by update and the line-end
// converters: the new contents go to a temporary file beside the target,
// which is renamed over the target in one atomic step only once it is
// complete and closed. Whatever happens meanwhile (a full disk, a failed
// read, a kill), the target is either its old self or its new self.
#pragma once

#include "dos.h"

#include <string>

// One replacement under way.
struct replacement {
    std::string target;     // the file replaced, with links followed
    std::string temp_name;  // the temporary file (also the last name tried)
    dos_handle handle = -1; // open for writing while the replacement is under way
    bool created = false;   // the temporary file exists
};

// The file that replacing name replaces: symbolic links are followed, so a
// link stays a link and the file it names is replaced in its own directory.
int replacement_target(const std::string& name, std::string& target);

// Creates the temporary file for target in target's directory: a hidden
// name made of '.', base, a number from the second try on, and 'c'
// (".addcrc", ".addcr1c", ...), created exclusively, so that no file is
// ever truncated and no run takes another's temporary file; a directory
// search for ordinary files never returns it. An existing target's
// permission bits (and owner, as root) are given to it. Returns DOS_OK, or
// the failure with nothing left behind (r.temp_name is the last name tried).
int begin_replacement(const std::string& target, const char* base, replacement& r);

// Closes the temporary file and renames it over the target. On failure the
// temporary file is removed and the target stays as it was.
int commit_replacement(replacement& r);

// Closes and removes the temporary file; the target stays as it was.
void abandon_replacement(replacement& r);
