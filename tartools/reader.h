// The archive volume reader shared by lsvol and unvol: hands out the 512-byte
// blocks of a tar stream held in a DOS file, in standard input, or written
// raw onto the sectors of one or more floppy disks in drive A: or B:, with a
// one-track cache, the per-track status line and the prompt for the next
// volume. A stream compressed with gzip, bzip2, xz or zstd (told by its first
// bytes) is decompressed on the way. A GNU multi-volume set has the volume
// headers at the start of each later volume checked and passed over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t BLOCK_SIZE = 512;
using tar_block = std::array<std::uint8_t, BLOCK_SIZE>;

// A refill reads at most this many sectors: the rest of a track, one buffer.
constexpr int TRACK_BUFFER_SECTORS = 18;
constexpr std::int64_t TRACK_BUFFER_SIZE = TRACK_BUFFER_SECTORS * std::int64_t(BLOCK_SIZE);

// Exit statuses of the fatal paths.
constexpr int STATUS_FATAL = 1;        // unexpected end of file, unreadable track, corrupt data
constexpr int STATUS_INTERRUPTED = 3;  // Ctrl-C (or end of input) at the volume prompt

constexpr int CTRL_C = 3;

// The archive name that means standard input.
constexpr const char* STANDARD_INPUT_NAME = "-";

enum class stream_compression { none, gzip, bzip2, xz, zstd };

// The decompressor of a compressed stream; defined by the reader.
struct stream_decoder;

// One open archive. A file reader has cylinders == 0 and handle is its DOS
// handle; a raw reader has the drive's geometry and handle is the BIOS drive
// (0 = A:, 1 = B:). Positions are 64-bit, so neither large members nor long
// floppy sets are cut short.
//
// Two offsets are kept: position counts the tar stream that is handed out;
// source_position counts the stream as stored (on the disks, in the file or
// files), which differs when it is compressed. Neither counts the volume
// headers of a GNU multi-volume set.
struct tar_reader {
    int handle = -1;
    int cylinders = 0;
    int heads = 0;
    int sectors = 0;
    std::int64_t position = 0;               // tar stream offset of the next block
    std::vector<std::uint8_t> track_buffer;  // raw reader: TRACK_BUFFER_SIZE bytes
    std::int64_t cache_start = -TRACK_BUFFER_SIZE;  // stored-stream offsets held in track_buffer
    std::int64_t cache_end = -TRACK_BUFFER_SIZE;
    std::int64_t volume = 0;                 // volume in the drive (or file of a set), from 0
    // An archive held in memory (tests and fuzzing): used when memory is set.
    const std::uint8_t* memory = nullptr;
    std::size_t memory_size = 0;
    std::string failure;                     // what made the stream unreadable
    std::string name;                        // the archive as named on the command line

    std::int64_t source_position = 0;        // stored-stream offset of the next byte read
    std::int64_t pending_skip = 0;           // bytes skipped and not yet passed over
    std::int64_t volume_base = 0;            // stored-stream offset where the volume's data begins
    std::int64_t volume_skip = 0;            // bytes of volume headers before that data
    std::int64_t volume_size = -1;           // file reader: the file's length, -1 when unknown
    std::vector<std::uint8_t> lookahead;     // file reader: bytes read ahead, handed out first
    std::size_t lookahead_used = 0;
    bool standard_input = false;             // the archive is standard input
    bool gnu_set = false;                    // a GNU volume header was seen
    bool force_prompt = false;               // the volume in the drive was wrong: ask for a key

    // The member whose data follows, as noted by the walk: the check of a GNU
    // continuation header compares against it.
    std::string member_name;
    std::int64_t member_start = -1;          // tar stream offset of its first data byte
    std::int64_t member_end = -1;            // just past its last data block

    bool started = false;                    // the first bytes have been looked at
    stream_compression compression = stream_compression::none;
    std::shared_ptr<stream_decoder> decoder;
};

// Outcome of a block request.
enum class read_status {
    ok,
    end_of_file,   // the archive ended before a full block
    interrupted,   // Ctrl-C (or end of input) at the volume prompt; "^C\n" printed
    unreadable,    // a track read failed twice, or compressed data is corrupt; described in failure
};

// Opens an archive named on the command line: "A:", "a:", "B:", "b:" name a
// raw drive, "-" is standard input, anything else is a file. Prints "Invalid
// drive specified: %s\n" on standard output for another drive letter.
// Returns false with a short reason ("Invalid drive specified", "No such file
// or directory", the BIOS failure) when the archive cannot be opened; the
// reader is then closed. While an archive from standard input is open, the
// console's answers come from the terminal.
bool open_archive(const std::string& name, tar_reader& reader, std::string& reason);

// A file reader over bytes in memory, which must outlive the reader.
void open_memory_archive(const std::uint8_t* data, std::size_t size, tar_reader& reader);

// Fills block with the next block of the stream and advances position by
// 512. Any status but ok means no block: the program reports it
// ("Unexpected end-of-file", the failure text, nothing after Ctrl-C) and
// stops reading this archive.
read_status fetch_block(tar_reader& reader, tar_block& block);

// Moves forward by count bytes (>= 0, whole blocks) without handing them out.
// A raw reader only moves its position: no disk is read or asked for until
// the next block is. Data that must be read to be passed over (a pipe, a
// compressed stream) is read when the next block is asked for, and a failure
// then shows in that request.
void skip_bytes(tar_reader& reader, std::int64_t count);

// Tells the reader that the data of the member with this name and size comes
// next, so that a GNU continuation header at the start of a later volume can
// be checked against it.
void note_member(tar_reader& reader, std::string_view name, std::int64_t size);

// Releases the reader: closes a file handle, frees the buffers.
void close_archive(tar_reader& reader);
