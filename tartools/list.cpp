// The list loop of lsvol: every header's entry line, data skipped unread.
#include "list.h"

#include "header.h"

walk_result list_entries(tar_reader& reader, std::FILE* out, bool show_offsets)
{
    tar_block block;
    std::int64_t offset = 0;
    for (;;) {
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok)
            return read_failure(reader, status);
        if (is_end_of_archive(block))
            return walk_result{};
        tar_entry entry = decode_header(block);
        std::string line = format_entry_line(offset, entry, block, header_name(block), show_offsets);
        std::fwrite(line.data(), 1, line.size(), out);
        skip_bytes(reader, data_span(entry));
        offset = next_entry_offset(offset, entry);
    }
}

walk_result list_archive(const std::string& name, bool show_offsets)
{
    tar_reader reader;
    walk_result result;
    if (!open_archive(name, reader, result.detail)) {
        result.status = walk_status::cannot_open;
        return result;
    }
    result = list_entries(reader, stdout, show_offsets);
    close_archive(reader);
    return result;
}
