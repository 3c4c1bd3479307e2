// Host layer: the DOS file services (INT 21h) the tools rely on, mapped onto
// Linux. Every call returns a DOS error code (0 on success) and decides
// nothing; the callers keep DOS semantics.
//
// Paths: '/' and '\' both separate components. The current drive is C:, and
// its root directory is the host directory named by HOSTDOS_ROOT (default
// "/"): "/X", "\X" and "C:\X" resolve below it, "C:name" and "name" are
// relative to the current directory. Any other drive letter in a file path
// gives DOS_ERR_INVALID_DRIVE. The root has no parent: a path whose ".."
// climbs above it gives DOS_ERR_PATH_NOT_FOUND.
//
// Names (HOSTDOS_NAMES): "host", the default, takes every name as the host
// gives it. "dos" makes drive C: behave like a DOS (FAT) directory tree:
// names compare without regard to case (an existing host entry is found
// under any spelling of its name, the spelling given first, and otherwise
// the lowest host name in byte order); a name that a call creates (create,
// exclusive create, make directory, the new name of a rename or replace)
// and that does not exist in any spelling must be a valid DOS name
// (dos_valid_name) on a path DOS can address: "C:\" and the directories at
// most 66 characters, the whole path at most 79, a new directory's whole
// path at most 66. Otherwise the call gives DOS_ERR_PATH_NOT_FOUND. New
// names are stored in upper case, as DOS stores them. Any other value of
// HOSTDOS_NAMES is reported on standard error at the first call by name, and
// the program ends with status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// DOS error codes.
constexpr int DOS_OK = 0;
constexpr int DOS_ERR_INVALID_FUNCTION = 1;
constexpr int DOS_ERR_FILE_NOT_FOUND = 2;
constexpr int DOS_ERR_PATH_NOT_FOUND = 3;
constexpr int DOS_ERR_TOO_MANY_OPEN = 4;
constexpr int DOS_ERR_ACCESS_DENIED = 5;
constexpr int DOS_ERR_INVALID_HANDLE = 6;
constexpr int DOS_ERR_NO_MEMORY = 8;
constexpr int DOS_ERR_INVALID_ACCESS = 12;
constexpr int DOS_ERR_INVALID_DRIVE = 15;
constexpr int DOS_ERR_NOT_SAME_DEVICE = 17;
constexpr int DOS_ERR_NO_MORE_FILES = 18;
constexpr int DOS_ERR_WRITE_PROTECT = 19;
constexpr int DOS_ERR_READ_FAULT = 30;
constexpr int DOS_ERR_GENERAL_FAILURE = 31;
constexpr int DOS_ERR_SHARING = 32;
constexpr int DOS_ERR_DISK_FULL = 39;  // host ENOSPC/EFBIG; DOS itself reports a short write
constexpr int DOS_ERR_FILE_EXISTS = 80;

// Open modes (the access bits of AL for function 3Dh).
constexpr int DOS_OPEN_READ = 0;
constexpr int DOS_OPEN_WRITE = 1;
constexpr int DOS_OPEN_READ_WRITE = 2;

// Seek origins (AL for function 42h).
constexpr int DOS_SEEK_SET = 0;
constexpr int DOS_SEEK_CUR = 1;
constexpr int DOS_SEEK_END = 2;

// File attribute bits.
constexpr std::uint8_t DOS_ATTR_NORMAL = 0x00;
constexpr std::uint8_t DOS_ATTR_READ_ONLY = 0x01;
constexpr std::uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr std::uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr std::uint8_t DOS_ATTR_VOLUME = 0x08;
constexpr std::uint8_t DOS_ATTR_DIRECTORY = 0x10;
constexpr std::uint8_t DOS_ATTR_ARCHIVE = 0x20;

using dos_handle = int;

