// The entry walk shared by lsvol and unvol: reads each header with the
// metadata records before it (GNU long names, pax and Solaris extended
// headers, pax global headers, GNU sparse extension blocks) and hands out one
// decoded entry at a time, its data not yet read. Also how a walk over one
// archive ends; each program turns that into its messages and exit status in
// one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "header.h"
#include "reader.h"

enum class walk_status {
    ok,           // the end of the archive was reached
    cannot_open,  // open_archive failed; detail holds the reason
    not_tar,      // the first block is no tar header (another kind of file)
    bad_header,   // a later block in header position fails its checksum, at offset
    bad_record,   // a record that cannot be used (too long, malformed), at offset; detail says what
    read_failed,  // the reader failed; read says how, detail what (an unreadable track)
    disk_full,    // unvol: a file could not be written whole; detail is its name
};

struct walk_result {
    walk_status status = walk_status::ok;
    read_status read = read_status::ok;
    std::int64_t offset = 0;  // stream offset the failure concerns
    std::string detail;
};

// Upper bounds of what the walk holds in memory for one record.
constexpr std::int64_t MAX_LONG_NAME_SIZE = 64 * 1024;          // 'L' and 'K' data
constexpr std::int64_t MAX_PAX_HEADER_SIZE = 8 * 1024 * 1024;   // 'x', 'X' and 'g' data
constexpr std::size_t MAX_SPARSE_CHUNKS = 1 << 20;             // stretches of one sparse file

// Values of pax records. A key given with an empty value is held as an empty
// text: in an extended header it cancels the global value, and the header's
// own field applies.
struct pax_values {
    std::optional<std::string> path;
    std::optional<std::string> link_path;
    std::optional<std::string> size;
    std::optional<std::string> mtime;
};

// State of one walk: where the next block lies, and the global pax values.
struct tar_walk {
    std::int64_t offset = 0;       // stream offset of the next header (past the data of the last entry)
    bool started = false;          // a block has been taken as a header
    pax_values globals;
};

// A result for a failed block request.
walk_result read_failure(const tar_reader& reader, read_status status);

// Reads the next entry. Returns ok with at_end set when the archive ends
// (a block that begins with a 0 byte where a header belongs). Otherwise entry
// is filled, with entry_offset the stream offset of its first record (a
// long name or extended header where there is one; a global header belongs to
// no entry), and
// the reader stands at the first byte of its data: the caller reads or skips
// exactly data_span(entry) bytes before it asks for the next entry. Metadata
// records are consumed here and never returned. A block that fails its
// checksum is never an entry: not_tar when it is the archive's first block,
// bad_header later.
walk_result next_entry(tar_reader& reader, tar_walk& walk, tar_entry& entry, std::int64_t& entry_offset,
                       bool& at_end);

// Reads a pax 1.0 sparse map from the head of the member's data: decimal
// numbers on lines of their own (the count, then offset and size of each
// stretch), padded to a whole block. Fills entry.sparse_map; used tells how
// many data bytes the map took (whole blocks). Returns ok, bad_record for a
// map that does not parse or does not fit the data, or the read failure.
walk_result read_sparse_map_from_data(tar_reader& reader, tar_entry& entry, std::int64_t data_offset,
                                      std::int64_t& used);

// Checks a sparse map against the entry: stretches in order, inside the real
// size, and their bytes, from data_start on, inside the stored data.
bool sparse_map_is_valid(const tar_entry& entry, std::int64_t data_start);
