// The archive volume reader shared by lsvol and unvol: hands out the 512-byte
// blocks of a tar stream held in a DOS file or written raw onto the sectors
// of one or more floppy disks in drive A: or B:, with a one-track cache, the
// per-track status line and the prompt for the next volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t BLOCK_SIZE = 512;
using tar_block = std::array<std::uint8_t, BLOCK_SIZE>;

// A refill reads at most this many sectors: the rest of a track, one buffer.
constexpr int TRACK_BUFFER_SECTORS = 18;
constexpr std::int64_t TRACK_BUFFER_SIZE = TRACK_BUFFER_SECTORS * std::int64_t(BLOCK_SIZE);

// Exit statuses of the fatal paths.
constexpr int STATUS_FATAL = 1;        // unexpected end of file, unreadable track
constexpr int STATUS_INTERRUPTED = 3;  // Ctrl-C (or end of input) at the volume prompt

constexpr int CTRL_C = 3;

// One open archive. A file reader has cylinders == 0 and handle is its DOS
// handle; a raw reader has the drive's geometry and handle is the BIOS drive
// (0 = A:, 1 = B:). Positions are 64-bit, so neither large members nor long
// floppy sets are cut short.
struct tar_reader {
    int handle = -1;
    int cylinders = 0;
    int heads = 0;
    int sectors = 0;
    std::int64_t position = 0;               // stream offset of the next block
    std::vector<std::uint8_t> track_buffer;  // raw reader: TRACK_BUFFER_SIZE bytes
    std::int64_t cache_start = -TRACK_BUFFER_SIZE;
    std::int64_t cache_end = -TRACK_BUFFER_SIZE;
    std::int64_t volume = 0;                 // volume in the drive, from 0
    // An archive held in memory (tests and fuzzing): used when memory is set.
    const std::uint8_t* memory = nullptr;
    std::size_t memory_size = 0;
    std::string failure;                     // what the last unreadable track was
};

// Outcome of a block request that does not end the program.
enum class read_status {
    ok,
    end_of_file,   // a file archive ended before a full block
    interrupted,   // Ctrl-C (or end of input) at the volume prompt; "^C\n" printed
    unreadable,    // a track read failed twice; described in the reader's failure field
};

// Opens an archive named on the command line: "A:", "a:", "B:", "b:" name a
// raw drive, anything else is a file. Prints "Invalid drive specified: %s\n"
// on standard output for another drive letter. Returns false with a short
// reason ("Invalid drive specified", "No such file or directory", the BIOS
// failure) when the archive cannot be opened; the reader is then closed.
bool open_archive(const std::string& name, tar_reader& reader, std::string& reason);

// A file reader over bytes in memory, which must outlive the reader.
void open_memory_archive(const std::uint8_t* data, std::size_t size, tar_reader& reader);

// Fills block with the next block of the stream and advances by 512. On any
// failure it prints the message, flushes and ends the program: status 1 after
// "Unexpected end-of-file\n" (or an unreadable track on standard error),
// status 3 after Ctrl-C at the volume prompt. Nothing after a failure runs.
void read_block(tar_reader& reader, tar_block& block);

// The same request without ending the program: the status says what went
// wrong, and read_block_failure() ends the program for it.
read_status fetch_block(tar_reader& reader, tar_block& block);
[[noreturn]] void read_block_failure(const tar_reader& reader, read_status status);

// Moves forward by count bytes (>= 0, whole blocks) without reading. A raw
// reader only moves its position: no disk is read or asked for.
void skip_bytes(tar_reader& reader, std::int64_t count);

// Releases the reader: closes a file handle, frees the track buffer.
void close_archive(tar_reader& reader);
