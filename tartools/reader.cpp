// The archive volume reader: file, standard input, memory and raw floppy
// sources; decompression of gzip, bzip2, xz and zstd streams; the volume
// prompts and the GNU multi-volume headers.
#include "reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include "bios.h"
#include "console.h"
#include "dos.h"
#include "header.h"

// The state of one decompressor: the stored bytes read ahead (input) and the
// decompressed bytes not yet handed out (output).
struct stream_decoder {
    stream_compression kind = stream_compression::none;
    std::vector<std::uint8_t> input;
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    bool input_done = false;  // the stored stream has ended
    std::vector<std::uint8_t> output;
    std::size_t output_start = 0;
    std::size_t output_end = 0;
    bool finished = false;    // the last compressed stream has ended

    z_stream zlib{};
    bool zlib_ready = false;
    bz_stream bzip{};
    bool bzip_ready = false;
    lzma_stream xz = LZMA_STREAM_INIT;
    bool xz_ready = false;
    ZSTD_DStream* zstd = nullptr;

    ~stream_decoder()
    {
        if (zlib_ready)
            inflateEnd(&zlib);
        if (bzip_ready)
            BZ2_bzDecompressEnd(&bzip);
        if (xz_ready)
            lzma_end(&xz);
        if (zstd)
            ZSTD_freeDStream(zstd);
    }
};

