// The archive volume reader: file, memory and raw floppy readers.
#include "reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bios.h"
#include "console.h"
#include "dos.h"

namespace {

// A name of two characters whose second is ':' names a drive.
bool is_drive_name(const std::string& name)
{
    return name.size() == 2 && name[1] == ':';
}

// Probes a drive with one read of its first sector, repeated while the BIOS
// reports a changed disk, then takes the geometry of its largest format.
bool open_raw(int drive, const std::string& name, tar_reader& reader, std::string& reason)
{
    std::uint8_t scratch[BLOCK_SIZE];
    int status;
    // A drive that keeps reporting a changed disk is given up after a while,
    // so a faulty device cannot hold the program forever.
    constexpr int DISK_CHANGED_RETRIES = 64;
    int attempts = 0;
    do {
        status = bios_read_sectors(drive, 0, 0, 1, 1, scratch);
    } while (status == BIOS_ERR_DISK_CHANGED && ++attempts < DISK_CHANGED_RETRIES);
    if (status != BIOS_OK) {
        reason = bios_last_error(drive);
        if (reason.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, "drive %s not ready (BIOS status %02xh)", name.c_str(), status);
            reason = text;
        }
        return false;
    }
    std::uint8_t ch = 0, cl = 0, dh = 0;
    status = bios_get_drive_parameters(drive, ch, cl, dh);
    if (status != BIOS_OK) {
        reason = bios_last_error(drive);
        if (reason.empty())
            reason = "no drive parameters";
        return false;
    }
    // The highest cylinder has 10 bits: its top two ride in bits 6-7 of cl.
    reader.cylinders = (ch | ((cl & 0xC0) << 2)) + 1;
    reader.heads = dh + 1;
    reader.sectors = cl & 0x3F;
    if (reader.sectors == 0) {
        reason = "drive reports no sectors per track";
        reader.cylinders = 0;
        return false;
    }
    reader.handle = drive;
    reader.position = 0;
    reader.track_buffer.assign(std::size_t(TRACK_BUFFER_SIZE), 0);
    reader.cache_start = -TRACK_BUFFER_SIZE;
    reader.cache_end = -TRACK_BUFFER_SIZE;
    reader.volume = 0;
    return true;
}

// Where a raw stream position lies on the floppy set.
struct raw_place {
    std::int64_t volume;
    int cylinder;
    int head;
    int sector;  // within the track, from 0
};

raw_place map_position(const tar_reader& reader, std::int64_t position)
{
    std::int64_t index = position / std::int64_t(BLOCK_SIZE);
    std::int64_t track = index / reader.sectors;
    std::int64_t cylinder = track / reader.heads;
    raw_place place;
    place.sector = int(index % reader.sectors);
    place.head = int(track % reader.heads);
    place.volume = cylinder / reader.cylinders;
    place.cylinder = int(cylinder % reader.cylinders);
    return place;
}

// Asks for the next volume and waits for one key. Ctrl-C, or the end of
// input when no one is there to press a key, interrupts the run.
bool prompt_for_volume(std::int64_t volume)
{
    std::printf("Please insert volume %03lld . . .", (long long)volume);
    std::fflush(stdout);
    int key = console_read_key();
    if (key == CTRL_C || key == CONSOLE_EOF) {
        std::fputs("^C\n", stdout);
        std::fflush(stdout);
        return false;
    }
    std::fputs("\n", stdout);
    return true;
}

read_status fetch_raw_block(tar_reader& reader, tar_block& block)
{
    if (reader.cache_start <= reader.position && reader.position < reader.cache_end) {
        std::memcpy(block.data(), reader.track_buffer.data() + (reader.position - reader.cache_start), BLOCK_SIZE);
        reader.position += BLOCK_SIZE;
        return read_status::ok;
    }
    raw_place place = map_position(reader, reader.position);
    if (place.volume != reader.volume) {
        if (!prompt_for_volume(place.volume))
            return read_status::interrupted;
        reader.volume = place.volume;
        reader.cache_start = -TRACK_BUFFER_SIZE;
        reader.cache_end = -TRACK_BUFFER_SIZE;
    }
    int count = reader.sectors - place.sector;
    if (count > TRACK_BUFFER_SECTORS)
        count = TRACK_BUFFER_SECTORS;
    std::printf("v=%02lld c=%02d h=%02d s=%02d n=%02d\r", (long long)place.volume, place.cylinder, place.head,
                place.sector, count);
    std::fflush(stdout);
    std::uint8_t* buffer = reader.track_buffer.data();
    int status = bios_read_sectors(reader.handle, place.cylinder, place.head, place.sector + 1, count, buffer);
    if (status != BIOS_OK)
        status = bios_read_sectors(reader.handle, place.cylinder, place.head, place.sector + 1, count, buffer);
    if (status != BIOS_OK) {
        // Listing or extracting whatever the buffer holds would pass garbage
        // off as archive data, so an unreadable track stops the run.
        char text[160];
        std::snprintf(text, sizeof text, "cannot read volume %03lld cylinder %02d head %02d sector %02d",
                      (long long)place.volume, place.cylinder, place.head, place.sector + 1);
        reader.failure = text;
        std::string why = bios_last_error(reader.handle);
        if (why.empty()) {
            std::snprintf(text, sizeof text, "BIOS status %02xh", status);
            why = text;
        }
        reader.failure += ": " + why;
        reader.cache_start = -TRACK_BUFFER_SIZE;
        reader.cache_end = -TRACK_BUFFER_SIZE;
        return read_status::unreadable;
    }
    std::memcpy(block.data(), buffer, BLOCK_SIZE);
    reader.cache_start = reader.position;
    reader.cache_end = reader.position + std::int64_t(count) * std::int64_t(BLOCK_SIZE);
    reader.position += BLOCK_SIZE;
    return read_status::ok;
}

