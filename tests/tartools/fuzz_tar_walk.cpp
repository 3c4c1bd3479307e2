// Fuzz target: header decoding, the entry line and the walk of a whole
// archive held in memory, as lsvol does it (data skipped by the header's size).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "header.h"
#include "list.h"
#include "reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink)
        return 0;
    tar_block block{};
    std::memcpy(block.data(), data, size < BLOCK_SIZE ? size : BLOCK_SIZE);
    tar_entry entry = decode_header(block);
    for (bool offsets : {false, true}) {
        std::string line =
            format_entry_line(next_entry_offset(0, entry), entry, entry.name, offsets);
        std::fwrite(line.data(), 1, line.size(), sink);
    }
    tar_reader reader;
    open_memory_archive(data, size, reader);
    list_entries(reader, sink, true);
    close_archive(reader);
    return 0;
}