// Handles. dos_open never creates; dos_create truncates or makes the file;
// dos_create_new fails with DOS_ERR_FILE_EXISTS when the name exists in any
// form (file, directory, link, dangling link) and never follows a link.
// A directory, or a read-only file opened for writing, gives
// DOS_ERR_ACCESS_DENIED (also for root); dos_create refuses both as well.
int dos_open(const std::string& path, int mode, dos_handle& handle);
int dos_create(const std::string& path, std::uint8_t attributes, dos_handle& handle);
int dos_create_new(const std::string& path, std::uint8_t attributes, dos_handle& handle);
// Writes out the bytes still gathered for the handle (see dos_write), then
// closes it. When they do not all land, the handle is closed all the same and
// the result is the failure: DOS_ERR_DISK_FULL for a full disk.
int dos_close(dos_handle handle);

// Reads up to count bytes; count_read is 0 at end of file. Sequential reads
// of a regular file are served from a read-ahead buffer (the first read after
// an open or a seek fetches what is asked, later ones grow the window up to
// 128 KiB); the reported position stays logical. A seek inside the buffered
// window keeps it, any other seek or a write through the handle drops it;
// writes made through another handle to the same file are not seen in data
// already buffered. Bytes still gathered by dos_write land first; if they do
// not all land, the read returns that failure (see dos_write).
int dos_read(dos_handle handle, void* buffer, std::size_t count, std::size_t& count_read);
// On a regular file, the first write after an open, a seek that moves or a
// read goes straight to the file; the sequential writes that follow are
// gathered in a per-handle buffer (32 KiB, doubling up to 128 KiB) and written
// out when the next one does not fit, or before a read, a seek that moves, a
// seek from the end, getting or setting the file time, and the close. A seek
// to the current position keeps them. Other handles and calls by name (find,
// attributes) see gathered bytes only once they have landed. Any handle still
// open when the program ends is written out then, as DOS closes it.
// Results:
// - DOS_OK, count_written == count: written, or gathered.
// - DOS_OK, count_written < count: the disk filled while this call wrote
//   straight to the file; the bytes before these are all on the disk. A short
//   count is not an error by itself, as on DOS.
// - DOS_ERR_DISK_FULL (host ENOSPC/EFBIG), count_written 0: the disk is full.
//   Either this call wrote no byte straight to the file, or bytes gathered by
//   earlier calls did not all land when written out; none of this call's
//   bytes is taken then.
// A failure to write out gathered bytes, in whichever call finds it, drops
// the bytes that did not land and leaves the position after the last one that
// did. After it, or after a write that stopped short, the next write goes
// straight to the file again. Other host errors
// give their DOS code the same way. Callers treat a failure code and a short
// count alike as a full disk. A count of 0 writes nothing (DOS would cut the
// file there).
int dos_write(dos_handle handle, const void* buffer, std::size_t count, std::size_t& count_written);
// A seek that moves, or one from the end, first writes out gathered bytes;
// if they do not all land it returns the failure and does not move.
int dos_seek(dos_handle handle, std::int64_t offset, int origin, std::int64_t& new_position);

// Last-write date and time through a handle, as the packed DOS words in
// local time (TZ): time = sec/2 | min<<5 | hour<<11; date = day | month<<5 | (year-1980)<<9.
// Both write out gathered bytes first and return the failure if they do not
// all land; dos_set_file_time then sets nothing.
int dos_get_file_time(dos_handle handle, std::uint16_t& time, std::uint16_t& date);
int dos_set_file_time(dos_handle handle, std::uint16_t time, std::uint16_t date);
// Closes a handle as dos_close does and returns what dos_close would; when
// its gathered bytes all landed, the last-write time is set just before the
// descriptor is closed and time_code is what dos_set_file_time returned
// (otherwise time_code is that failure and no time is set).
int dos_close_with_time(dos_handle handle, std::uint16_t time, std::uint16_t date, int& time_code);

// Attributes by name. On Linux: no owner write permission is read-only, a
// name beginning with '.' is hidden, a directory has DOS_ATTR_DIRECTORY, and
// devices, FIFOs and sockets are system files.
// Setting honours the read-only bit only (clearing it gives the owner write
// permission); asking for the directory or volume bit gives
// DOS_ERR_ACCESS_DENIED.
int dos_get_attributes(const std::string& path, std::uint8_t& attributes);
int dos_set_attributes(const std::string& path, std::uint8_t attributes);

