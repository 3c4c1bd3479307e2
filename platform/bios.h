// Host layer: the BIOS disk service (INT 13h) for floppy drives A: (0) and
// B: (1). Each drive maps to a block device or a sector image file named by
// HOSTDOS_DRIVE_A / HOSTDOS_DRIVE_B (defaults /dev/fd0 and /dev/fd1). The
// device or image is opened afresh for every request, so a disk swapped in
// the drive (or an image file replaced) is what the next read sees.
//
// A setting may name a set of images separated by commas
// (disk1.img,disk2.img,disk3.img): the first is in the drive at the start,
// and bios_insert_image puts another one in. The drive's geometry is that of
// the set's first image: the standard floppy format of its size, or the
// smallest standard format that holds it. An image shorter than that format
// has its missing sectors absent: a read past its end is the end of the data,
// not a drive error; a last sector cut short reads with zeros after its end.
#pragma once

#include <cstdint>
#include <string>

constexpr int BIOS_OK = 0x00;
constexpr int BIOS_ERR_BAD_COMMAND = 0x01;
constexpr int BIOS_ERR_SECTOR_NOT_FOUND = 0x04;
constexpr int BIOS_ERR_DISK_CHANGED = 0x06;
constexpr int BIOS_ERR_DRIVE_NOT_READY = 0xAA;
constexpr int BIOS_ERR_TIMEOUT = 0x80;

// Reads count sectors of 512 bytes starting at the given cylinder, head and
// sector (numbered from 1) into buffer. Returns the BIOS status (AH).
int bios_read_sectors(int drive, int cylinder, int head, int sector, int count, std::uint8_t* buffer);

// The same read on a short image: reads the sectors that the image holds
// and sets present to their count (count for a whole read, less where the
// image ends, 0 past its end). Returns the BIOS status; a failure leaves
// present at 0.
int bios_read_sectors_present(int drive, int cylinder, int head, int sector, int count, std::uint8_t* buffer,
                              int& present);

// Function 08h: the drive's largest format packed as the BIOS returns it.
// ch = low 8 bits of the highest cylinder; cl = highest sector in bits 0-5 and
// the top 2 bits of the highest cylinder in bits 6-7; dh = highest head.
// Returns the BIOS status.
int bios_get_drive_parameters(int drive, std::uint8_t& ch, std::uint8_t& cl, std::uint8_t& dh);

// Why the last request on a drive failed, for messages ("/dev/fd0: No such
// device or address"); empty when it did not.
std::string bios_last_error(int drive);

// Host addition: how many images the drive's setting names (1 for a device
// or a single image).
int bios_image_count(int drive);
// Host addition: puts image index (from 0) of the drive's set into the drive,
// as a user swaps disks. Returns false, changing nothing, when the set has no
// such image. The image's name (as the setting gives it) is in name.
bool bios_insert_image(int drive, int index, std::string& name);
