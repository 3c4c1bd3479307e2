// Fuzz target: header decoding, the entry line and the walk of a whole
// archive held in memory, as lsvol does it (data skipped by its span), with
// every kind of metadata record; sparse maps held in a member's data are read
// as unvol reads them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "header.h"
#include "list.h"
#include "reader.h"
#include "walk.h"

namespace {

// The walk as unvol makes it, without writing files: every entry's line,
// its data skipped, a sparse map held in the data read first.
void walk_every_entry(const std::uint8_t* data, std::size_t size, std::FILE* sink)
{
    tar_reader reader;
    open_memory_archive(data, size, reader);
    tar_walk walk;
    tar_entry entry;
    for (;;) {
        std::int64_t offset = 0;
        bool at_end = false;
        if (next_entry(reader, walk, entry, offset, at_end).status != walk_status::ok || at_end)
            break;
        std::string line = format_entry_line(offset, entry, entry.name, false);
        std::fwrite(line.data(), 1, line.size(), sink);
        std::int64_t span = data_span(entry);
        if (entry.sparse == sparse_format::map_in_data) {
            std::int64_t used = 0;
            if (read_sparse_map_from_data(reader, entry, reader.position, used).status != walk_status::ok)
                break;
            span -= used;
        }
        skip_bytes(reader, span);
    }
    close_archive(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink)
        return 0;
    tar_block block{};
    std::memcpy(block.data(), data, size < BLOCK_SIZE ? size : BLOCK_SIZE);
    tar_entry entry = decode_header(block);
    verify_header_checksum(block);
    for (bool offsets : {false, true}) {
        std::string line = format_entry_line(next_entry_offset(0, entry), entry, entry.name, offsets);
        std::fwrite(line.data(), 1, line.size(), sink);
    }
    tar_reader reader;
    open_memory_archive(data, size, reader);
    list_entries(reader, sink, true);
    close_archive(reader);

    // Most mutations break a header's checksum and stop the walk at once: walk
    // a copy too whose every block carries a right checksum, so that the
    // records behind the check are reached.
    std::vector<std::uint8_t> fixed(data, data + size);
    for (std::size_t at = 0; at + BLOCK_SIZE <= fixed.size(); at += BLOCK_SIZE) {
        std::memset(fixed.data() + at + CHECKSUM_OFFSET, ' ', CHECKSUM_SIZE);
        unsigned sum = 0;
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
            sum += fixed[at + i];
        std::snprintf(reinterpret_cast<char*>(fixed.data() + at + CHECKSUM_OFFSET), CHECKSUM_SIZE, "%06o", sum);
    }
    walk_every_entry(fixed.data(), fixed.size(), sink);
    walk_every_entry(data, size, sink);
    return 0;
}
