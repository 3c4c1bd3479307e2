// Host layer: the BIOS disk service for floppy drives A: and B:, mapped onto
// a block device or a sector image file. The device or image is opened for
// each request, so what is in the drive now is what a request sees.
#include "bios.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "settings.h"

namespace {

constexpr int DRIVE_COUNT = 2;
constexpr long long SECTOR_SIZE = 512;
std::string last_error[DRIVE_COUNT];
int inserted[DRIVE_COUNT];  // index of the image in the drive

struct geometry {
    int cylinders;
    int heads;
    int sectors;
};
// The geometry that function 08h last reported for each drive: reads keep
// to it, so a short image swapped in later reads as that format.
geometry reported[DRIVE_COUNT];

// The standard floppy formats, by their size in bytes, smallest first.
struct floppy_format {
    long long size;
    geometry shape;
};
constexpr floppy_format FORMATS[] = {
    {368640, {40, 2, 9}},     // 360 KiB
    {737280, {80, 2, 9}},     // 720 KiB
    {1228800, {80, 2, 15}},   // 1.2 MiB
    {1474560, {80, 2, 18}},   // 1.44 MiB
    {1720320, {80, 2, 21}},   // 1.68 MiB (DMF)
    {2949120, {80, 2, 36}},   // 2.88 MiB
};

// The images the drive's setting names, in order; commas separate them.
std::vector<std::string> drive_images(int drive)
{
    std::string setting =
        drive == 0 ? hostdos_setting("DRIVE_A", "/dev/fd0") : hostdos_setting("DRIVE_B", "/dev/fd1");
    std::vector<std::string> images;
    std::size_t start = 0;
    while (start <= setting.size()) {
        std::size_t comma = setting.find(',', start);
        if (comma == std::string::npos)
            comma = setting.size();
        if (comma > start)
            images.push_back(setting.substr(start, comma - start));
        start = comma + 1;
    }
    if (images.empty())
        images.push_back(setting);
    return images;
}

void set_error(int drive, const std::string& path, const std::string& reason)
{
    last_error[drive] = path + ": " + reason;
}

// The BIOS status for a host error while opening or reading the drive.
int status_from_errno(int error_number)
{
    switch (error_number) {
    case ENOENT: case ENXIO: case ENODEV: case ENOMEDIUM: case EACCES: case EPERM:
        return BIOS_ERR_TIMEOUT;  // no drive or no disk: the drive does not answer
    default:
        return BIOS_ERR_SECTOR_NOT_FOUND;
    }
}

// Opens a device or image for reading; -1 with status and the error set.
int open_path(int drive, const std::string& path, int& status)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = status_from_errno(errno);
        set_error(drive, path, std::strerror(errno));
    }
    return fd;
}

// The bytes an open device or image holds, or -1 when that is unknown.
long long held_bytes(int fd, bool& is_device)
{
    struct stat info;
    is_device = false;
    if (fstat(fd, &info) != 0)
        return -1;
    if (S_ISREG(info.st_mode))
        return (long long)info.st_size;
    if (S_ISBLK(info.st_mode)) {
        is_device = true;
        unsigned long long bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return (long long)bytes;
    }
    return -1;
}

// The geometry of an open device or image: the floppy driver's report for a
// floppy device, else the standard format of that size, else the smallest
// standard format that holds it (the last, short image of a set).
bool find_geometry(int drive, int fd, const std::string& path, geometry& shape, int& status)
{
    bool is_device = false;
    long long size = held_bytes(fd, is_device);
    if (is_device) {
        struct floppy_struct floppy;
        if (ioctl(fd, FDGETPRM, &floppy) == 0 && floppy.sect > 0 && floppy.head > 0 && floppy.track > 0 &&
            floppy.sect <= 63 && floppy.head <= 256 && floppy.track <= 1024) {
            shape = {int(floppy.track), int(floppy.head), int(floppy.sect)};
            return true;
        }
    }
    if (size > 0) {
        for (const floppy_format& format : FORMATS) {
            if (format.size >= size) {
                shape = format.shape;
                return true;
            }
        }
    }
    char text[160];
    if (size < 0)
        std::snprintf(text, sizeof text, "neither a floppy device nor a floppy image");
    else
        std::snprintf(text, sizeof text,
                      "size %lld bytes is no floppy format (360K, 720K, 1.2M, 1.44M, 1.68M DMF or 2.88M, "
                      "or shorter)",
                      size);
    set_error(drive, path, text);
    status = BIOS_ERR_BAD_COMMAND;
    return false;
}

