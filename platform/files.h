// Host layer: additions to the DOS file services for programs that replace
// whole files (a temporary file beside the target, renamed over it once
// complete) and that must tell plain files from devices. Each returns a DOS
// error code (0 on success), like the services in dos.h.
#pragma once

#include "dos.h"

#include <cstdint>
#include <string>

// Device information of a handle (IOCTL function 4400h): DOS_DEVICE_CHAR is
// set for a character device. On Linux everything that is not a regular file
// (FIFO, socket, terminal, any device) counts as a character device.
constexpr std::uint16_t DOS_DEVICE_CHAR = 0x80;
int dos_device_info(dos_handle handle, std::uint16_t& info);

// Follows symbolic links from path to the name of the file they end at, as a
// DOS path: a relative link is taken from the link's own directory. A path
// that is no link (or does not exist) is its own result. A link that leaves
// drive C: (an absolute target outside HOSTDOS_ROOT) or a chain of more than
// 40 links gives DOS_ERR_PATH_NOT_FOUND.
int dos_resolve_links(const std::string& path, std::string& resolved);

// Gives the file open on handle the host permission bits of the file at
// path, and its owner and group when run as root. Without root the group is
// kept where the system allows it; where not, set-user-ID and set-group-ID
// are dropped.
int dos_copy_owner_and_mode(const std::string& path, dos_handle handle);

// Temporary files that a catchable signal removes. dos_create_temporary
// creates the host file name exclusively (never following a link) in the
// directory of the DOS path beside, opens it for writing, and gives its DOS
// path; a name that exists gives DOS_ERR_FILE_EXISTS. The name is taken as
// the host spells it, so it may be one that DOS could not create (a hidden
// ".name"). Until dos_replace_temporary or dos_delete_temporary, SIGHUP,
// SIGINT, SIGQUIT, SIGTERM, SIGPIPE and SIGXFSZ remove the file before
// ending the program with the signal's usual status (a signal ignored when
// the program started stays ignored). One temporary file at a time; the
// signals wait while it is created, renamed or removed, so a signal never
// removes another file of that name.
int dos_create_temporary(const std::string& beside, const std::string& name, std::string& path,
                         dos_handle& handle);
// Renames the closed temporary file over new_path in one atomic step.
int dos_replace_temporary(const std::string& path, const std::string& new_path);
// Removes the closed temporary file.
int dos_delete_temporary(const std::string& path);

// Copies the rest of source (from its position to its end) onto the end of
// destination inside the kernel (copy_file_range), when both are regular
// files; afterwards each stands after the bytes copied. Bytes gathered for
// destination are written out first. When the kernel cannot copy between the
// two files (not regular files, another file system that it does not
// support), nothing is copied and the result is DOS_ERR_INVALID_FUNCTION, so
// the caller copies through dos_read and dos_write. A full disk gives
// DOS_ERR_DISK_FULL; copied counts the bytes that landed before it.
int dos_copy_to_end(dos_handle source, dos_handle destination, std::uint64_t& copied);