read_status fetch_file_block(tar_reader& reader, tar_block& block)
{
    if (reader.memory) {
        std::int64_t size = std::int64_t(reader.memory_size);
        if (reader.position < 0 || reader.position > size || size - reader.position < std::int64_t(BLOCK_SIZE))
            return read_status::end_of_file;
        std::memcpy(block.data(), reader.memory + reader.position, BLOCK_SIZE);
        reader.position += BLOCK_SIZE;
        return read_status::ok;
    }
    // A pipe may hand out less than it holds; only its end makes a block short.
    std::size_t have = 0;
    while (have < BLOCK_SIZE) {
        std::size_t got = 0;
        int error = dos_read(reader.handle, block.data() + have, BLOCK_SIZE - have, got);
        if (error != DOS_OK || got == 0)
            return read_status::end_of_file;
        have += got;
    }
    reader.position += BLOCK_SIZE;
    return read_status::ok;
}

}  // namespace

bool open_archive(const std::string& name, tar_reader& reader, std::string& reason)
{
    reader = tar_reader{};
    if (is_drive_name(name)) {
        int drive;
        switch (name[0]) {
        case 'A': case 'a': drive = 0; break;
        case 'B': case 'b': drive = 1; break;
        default:
            std::printf("Invalid drive specified: %s\n", name.c_str());
            reason = "Invalid drive specified";
            return false;
        }
        if (open_raw(drive, name, reader, reason))
            return true;
        reader = tar_reader{};
        return false;
    }
    dos_handle handle = -1;
    int error = dos_open(name, DOS_OPEN_READ, handle);
    if (error != DOS_OK) {
        reason = dos_error_text(error);
        return false;
    }
    reader.handle = handle;
    reader.cylinders = 0;
    return true;
}

void open_memory_archive(const std::uint8_t* data, std::size_t size, tar_reader& reader)
{
    reader = tar_reader{};
    reader.memory = data;
    reader.memory_size = size;
}

read_status fetch_block(tar_reader& reader, tar_block& block)
{
    if (reader.cylinders == 0)
        return fetch_file_block(reader, block);
    return fetch_raw_block(reader, block);
}

void read_block_failure(const tar_reader& reader, read_status status)
{
    switch (status) {
    case read_status::interrupted:
        std::fflush(stdout);
        std::exit(STATUS_INTERRUPTED);
    case read_status::unreadable:
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", reader.failure.c_str());
        std::exit(STATUS_FATAL);
    case read_status::end_of_file:
    case read_status::ok:
        break;
    }
    std::fputs("Unexpected end-of-file\n", stdout);
    std::fflush(stdout);
    std::exit(STATUS_FATAL);
}

void read_block(tar_reader& reader, tar_block& block)
{
    read_status status = fetch_block(reader, block);
    if (status != read_status::ok)
        read_block_failure(reader, status);
}

void skip_bytes(tar_reader& reader, std::int64_t count)
{
    if (count <= 0)
        return;
    reader.position += count;
    if (reader.cylinders != 0 || reader.memory)
        return;
    std::int64_t where = 0;
    if (dos_seek(reader.handle, count, DOS_SEEK_CUR, where) == DOS_OK)
        return;
    // A pipe cannot seek: its bytes are read and dropped. An early end shows
    // as "Unexpected end-of-file" when the next block is asked for.
    std::vector<std::uint8_t> scratch(std::size_t(64) * 1024);
    while (count > 0) {
        std::size_t want = count < std::int64_t(scratch.size()) ? std::size_t(count) : scratch.size();
        std::size_t got = 0;
        if (dos_read(reader.handle, scratch.data(), want, got) != DOS_OK || got == 0)
            return;
        count -= std::int64_t(got);
    }
}

void close_archive(tar_reader& reader)
{
    if (reader.cylinders == 0 && !reader.memory && reader.handle >= 0)
        dos_close(reader.handle);
    reader = tar_reader{};
}
