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
constexpr int PATH_NEW_DIRECTORY = 2;  // a new name that will be a directory

// How names are looked up and made (HOSTDOS_NAMES).
constexpr int NAMES_HOST = 0;  // the host's names, exactly as given
constexpr int NAMES_DOS = 1;   // names as a DOS directory holds them

// Maps a DOS path to the host path a call works on. Returns DOS_OK or the DOS
// error code (invalid drive, path not found).
int map_path(const std::string& dos_path, int use, std::string& host_path);

// The names mode chosen by HOSTDOS_NAMES ("host", the default, or "dos",
// case ignored). Any other value is reported on standard error and ends the
// program with status 1.
int names_mode();
// rest and root as map_path has split them: resolves each component to the
// host name that equals it ignoring case (the name as given when it exists
// exactly); a new last component (use PATH_NEW or PATH_NEW_DIRECTORY) must be
// a valid DOS name whose path fits the limits of DOS, and is stored in upper
// case. Returns DOS_OK or DOS_ERR_PATH_NOT_FOUND.
int resolve_dos_names(const std::string& rest, const std::string& root, int use, std::string& host_path);
// The name with its ASCII letters in upper case.
std::string dos_fold(const std::string& name);
// Looks for the host name in directory ("" is the current one) that equals
// name ignoring case (the name as given when it exists, else the lowest
// spelling in byte order). trusted takes the directory's names as cached
// without looking whether it changed. Returns NAME_FOUND with host_name,
// NAME_MISSING, or NAME_NO_DIRECTORY when the directory cannot be read.
constexpr int NAME_FOUND = 0;
constexpr int NAME_MISSING = 1;
constexpr int NAME_NO_DIRECTORY = 2;
int find_name_ignoring_case(const std::string& directory, const std::string& name, bool trusted,
                            std::string& host_name);
// Keep the cached names of a host directory in step with the entries the
// layer itself adds (create, make directory, rename) and removes.
void note_name_added(const std::string& host_path);
void note_name_removed(const std::string& host_path);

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
