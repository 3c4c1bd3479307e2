// Host addition: what a path names without following a symbolic link at its
// end, for tools that must not create anything through a link.
#pragma once

#include <string>

constexpr int DOS_ENTRY_MISSING = 0;    // nothing of that name
constexpr int DOS_ENTRY_FILE = 1;       // a file, device, FIFO or socket
constexpr int DOS_ENTRY_DIRECTORY = 2;  // a directory (not a link to one)
constexpr int DOS_ENTRY_LINK = 3;       // a symbolic link, whatever it points to

// Sets kind to what path names, a link at its end not followed (a name in a
// directory that does not exist is missing). Returns DOS_OK, or the DOS error
// code of a path that cannot be looked up (invalid drive, ".." above the
// root, no permission).
int dos_get_entry_kind(const std::string& path, int& kind);
