// The list loop of lsvol: every header's entry line, data skipped unread.
#include "list.h"

#include "header.h"

read_status list_entries(tar_reader& reader, std::FILE* out)
{
    tar_block block;
    std::int64_t offset = 0;
    for (;;) {
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok)
            return status;
        if (is_end_of_archive(block))
            return read_status::ok;
        tar_entry entry = decode_header(block);
        note_member(reader, header_name(block), entry.size);
        std::string line = format_entry_line(offset, entry, block, header_name(block));
        std::fwrite(line.data(), 1, line.size(), out);
        skip_bytes(reader, data_span(entry));
        offset = next_entry_offset(offset, entry);
    }
}

bool list_archive(const std::string& name)
{
    tar_reader reader;
    std::string reason;
    if (!open_archive(name, reader, reason)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reason.c_str());
        return false;
    }
    read_status status = list_entries(reader, stdout);
    if (status != read_status::ok)
        read_block_failure(reader, status);
    close_archive(reader);
    return true;
}
