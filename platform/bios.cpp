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

#include "settings.h"

namespace {

constexpr int DRIVE_COUNT = 2;
constexpr long long SECTOR_SIZE = 512;
std::string last_error[DRIVE_COUNT];

struct geometry {
    int cylinders;
    int heads;
    int sectors;
};

// The standard floppy formats, by their size in bytes.
struct floppy_format {
    long long size;
    geometry shape;
};
constexpr floppy_format FORMATS[] = {
    {368640, {40, 2, 9}},     // 360 KiB
    {737280, {80, 2, 9}},     // 720 KiB
    {1228800, {80, 2, 15}},   // 1.2 MiB
    {1474560, {80, 2, 18}},   // 1.44 MiB
    {2949120, {80, 2, 36}},   // 2.88 MiB
};

std::string drive_path(int drive)
{
    return drive == 0 ? hostdos_setting("DRIVE_A", "/dev/fd0") : hostdos_setting("DRIVE_B", "/dev/fd1");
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

// Opens the drive's device or image and finds its geometry: the floppy
// driver's report for a floppy device, else the standard format of that size.
// Returns the open descriptor, or -1 with status set.
int open_drive(int drive, geometry& shape, int& status)
{
    last_error[drive].clear();
    std::string path = drive_path(drive);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        status = status_from_errno(errno);
        set_error(drive, path, std::strerror(errno));
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        status = status_from_errno(errno);
        set_error(drive, path, std::strerror(errno));
        close(fd);
        return -1;
    }
    long long size = -1;
    if (S_ISBLK(info.st_mode)) {
        struct floppy_struct floppy;
        if (ioctl(fd, FDGETPRM, &floppy) == 0 && floppy.sect > 0 && floppy.head > 0 && floppy.track > 0 &&
            floppy.sect <= 63 && floppy.head <= 256 && floppy.track <= 1024) {
            shape = {int(floppy.track), int(floppy.head), int(floppy.sect)};
            return fd;
        }
        unsigned long long bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            size = (long long)bytes;
    } else if (S_ISREG(info.st_mode)) {
        size = (long long)info.st_size;
    }
    for (const floppy_format& format : FORMATS) {
        if (format.size == size) {
            shape = format.shape;
            return fd;
        }
    }
    char text[160];
    if (size < 0)
        std::snprintf(text, sizeof text, "neither a floppy device nor a floppy image");
    else
        std::snprintf(text, sizeof text,
                      "size %lld bytes is no standard floppy format (360K, 720K, 1.2M, 1.44M or 2.88M)", size);
    set_error(drive, path, text);
    status = BIOS_ERR_BAD_COMMAND;
    close(fd);
    return -1;
}

}  // namespace

int bios_read_sectors(int drive, int cylinder, int head, int sector, int count, std::uint8_t* buffer)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return BIOS_ERR_BAD_COMMAND;
    geometry shape{};
    int status = BIOS_OK;
    int fd = open_drive(drive, shape, status);
    if (fd < 0)
        return status;
    std::string path = drive_path(drive);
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
    std::size_t wanted = std::size_t(count) * std::size_t(SECTOR_SIZE);
    std::size_t done = 0;
    while (done < wanted) {
        ssize_t got = pread(fd, buffer + done, wanted - done, first * SECTOR_SIZE + (long long)done);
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
    return BIOS_OK;
}

int bios_get_drive_parameters(int drive, std::uint8_t& ch, std::uint8_t& cl, std::uint8_t& dh)
{
    if (drive < 0 || drive >= DRIVE_COUNT)
        return BIOS_ERR_BAD_COMMAND;
    geometry shape{};
    int status = BIOS_OK;
    int fd = open_drive(drive, shape, status);
    if (fd < 0)
        return status;
    close(fd);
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
