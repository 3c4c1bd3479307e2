// Host additions for tools that must not create anything through a symbolic
// link: exclusive creation and making a directory that follow no link in any
// component of the path, and what a path names without following a link.
#pragma once

#include <cstdint>
#include <string>

#include "dos.h"

constexpr int DOS_ENTRY_MISSING = 0;    // nothing of that name
constexpr int DOS_ENTRY_FILE = 1;       // a file, device, FIFO or socket
constexpr int DOS_ENTRY_DIRECTORY = 2;  // a directory (not a link to one)
constexpr int DOS_ENTRY_LINK = 3;       // a symbolic link, whatever it points to

// Sets kind to what path names, a link at its end not followed (a name in a
// directory that does not exist is missing). Returns DOS_OK, or the DOS error
// code of a path that cannot be looked up (invalid drive, ".." above the
// root, no permission).
int dos_get_entry_kind(const std::string& path, int& kind);

// dos_create_new and dos_make_directory, except that no symbolic link is
// followed in any component of the path: of a relative path below the
// current directory, of a path from the root below the root of C:. A link on
// the path gives DOS_ERR_PATH_NOT_FOUND, as a missing directory does; a link
// at the name itself is an existing name (DOS_ERR_FILE_EXISTS,
// DOS_ERR_ACCESS_DENIED). The path is looked up in one step with the
// kernel's help, so a link put in place meanwhile is not followed either.
int dos_create_new_no_links(const std::string& path, std::uint8_t attributes, dos_handle& handle);
int dos_make_directory_no_links(const std::string& path);
