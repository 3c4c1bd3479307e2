// The list loop of lsvol: every entry's line, data skipped unread.
#include "list.h"

#include "header.h"

walk_result list_entries(tar_reader& reader, std::FILE* out, bool show_offsets)
{
    // One walk state is kept across every next_entry call, so it lives outside the loop.
    tar_walk walk;
    for (;;) {
        tar_entry entry;
        std::int64_t offset = 0;
        bool at_end = false;
        walk_result result = next_entry(reader, walk, entry, offset, at_end);
        // A failed step and the archive's end both leave here, with the result unchanged for the
        // caller to report.
        if (result.status != walk_status::ok || at_end)
            return result;
        std::string line = format_entry_line(offset, entry, entry.name, show_offsets);
        std::fwrite(line.data(), 1, line.size(), out);
        // This only records the skip; the next header fetch passes over the data before reading.
        skip_bytes(reader, data_span(entry));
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
    // The archive is closed whatever status the walk returned.
    result = list_entries(reader, stdout, show_offsets);
    close_archive(reader);
    return result;
}