namespace {

constexpr std::size_t DECODER_INPUT_SIZE = std::size_t(64) * 1024;
constexpr std::size_t DECODER_OUTPUT_SIZE = std::size_t(256) * 1024;
constexpr std::size_t SKIP_CHUNK = std::size_t(64) * 1024;

// Fields of a GNU continuation header that the reader checks.
constexpr std::size_t OFFSET_OFFSET = 369;  // where in the member the data goes on
constexpr std::size_t OFFSET_SIZE = 12;
constexpr char TYPE_VOLUME_LABEL = 'V';
constexpr char TYPE_CONTINUATION = 'M';

// ---------------------------------------------------------------------------
// Opening.

// A name of two characters whose second is ':' names a drive.
bool is_drive_name(const std::string& name)
{
    return name.size() == 2 && name[1] == ':';
}

void empty_cache(tar_reader& reader)
{
    reader.cache_start = -TRACK_BUFFER_SIZE;
    reader.cache_end = -TRACK_BUFFER_SIZE;
}

// Probes a drive with one read of its first sector, repeated while the BIOS
// reports a changed disk, then takes the geometry of its largest format.
bool open_raw(int drive, const std::string& name, tar_reader& reader, std::string& reason)
{
    std::string image;
    bios_insert_image(drive, 0, image);
    std::uint8_t scratch[BLOCK_SIZE];
    int status;
    // A drive that keeps reporting a changed disk is given up after a while,
    // so a faulty device cannot hold the program forever.
    constexpr int DISK_CHANGED_RETRIES = 64;
    int attempts = 0;
    int present = 0;
    do {
        status = bios_read_sectors_present(drive, 0, 0, 1, 1, scratch, present);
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
    reader.track_buffer.assign(std::size_t(TRACK_BUFFER_SIZE), 0);
    empty_cache(reader);
    return true;
}

// True when an open handle reads the same file as standard input.
bool is_standard_input(dos_handle handle)
{
    struct stat opened, input;
    return fstat(handle, &opened) == 0 && fstat(0, &input) == 0 && opened.st_dev == input.st_dev &&
           opened.st_ino == input.st_ino;
}

// The length of a file volume when it can be seeked (-1 otherwise); the
// handle stays where it was.
std::int64_t seekable_size(dos_handle handle)
{
    std::int64_t here = 0, end = 0, back = 0;
    if (dos_seek(handle, 0, DOS_SEEK_CUR, here) != DOS_OK)
        return -1;
    if (dos_seek(handle, 0, DOS_SEEK_END, end) != DOS_OK)
        return -1;
    if (dos_seek(handle, here, DOS_SEEK_SET, back) != DOS_OK)
        return -1;
    struct stat info;
    if (fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return end;
}

// ---------------------------------------------------------------------------
// GNU multi-volume headers.

// The GNU volume header kind of a block: 'V' (label), 'M' (continuation) or 0.
char volume_header_kind(const std::uint8_t* data)
{
    tar_block block;
    std::memcpy(block.data(), data, BLOCK_SIZE);
    char type = header_typeflag(block);
    if ((type == TYPE_VOLUME_LABEL || type == TYPE_CONTINUATION) && verify_header_checksum(block))
        return type;
    return 0;
}

// A text field up to its first 0 byte.
std::string header_text(const std::uint8_t* field, std::size_t width)
{
    std::size_t length = 0;
    while (length < width && field[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(field), length);
}

// A name as a continuation header holds it: its first 100 bytes.
bool same_member_name(const std::string& stored, const std::string& expected)
{
    return stored == expected.substr(0, std::min<std::size_t>(expected.size(), 100));
}

// What the start of a new volume says: how many header blocks to pass over
// and where its data belongs in the stream. expected_base is the stream
// offset that the volume's data continues at when the set is read in order;
// skipped counts whole volumes passed over on the way (their headers are
// unknown, so the data may begin up to two blocks each earlier). Returns
// false with the complaint when the volume does not go on with what was
// expected.
bool check_volume_start(tar_reader& reader, const std::uint8_t* data, std::size_t available,
                        std::int64_t expected_base, std::int64_t skipped, std::int64_t& header_blocks,
                        std::int64_t& base, std::string& complaint)
{
    header_blocks = 0;
    base = expected_base;
    bool label = false;
    bool continuation = false;
    std::string continued;
    std::int64_t continued_at = 0;
    while (std::size_t(header_blocks + 1) * BLOCK_SIZE <= available && header_blocks < 2) {
        const std::uint8_t* block = data + header_blocks * std::int64_t(BLOCK_SIZE);
        char kind = volume_header_kind(block);
        if (kind == TYPE_VOLUME_LABEL && !label && !continuation) {
            label = true;
        } else if (kind == TYPE_CONTINUATION && !continuation) {
            continuation = true;
            continued = header_text(block, 100);
            std::int64_t offset = 0;
            if (!read_number_field(block + OFFSET_OFFSET, OFFSET_SIZE, offset) || offset < 0) {
                complaint = "wrong volume: its continuation header is damaged";
                return false;
            }
            continued_at = offset;
        } else {
            break;
        }
        ++header_blocks;
    }
    if (label || continuation)
        reader.gnu_set = true;
    bool member_known = reader.member_start >= 0;
    bool member_open = member_known && reader.member_start <= expected_base && expected_base < reader.member_end;
    char text[600];
    if (continuation) {
        std::int64_t resumed = reader.member_start + continued_at;
        bool fits = member_known && same_member_name(continued, reader.member_name) &&
                    resumed <= expected_base && expected_base - resumed <= skipped * 2 * std::int64_t(BLOCK_SIZE) &&
                    resumed < reader.member_end;
        if (!member_known)
            return true;  // nothing to compare with: take the volume as it comes
        if (fits) {
            base = resumed;
            return true;
        }
        if (member_open)
            std::snprintf(text, sizeof text,
                          "wrong volume: expected volume %03lld, going on with %s at byte %lld; "
                          "this one goes on with %s at byte %lld",
                          (long long)reader.volume, reader.member_name.c_str(),
                          (long long)(expected_base - reader.member_start), continued.c_str(),
                          (long long)continued_at);
        else
            std::snprintf(text, sizeof text,
                          "wrong volume: expected volume %03lld, starting with a new member; "
                          "this one goes on with %s at byte %lld",
                          (long long)reader.volume, continued.c_str(), (long long)continued_at);
        complaint = text;
        return false;
    }
    if (member_open && reader.gnu_set) {
        std::snprintf(text, sizeof text, "wrong volume: expected volume %03lld, going on with %s at byte %lld",
                      (long long)reader.volume, reader.member_name.c_str(),
                      (long long)(expected_base - reader.member_start));
        complaint = text;
        return false;
    }
    return true;  // a plain continuous stream, or a new member after a label
}

// ---------------------------------------------------------------------------
// Raw volumes.

std::int64_t raw_volume_bytes(const tar_reader& reader)
{
    return std::int64_t(reader.cylinders) * reader.heads * reader.sectors * std::int64_t(BLOCK_SIZE);
}

// Where a raw offset within the volume in the drive lies.
struct raw_place {
    int cylinder;
    int head;
    int sector;  // within the track, from 0
};

raw_place map_raw_offset(const tar_reader& reader, std::int64_t offset)
{
    std::int64_t index = offset / std::int64_t(BLOCK_SIZE);
    std::int64_t track = index / reader.sectors;
    raw_place place;
    place.sector = int(index % reader.sectors);
    place.head = int(track % reader.heads);
    place.cylinder = int(track / reader.heads);
    return place;
}

// Asks for a volume and waits for one key. Ctrl-C, or the end of input when
// no one is there to press a key, interrupts the run.
bool prompt_for_volume(std::int64_t volume)
{
    char text[64];
    std::snprintf(text, sizeof text, "Please insert volume %03lld . . .", (long long)volume);
    console_show_prompt(text);
    int key = console_read_key();
    if (key == CTRL_C || key == CONSOLE_EOF) {
        console_show_prompt("^C\n");
        return false;
    }
    console_show_prompt("\n");
    return true;
}

// Reads the sectors from a raw offset of the volume in the drive to the end
// of its track (at most one buffer) into the cache, with the status line.
read_status read_raw_track(tar_reader& reader, std::int64_t raw_offset)
{
    raw_place place = map_raw_offset(reader, raw_offset);
    int count = reader.sectors - place.sector;
    if (count > TRACK_BUFFER_SECTORS)
        count = TRACK_BUFFER_SECTORS;
    std::printf("v=%02lld c=%02d h=%02d s=%02d n=%02d\r", (long long)reader.volume, place.cylinder, place.head,
                place.sector, count);
    std::fflush(stdout);
    std::uint8_t* buffer = reader.track_buffer.data();
    int present = 0;
    int status =
        bios_read_sectors_present(reader.handle, place.cylinder, place.head, place.sector + 1, count, buffer, present);
    if (status != BIOS_OK)
        status = bios_read_sectors_present(reader.handle, place.cylinder, place.head, place.sector + 1, count,
                                           buffer, present);
    empty_cache(reader);
    if (status != BIOS_OK) {
        // Listing or extracting whatever the buffer holds would pass garbage
        // off as archive data, so an unreadable track stops the run.
        char text[160];
        std::snprintf(text, sizeof text, "cannot read volume %03lld cylinder %02d head %02d sector %02d",
                      (long long)reader.volume, place.cylinder, place.head, place.sector + 1);
        reader.failure = text;
        std::string why = bios_last_error(reader.handle);
        if (why.empty()) {
            std::snprintf(text, sizeof text, "BIOS status %02xh", status);
            why = text;
        }
        reader.failure += ": " + why;
        return read_status::unreadable;
    }
    // The cache holds stored-stream offsets; sectors past the end of a short
    // image are absent.
    std::int64_t start = raw_offset / std::int64_t(BLOCK_SIZE) * std::int64_t(BLOCK_SIZE);
    reader.cache_start = reader.volume_base + (start - reader.volume_skip);
    reader.cache_end = reader.cache_start + std::int64_t(present) * std::int64_t(BLOCK_SIZE);
    return read_status::ok;
}

// Puts the next volume that the stored stream needs into the drive: from the
// drive's image set when it has one for that volume, else through the
// prompt. On a stream that is not compressed, the volume's first blocks are
// checked for GNU volume headers, which are passed over; a volume that does
// not go on with the stream is reported and asked for again.
read_status change_raw_volume(tar_reader& reader)
{
    std::int64_t capacity = raw_volume_bytes(reader);
    std::int64_t offset = reader.source_position - reader.volume_base + reader.volume_skip;
    // Volumes that lie wholly inside a skip are passed over, as the plain
    // stream allows; a GNU set has each one visited for its headers.
    std::int64_t skipped = (offset - capacity) / capacity;
    if (reader.gnu_set && reader.compression == stream_compression::none)
        skipped = 0;
    std::int64_t target = reader.volume + 1 + skipped;
    std::int64_t base = reader.volume_base + (capacity - reader.volume_skip) + skipped * capacity;
    for (;;) {
        std::string image;
        if (!reader.force_prompt && target <= std::int64_t(0x7fffffff) &&
            bios_insert_image(reader.handle, int(target), image)) {
            std::printf("[ volume %03lld: %s ]\n", (long long)target, image.c_str());
            std::fflush(stdout);
        } else if (!prompt_for_volume(target)) {
            return read_status::interrupted;
        }
        reader.force_prompt = false;
        reader.volume = target;
        reader.volume_base = base;
        reader.volume_skip = 0;
        empty_cache(reader);
        if (reader.compression != stream_compression::none)
            return read_status::ok;
        // The first two sectors are looked at quietly; the refill that
        // follows reads, shows and reports as for any track.
        std::uint8_t start[2 * BLOCK_SIZE];
        int present = 0;
        int wanted = std::min(2, reader.sectors);
        if (bios_read_sectors_present(reader.handle, 0, 0, 1, wanted, start, present) != BIOS_OK)
            present = 0;
        std::int64_t header_blocks = 0;
        std::int64_t resumed = base;
        std::string complaint;
        if (check_volume_start(reader, start, std::size_t(present) * BLOCK_SIZE, base, skipped, header_blocks,
                               resumed, complaint)) {
            reader.volume_skip = header_blocks * std::int64_t(BLOCK_SIZE);
            reader.volume_base = resumed;
            return read_status::ok;
        }
        console_show_prompt(complaint + "\n");
        reader.force_prompt = true;
        empty_cache(reader);
    }
}

// Hands out up to want stored bytes of a raw stream from the cache,
// refilling it (and changing volumes) as needed. got is 0 at the end of the
// data (past the end of a short last image).
read_status raw_read(tar_reader& reader, std::uint8_t* buffer, std::size_t want, std::size_t& got)
{
    got = 0;
    if (!(reader.cache_start <= reader.source_position && reader.source_position < reader.cache_end)) {
        for (;;) {
            std::int64_t offset = reader.source_position - reader.volume_base + reader.volume_skip;
            if (offset < raw_volume_bytes(reader))
                break;
            read_status status = change_raw_volume(reader);
            if (status != read_status::ok)
                return status;
        }
        if (!(reader.cache_start <= reader.source_position && reader.source_position < reader.cache_end)) {
            std::int64_t offset = reader.source_position - reader.volume_base + reader.volume_skip;
            read_status status = read_raw_track(reader, offset);
            if (status != read_status::ok)
                return status;
            if (!(reader.cache_start <= reader.source_position && reader.source_position < reader.cache_end))
                return read_status::ok;  // the image ends here
        }
    }
    std::int64_t held = reader.cache_end - reader.source_position;
    std::size_t n = std::min<std::size_t>(want, std::size_t(held));
    std::memcpy(buffer, reader.track_buffer.data() + (reader.source_position - reader.cache_start), n);
    reader.source_position += std::int64_t(n);
    got = n;
    return read_status::ok;
}

// ---------------------------------------------------------------------------
// File volumes.

// Reads up to want bytes of the file in hand: read-ahead bytes first, then
// the handle. got is 0 at its end (a read error counts as the end).
void file_read_once(tar_reader& reader, std::uint8_t* buffer, std::size_t want, std::size_t& got)
{
    got = 0;
    if (reader.memory) {
        std::int64_t size = std::int64_t(reader.memory_size);
        if (reader.source_position >= 0 && reader.source_position < size) {
            got = std::min<std::size_t>(want, std::size_t(size - reader.source_position));
            std::memcpy(buffer, reader.memory + reader.source_position, got);
        }
    } else if (reader.lookahead_used < reader.lookahead.size()) {
        got = std::min(want, reader.lookahead.size() - reader.lookahead_used);
        std::memcpy(buffer, reader.lookahead.data() + reader.lookahead_used, got);
        reader.lookahead_used += got;
        if (reader.lookahead_used == reader.lookahead.size()) {
            reader.lookahead.clear();
            reader.lookahead_used = 0;
        }
    } else if (dos_read(reader.handle, buffer, want, got) != DOS_OK) {
        got = 0;
    }
    reader.source_position += std::int64_t(got);
}

// At the end of a file that holds a tar stream cut at a block boundary, a
// person at the terminal is asked for the file of the next volume (a GNU
// multi-volume set made with -M). Returns true when one is open; false
// leaves the end of the file as the end of the stream (an empty answer, or
// no terminal to ask).
bool change_file_volume(tar_reader& reader)
{
    std::int64_t in_volume = reader.source_position - reader.volume_base + reader.volume_skip;
    if (reader.memory || reader.compression != stream_compression::none || in_volume <= 0 ||
        in_volume % std::int64_t(BLOCK_SIZE) != 0 || !console_has_terminal())
        return false;
    std::int64_t target = reader.volume + 1;
    for (;;) {
        char text[160];
        std::snprintf(text, sizeof text, "End of volume %03lld. File of volume %03lld (empty line to stop): ",
                      (long long)reader.volume, (long long)target);
        console_show_prompt(text);
        std::string answer;
        if (!console_read_line(answer))
            console_show_prompt("\n");
        if (answer.empty())
            return false;
        dos_handle handle = -1;
        int error = dos_open(answer, DOS_OPEN_READ, handle);
        if (error != DOS_OK) {
            console_show_prompt(answer + ": " + dos_error_text(error) + "\n");
            continue;
        }
        // The first two blocks tell whether volume headers come first; they
        // are kept to be read again as data when they are not headers.
        std::vector<std::uint8_t> start(2 * BLOCK_SIZE);
        std::size_t have = 0;
        while (have < start.size()) {
            std::size_t got = 0;
            if (dos_read(handle, start.data() + have, start.size() - have, got) != DOS_OK || got == 0)
                break;
            have += got;
        }
        start.resize(have);
        std::int64_t saved_volume = reader.volume;
        reader.volume = target;
        std::int64_t header_blocks = 0, base = reader.source_position;
        std::string complaint;
        if (!check_volume_start(reader, start.data(), have, reader.source_position, 0, header_blocks, base,
                                complaint)) {
            reader.volume = saved_volume;
            dos_close(handle);
            console_show_prompt(complaint + "\n");
            continue;
        }
        if (!reader.standard_input)
            dos_close(reader.handle);
        reader.handle = handle;
        reader.standard_input = false;
        reader.volume_size = seekable_size(handle);
        reader.volume_skip = header_blocks * std::int64_t(BLOCK_SIZE);
        reader.volume_base = base;
        reader.source_position = base;
        reader.lookahead.assign(start.begin() + std::ptrdiff_t(reader.volume_skip), start.end());
        reader.lookahead_used = 0;
        return true;
    }
}

// Reads up to want stored bytes of a file stream, going on to the next file
// of a multi-volume set at the end of one. got is 0 at the end of the stream.
void file_read(tar_reader& reader, std::uint8_t* buffer, std::size_t want, std::size_t& got)
{
    for (;;) {
        file_read_once(reader, buffer, want, got);
        if (got > 0 || !change_file_volume(reader))
            return;
    }
}

read_status source_read(tar_reader& reader, std::uint8_t* buffer, std::size_t want, std::size_t& got)
{
    if (reader.cylinders != 0)
        return raw_read(reader, buffer, want, got);
    file_read(reader, buffer, want, got);
    return read_status::ok;
}

// Passes over count stored bytes: arithmetic on a raw stream or in memory, a
// seek in a file that has one (within each file of a set), else read and
// dropped. Returns end_of_file when the stream ends first.
read_status source_skip(tar_reader& reader, std::int64_t count)
{
    if (reader.cylinders != 0 || reader.memory) {
        reader.source_position += count;
        return read_status::ok;
    }
    std::vector<std::uint8_t> scratch;
    while (count > 0) {
        if (reader.lookahead_used < reader.lookahead.size()) {
            std::size_t n = std::min<std::size_t>(std::size_t(std::min<std::int64_t>(count, SKIP_CHUNK)),
                                                   reader.lookahead.size() - reader.lookahead_used);
            reader.lookahead_used += n;
            reader.source_position += std::int64_t(n);
            count -= std::int64_t(n);
            continue;
        }
        if (reader.volume_size >= 0) {
            std::int64_t in_volume = reader.source_position - reader.volume_base + reader.volume_skip;
            std::int64_t step = std::min(count, reader.volume_size - in_volume);
            std::int64_t where = 0;
            if (step > 0 && dos_seek(reader.handle, step, DOS_SEEK_CUR, where) == DOS_OK) {
                reader.source_position += step;
                count -= step;
                continue;
            }
            if (step <= 0) {
                if (!change_file_volume(reader))
                    return read_status::end_of_file;
                continue;
            }
            reader.volume_size = -1;  // no seek after all: read and drop
        }
        if (scratch.empty())
            scratch.resize(SKIP_CHUNK);
        std::size_t got = 0;
        file_read(reader, scratch.data(), std::size_t(std::min<std::int64_t>(count, SKIP_CHUNK)), got);
        if (got == 0)
            return read_status::end_of_file;
        count -= std::int64_t(got);
    }
    return read_status::ok;
}

// ---------------------------------------------------------------------------
// Decompression.

stream_compression compression_of(const std::uint8_t* data, std::size_t size)
{
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b)
        return stream_compression::gzip;
    if (size >= 4 && data[0] == 'B' && data[1] == 'Z' && data[2] == 'h' && data[3] >= '1' && data[3] <= '9')
        return stream_compression::bzip2;
    if (size >= 6 && data[0] == 0xfd && data[1] == '7' && data[2] == 'z' && data[3] == 'X' && data[4] == 'Z' &&
        data[5] == 0)
        return stream_compression::xz;
    if (size >= 4 && data[0] == 0x28 && data[1] == 0xb5 && data[2] == 0x2f && data[3] == 0xfd)
        return stream_compression::zstd;
    return stream_compression::none;
}

const char* compression_name(stream_compression kind)
{
    switch (kind) {
    case stream_compression::gzip: return "gzip";
    case stream_compression::bzip2: return "bzip2";
    case stream_compression::xz: return "xz";
    case stream_compression::zstd: return "zstd";
    case stream_compression::none: break;
    }
    return "tar";
}

read_status corrupt(tar_reader& reader, const char* detail)
{
    reader.failure = reader.name + ": " + compression_name(reader.compression) + " data is corrupt";
    if (detail && *detail)
        reader.failure += std::string(" (") + detail + ")";
    return read_status::unreadable;
}

bool start_decoder(stream_decoder& decoder)
{
    switch (decoder.kind) {
    case stream_compression::gzip:
        // 16 + 15: gzip framing, the largest window.
        decoder.zlib_ready = inflateInit2(&decoder.zlib, 16 + MAX_WBITS) == Z_OK;
        return decoder.zlib_ready;
    case stream_compression::bzip2:
        decoder.bzip_ready = BZ2_bzDecompressInit(&decoder.bzip, 0, 0) == BZ_OK;
        return decoder.bzip_ready;
    case stream_compression::xz:
        decoder.xz_ready = lzma_stream_decoder(&decoder.xz, UINT64_MAX, 0) == LZMA_OK;
        return decoder.xz_ready;
    case stream_compression::zstd:
        decoder.zstd = ZSTD_createDStream();
        return decoder.zstd && !ZSTD_isError(ZSTD_initDStream(decoder.zstd));
    case stream_compression::none:
        break;
    }
    return false;
}

// Reads more stored bytes into the decoder's input when it has none left.
read_status fill_input(tar_reader& reader, stream_decoder& decoder)
{
    if (decoder.input_start < decoder.input_end || decoder.input_done)
        return read_status::ok;
    std::size_t got = 0;
    read_status status = source_read(reader, decoder.input.data(), decoder.input.size(), got);
    if (status != read_status::ok)
        return status;
    decoder.input_start = 0;
    decoder.input_end = got;
    if (got == 0)
        decoder.input_done = true;
    return read_status::ok;
}

// After the end of one compressed stream (a zstd frame): another one may
// follow (as concatenated files and parallel compressors make). Anything
// else after it (the zeros that pad the last floppy or tape block) is
// ignored.
read_status next_member_follows(tar_reader& reader, stream_decoder& decoder, bool& follows)
{
    follows = false;
    // The magic needs up to 6 bytes; a refill keeps what is left.
    constexpr std::size_t MAGIC_SIZE = 6;
    if (decoder.input_end - decoder.input_start < MAGIC_SIZE && !decoder.input_done) {
        std::size_t left = decoder.input_end - decoder.input_start;
        std::memmove(decoder.input.data(), decoder.input.data() + decoder.input_start, left);
        decoder.input_start = 0;
        decoder.input_end = left;
        while (decoder.input_end < MAGIC_SIZE && !decoder.input_done) {
            std::size_t got = 0;
            read_status status = source_read(reader, decoder.input.data() + decoder.input_end,
                                             decoder.input.size() - decoder.input_end, got);
            if (status != read_status::ok)
                return status;
            if (got == 0)
                decoder.input_done = true;
            decoder.input_end += got;
        }
    }
    const std::uint8_t* next = decoder.input.data() + decoder.input_start;
    std::size_t left = decoder.input_end - decoder.input_start;
    follows = compression_of(next, left) == decoder.kind;
    // zstd skippable frames (magic 0x184D2A50 to 0x184D2A5F) carry no data
    // and may sit between frames.
    if (decoder.kind == stream_compression::zstd && left >= 4 && (next[0] & 0xf0) == 0x50 && next[1] == 0x2a &&
        next[2] == 0x4d && next[3] == 0x18)
        follows = true;
    return read_status::ok;
}

// Decompresses more output after what is held. Sets finished at the end of
// the last stream; a stored stream that ends inside a compressed one leaves
// no more output either (the tar layer reports the early end).
read_status decode_more(tar_reader& reader, stream_decoder& decoder)
{
    if (decoder.output_start > 0) {
        std::size_t held = decoder.output_end - decoder.output_start;
        std::memmove(decoder.output.data(), decoder.output.data() + decoder.output_start, held);
        decoder.output_start = 0;
        decoder.output_end = held;
    }
    std::size_t before = decoder.output_end;
    while (!decoder.finished && decoder.output_end == before) {
        read_status status = fill_input(reader, decoder);
        if (status != read_status::ok)
            return status;
        std::uint8_t* in = decoder.input.data() + decoder.input_start;
        std::size_t in_size = decoder.input_end - decoder.input_start;
        std::uint8_t* out = decoder.output.data() + decoder.output_end;
        std::size_t out_size = decoder.output.size() - decoder.output_end;
        std::size_t used = 0, made = 0;
        bool stream_end = false;
        switch (decoder.kind) {
        case stream_compression::gzip: {
            if (in_size == 0) {
                decoder.finished = true;  // cut short inside a stream
                break;
            }
            decoder.zlib.next_in = in;
            decoder.zlib.avail_in = uInt(std::min<std::size_t>(in_size, 1u << 30));
            decoder.zlib.next_out = out;
            decoder.zlib.avail_out = uInt(std::min<std::size_t>(out_size, 1u << 30));
            uInt in_before = decoder.zlib.avail_in, out_before = decoder.zlib.avail_out;
            int rc = inflate(&decoder.zlib, Z_NO_FLUSH);
            used = in_before - decoder.zlib.avail_in;
            made = out_before - decoder.zlib.avail_out;
            if (rc == Z_STREAM_END)
                stream_end = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                return corrupt(reader, decoder.zlib.msg);
            break;
        }
        case stream_compression::bzip2: {
            if (in_size == 0) {
                decoder.finished = true;
                break;
            }
            decoder.bzip.next_in = reinterpret_cast<char*>(in);
            decoder.bzip.avail_in = unsigned(std::min<std::size_t>(in_size, 1u << 30));
            decoder.bzip.next_out = reinterpret_cast<char*>(out);
            decoder.bzip.avail_out = unsigned(std::min<std::size_t>(out_size, 1u << 30));
            unsigned in_before = decoder.bzip.avail_in, out_before = decoder.bzip.avail_out;
            int rc = BZ2_bzDecompress(&decoder.bzip);
            used = in_before - decoder.bzip.avail_in;
            made = out_before - decoder.bzip.avail_out;
            if (rc == BZ_STREAM_END)
                stream_end = true;
            else if (rc != BZ_OK)
                return corrupt(reader, "");
            break;
        }
        case stream_compression::xz: {
            decoder.xz.next_in = in;
            decoder.xz.avail_in = in_size;
            decoder.xz.next_out = out;
            decoder.xz.avail_out = out_size;
            lzma_ret rc = lzma_code(&decoder.xz, decoder.input_done ? LZMA_FINISH : LZMA_RUN);
            used = in_size - decoder.xz.avail_in;
            made = out_size - decoder.xz.avail_out;
            if (rc == LZMA_STREAM_END) {
                stream_end = true;
            } else if (rc == LZMA_BUF_ERROR && decoder.input_done) {
                decoder.finished = true;  // cut short
            } else if (rc != LZMA_OK) {
                return corrupt(reader, rc == LZMA_FORMAT_ERROR ? "unknown format" : "");
            }
            break;
        }
        case stream_compression::zstd: {
            if (in_size == 0) {
                decoder.finished = true;  // at the end of a frame, or cut short inside one
                break;
            }
            ZSTD_inBuffer zin{in, in_size, 0};
            ZSTD_outBuffer zout{out, out_size, 0};
            std::size_t rc = ZSTD_decompressStream(decoder.zstd, &zout, &zin);
            if (ZSTD_isError(rc))
                return corrupt(reader, ZSTD_getErrorName(rc));
            used = zin.pos;
            made = zout.pos;
            // 0: the frame is whole and all of it handed out.
            if (rc == 0)
                stream_end = true;
            break;
        }
        case stream_compression::none:
            decoder.finished = true;
            break;
        }
        decoder.input_start += used;
        decoder.output_end += made;
        if (stream_end) {
            bool follows = false;
            read_status status = next_member_follows(reader, decoder, follows);
            if (status != read_status::ok)
                return status;
            if (!follows) {
                decoder.finished = true;
            } else if (decoder.kind == stream_compression::gzip) {
                inflateReset(&decoder.zlib);
            } else if (decoder.kind == stream_compression::xz) {
                lzma_end(&decoder.xz);
                decoder.xz = LZMA_STREAM_INIT;
                decoder.xz_ready = lzma_stream_decoder(&decoder.xz, UINT64_MAX, 0) == LZMA_OK;
                if (!decoder.xz_ready)
                    return corrupt(reader, "out of memory");
            } else if (decoder.kind == stream_compression::bzip2) {
                BZ2_bzDecompressEnd(&decoder.bzip);
                decoder.bzip = bz_stream{};
                decoder.bzip_ready = BZ2_bzDecompressInit(&decoder.bzip, 0, 0) == BZ_OK;
                if (!decoder.bzip_ready)
                    return corrupt(reader, "out of memory");
            }
        }
    }
    return read_status::ok;
}

// ---------------------------------------------------------------------------
// The first bytes.

// Looks at the first bytes of the stored stream: a compressed stream gets its
// decoder; anything else is read as tar. A block that is a valid tar header
// is tar even when its first bytes look like a compressor's magic (a member
// named "BZh9...").
read_status start_stream(tar_reader& reader)
{
    reader.started = true;
    std::uint8_t first[BLOCK_SIZE];
    std::size_t have = 0;
    while (have < BLOCK_SIZE) {
        std::size_t got = 0;
        read_status status = source_read(reader, first + have, BLOCK_SIZE - have, got);
        if (status != read_status::ok)
            return status;
        if (got == 0)
            break;
        have += got;
    }
    // Put the bytes back: they are read again, as tar blocks or as input.
    reader.source_position -= std::int64_t(have);
    if (reader.cylinders == 0 && !reader.memory) {
        reader.lookahead.insert(reader.lookahead.begin() + std::ptrdiff_t(reader.lookahead_used), first,
                                first + have);
    }
    stream_compression kind = compression_of(first, have);
    tar_block block{};
    std::memcpy(block.data(), first, have);
    if (kind == stream_compression::none || (have == BLOCK_SIZE && verify_header_checksum(block))) {
        if (have == BLOCK_SIZE && volume_header_kind(first) == TYPE_VOLUME_LABEL)
            reader.gnu_set = true;
        return read_status::ok;
    }
    auto decoder = std::make_shared<stream_decoder>();
    decoder->kind = kind;
    decoder->input.resize(DECODER_INPUT_SIZE);
    decoder->output.resize(DECODER_OUTPUT_SIZE);
    reader.compression = kind;
    if (!start_decoder(*decoder))
        return corrupt(reader, "cannot start the decompressor");
    reader.decoder = decoder;
    return read_status::ok;
}

// The next tar block of a stream that is not compressed.
read_status fetch_plain_block(tar_reader& reader, tar_block& block)
{
    if (reader.pending_skip > 0) {
        std::int64_t count = reader.pending_skip;
        reader.pending_skip = 0;
        read_status status = source_skip(reader, count);
        if (status != read_status::ok)
            return status;
    }
    std::size_t have = 0;
    while (have < BLOCK_SIZE) {
        std::size_t got = 0;
        read_status status = source_read(reader, block.data() + have, BLOCK_SIZE - have, got);
        if (status != read_status::ok)
            return status;
        if (got == 0)
            return read_status::end_of_file;
        have += got;
    }
    return read_status::ok;
}

// The next tar block of a compressed stream.
read_status fetch_decoded_block(tar_reader& reader, tar_block& block)
{
    stream_decoder& decoder = *reader.decoder;
    for (;;) {
        std::size_t held = decoder.output_end - decoder.output_start;
        if (reader.pending_skip > 0 && held > 0) {
            std::size_t drop = std::size_t(std::min<std::int64_t>(reader.pending_skip, std::int64_t(held)));
            decoder.output_start += drop;
            reader.pending_skip -= std::int64_t(drop);
            continue;
        }
        if (reader.pending_skip == 0 && held >= BLOCK_SIZE)
            break;
        if (decoder.finished)
            return read_status::end_of_file;
        read_status status = decode_more(reader, decoder);
        if (status != read_status::ok)
            return status;
    }
    std::memcpy(block.data(), decoder.output.data() + decoder.output_start, BLOCK_SIZE);
    decoder.output_start += BLOCK_SIZE;
    return read_status::ok;
}

}  // namespace

bool open_archive(const std::string& name, tar_reader& reader, std::string& reason)
{
    reader = tar_reader{};
    reader.name = name;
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
    if (name == STANDARD_INPUT_NAME) {
        handle = 0;  // the standard input handle
        reader.standard_input = true;
    } else {
        int error = dos_open(name, DOS_OPEN_READ, handle);
        if (error != DOS_OK) {
            reason = dos_error_text(error);
            return false;
        }
        reader.standard_input = false;
        if (is_standard_input(handle))
            console_reserve_standard_input(true);
    }
    if (reader.standard_input)
        console_reserve_standard_input(true);
    reader.handle = handle;
    reader.cylinders = 0;
    reader.volume_size = seekable_size(handle);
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
    if (!reader.started) {
        read_status status = start_stream(reader);
        if (status != read_status::ok)
            return status;
    }
    read_status status = reader.decoder ? fetch_decoded_block(reader, block) : fetch_plain_block(reader, block);
    if (status == read_status::ok)
        reader.position += std::int64_t(BLOCK_SIZE);
    return status;
}

void skip_bytes(tar_reader& reader, std::int64_t count)
{
    if (count <= 0)
        return;
    reader.position += count;
    reader.pending_skip += count;
}

void note_member(tar_reader& reader, std::string_view name, std::int64_t size)
{
    reader.member_name.assign(name);
    reader.member_start = reader.position;
    std::int64_t span = size > 0 ? (size + std::int64_t(BLOCK_SIZE) - 1) / std::int64_t(BLOCK_SIZE) *
                                       std::int64_t(BLOCK_SIZE)
                                 : 0;
    reader.member_end = reader.position + span;
}

void close_archive(tar_reader& reader)
{
    if (reader.cylinders == 0 && !reader.memory && reader.handle >= 0 && !reader.standard_input)
        dos_close(reader.handle);
    if (reader.cylinders == 0 && !reader.memory)
        console_reserve_standard_input(false);
    reader = tar_reader{};
}
