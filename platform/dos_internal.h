// Host layer internals shared by the units of the DOS file services
// (dos_paths.cpp, dos_handles.cpp, dos_entries.cpp, dos_find.cpp,
// dos_times.cpp, dos_errors.cpp). Callers outside platform/ use dos.h only.
#pragma once

#include "dos.h"

#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace dos_detail {

// What a path is looked up for: an existing entry to use, or a name that the
// call may create (create, exclusive create, make directory, rename target).
constexpr int PATH_EXISTING = 0;
constexpr int PATH_NEW = 1;

// Maps a DOS path to the host path a call works on. Returns DOS_OK or the DOS
// error code (invalid drive, path not found).
int map_path(const std::string& dos_path, int use, std::string& host_path);

// Splits a DOS path into its directory part (with its trailing separator, or
// drive part) and its last component.
void split_last_component(const std::string& path, std::string& directory, std::string& name);

// The DOS code for a failed call on a path: a missing name in a missing
// directory is "path not found", as DOS tells them apart.
int path_error(int error_number, const std::string& host_path);
// The DOS code for a failed read or write on an open descriptor: a handle
// open in the other direction is "access denied", as on DOS.
int handle_io_error(int fd, int error_number);

// Writes out what a handle has gathered, if it is a known descriptor.
int flush_handle(int fd);

bool owner_may_write(const struct stat& st);
// Attributes of a directory entry as DOS would show them.
std::uint8_t attributes_of(const std::string& name, const struct stat& st);

}  // namespace dos_detail