// Opens the image in the drive and finds the drive's geometry from the set's
// first image. Returns the open descriptor with the image's path and size
// (-1 for a device), or -1 with status set.
int open_drive(int drive, geometry& shape, std::string& path, long long& size, int& status)
{
    last_error[drive].clear();
    std::vector<std::string> images = drive_images(drive);
    int index = inserted[drive] < int(images.size()) ? inserted[drive] : 0;
    path = images[std::size_t(index)];
    int fd = open_path(drive, path, status);
    if (fd < 0)
        return -1;
    bool is_device = false;
    size = held_bytes(fd, is_device);
    if (is_device)
        size = -1;
    if (reported[drive].sectors > 0) {
        // The disk in the drive must still be a floppy of some format.
        geometry own{};
        if (!find_geometry(drive, fd, path, own, status)) {
            close(fd);
            return -1;
        }
        shape = reported[drive];
        return fd;
    }
    if (index == 0) {
        if (!find_geometry(drive, fd, path, shape, status)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int first = open_path(drive, images[0], status);
    if (first < 0) {
        close(fd);
        return -1;
    }
    bool found = find_geometry(drive, first, images[0], shape, status);
    close(first);
    if (!found) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int bios_read_sectors_present(int drive, int cylinder, int head, int sector, int count, std::uint8_t* buffer,
                              int& present)
{
    present = 0;
    if (drive < 0 || drive >= DRIVE_COUNT)
        return BIOS_ERR_BAD_COMMAND;
    geometry shape{};
    int status = BIOS_OK;
    std::string path;
    long long size = -1;
    int fd = open_drive(drive, shape, path, size, status);
    if (fd < 0)
        return status;
    // One request stays within one track, as on the floppy controller.
    if (count < 1 || cylinder < 0 || cylinder >= shape.cylinders || head < 0 || head >= shape.heads ||
        sector < 1 || sector > shape.sectors || count > shape.sectors - sector + 1) {
        close(fd);
        char text[120];
        std::snprintf(text, sizeof text, "no sectors %d-%d at cylinder %d head %d", sector, sector + count - 1,
                      cylinder, head);
        set_error(drive, path, text);
        return BIOS_ERR_SECTOR_NOT_FOUND;
    }
    long long first = ((long long)cylinder * shape.heads + head) * shape.sectors + (sector - 1);
    long long start = first * SECTOR_SIZE;
    std::size_t wanted = std::size_t(count) * std::size_t(SECTOR_SIZE);
    // A short image holds only its first sectors; the last one may be cut
    // short (split output), and reads with its missing bytes as zeros.
    std::size_t sectors_held = std::size_t(count);
    if (size >= 0) {
        long long held = size > start ? size - start : 0;
        if ((long long)wanted > held) {
            wanted = std::size_t(held);
            sectors_held = std::size_t((held + SECTOR_SIZE - 1) / SECTOR_SIZE);
            std::memset(buffer + wanted, 0, sectors_held * std::size_t(SECTOR_SIZE) - wanted);
        }
    }
    std::size_t done = 0;
    while (done < wanted) {
        ssize_t got = pread(fd, buffer + done, wanted - done, start + (long long)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            status = got < 0 ? status_from_errno(errno) : BIOS_ERR_SECTOR_NOT_FOUND;
            set_error(drive, path, got < 0 ? std::strerror(errno) : "sector past the end of the disk");
            close(fd);
            return status;
        }
        done += std::size_t(got);
    }
    close(fd);
    present = int(sectors_held);
    return BIOS_OK;
}

int bios_read_sectors(int drive, int cylinder, int head, int sector, int count, std::uint8_t* buffer)
{
    int present = 0;
    int status = bios_read_sectors_present(drive, cylinder, head, sector, count, buffer, present);
    if (status == BIOS_OK && present < count) {
        last_error[drive] = "sector past the end of the image";
        return BIOS_ERR_SECTOR_NOT_FOUND;
    }
    return status;
}

int bios_get_drive_parameters(int drive, std::uint8_t& ch, std::uint8_t& cl, std::uint8_t& dh)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return BIOS_ERR_BAD_COMMAND;
    geometry shape{};
    int status = BIOS_OK;
    std::string path;
    long long size = -1;
    reported[drive] = geometry{};
    int fd = open_drive(drive, shape, path, size, status);
    if (fd < 0)
        return status;
    close(fd);
    reported[drive] = shape;
    int highest_cylinder = shape.cylinders - 1;
    ch = std::uint8_t(highest_cylinder & 0xFF);
    cl = std::uint8_t((shape.sectors & 0x3F) | ((highest_cylinder >> 8) & 0x03) << 6);
    dh = std::uint8_t(shape.heads - 1);
    return BIOS_OK;
}

std::string bios_last_error(int drive)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return "no such drive";
    return last_error[drive];
}

int bios_image_count(int drive)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return 0;
    return int(drive_images(drive).size());
}

bool bios_insert_image(int drive, int index, std::string& name)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return false;
    std::vector<std::string> images = drive_images(drive);
    if (index < 0 || index >= int(images.size()))
        return false;
    inserted[drive] = index;
    name = images[std::size_t(index)];
    return true;
}