// A directory or a read-only file cannot be deleted (DOS_ERR_ACCESS_DENIED).
int dos_delete(const std::string& path);
// Renames a file or directory; an existing new_path gives DOS_ERR_ACCESS_DENIED.
int dos_rename(const std::string& old_path, const std::string& new_path);
// Host addition: renames old_path over new_path in one atomic step, replacing
// an existing file (what DOS needs a delete and a rename for).
int dos_replace(const std::string& old_path, const std::string& new_path);
// An existing name gives DOS_ERR_ACCESS_DENIED, as DOS does.
int dos_make_directory(const std::string& path);

// Find first / find next. "." and ".." are never returned. The search area
// keeps the matches found by
// dos_find_first; the public fields describe the current match.
struct dos_find_data {
    std::uint8_t attributes = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t size = 0;
    std::string name;  // the name alone, as stored on the host
    // search state
    std::vector<std::string> matches;
    std::vector<std::uint8_t> match_attributes;
    std::size_t next = 0;
    std::string directory;  // host directory searched
};
// Wildcards '*' and '?' in the last component, case ignored. Plain files
// (read-only and archive included) always match; hidden, system and directory
// entries only when attribute_mask asks for them. No match gives
// DOS_ERR_FILE_NOT_FOUND (or DOS_ERR_PATH_NOT_FOUND for a missing directory),
// the end of the matches DOS_ERR_NO_MORE_FILES.
int dos_find_first(const std::string& pattern, std::uint8_t attribute_mask, dos_find_data& data);
int dos_find_next(dos_find_data& data);
// DOS wildcard match of one name against one pattern component, case ignored.
bool dos_wildcard_match(const std::string& pattern, const std::string& name);

// Current drive (0 = A:, 2 = C:) and current directory of the current drive,
// without drive letter or leading backslash ("" at the root). A host working
// directory outside HOSTDOS_ROOT gives DOS_ERR_PATH_NOT_FOUND.
int dos_current_drive();
int dos_current_directory(std::string& directory);

// The host path for a DOS path naming an existing entry (in the DOS-name
// mode, with each component's host spelling), or a DOS error code (invalid
// drive, ".." above the root).
int dos_host_path(const std::string& dos_path, std::string& host_path);

// Whether one path component is a name a DOS directory holds exactly as
// given: a base of 1 to 8 characters, optionally a dot and an extension of 1
// to 3; no blank, no control character, DEL or byte of 0x80 and above, none
// of " * + , / : ; < = > ? [ \ ] |; not a device name (CON, PRN, AUX, NUL,
// COM1-COM4, LPT1-LPT3, CLOCK$) with or without an extension. Case is free.
bool dos_valid_name(const std::string& name);
// Whether HOSTDOS_NAMES chooses the DOS-name mode.
bool dos_names_mode();

// Host addition (identity.cpp): the identity of the file a path names or a
// handle stands for (device and file number), so that a program can tell
// that two names, or a name and an open handle, are one file. A path that
// names no file gives DOS_ERR_FILE_NOT_FOUND or DOS_ERR_PATH_NOT_FOUND.
struct dos_file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
};
int dos_path_identity(const std::string& path, dos_file_identity& identity);
int dos_handle_identity(dos_handle handle, dos_file_identity& identity);
bool dos_same_file(const dos_file_identity& a, const dos_file_identity& b);

// Maps a host errno to the DOS error code, in one place.
int dos_error_from_errno(int error_number);
// A short English text for a DOS error code ("File not found", ...).
const char* dos_error_text(int code);

// DOS packed date/time <-> seconds since 1970, local time (TZ). Times before
// 1980 pack as 1980-01-01 00:00:00, times after 2107 as the latest DOS time.
void dos_pack_time(std::int64_t seconds, std::uint16_t& time, std::uint16_t& date);
std::int64_t dos_unpack_time(std::uint16_t time, std::uint16_t date);
