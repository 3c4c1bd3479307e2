// The entry walk: headers, metadata records and sparse maps.
#include "walk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();

walk_result failure(walk_status status, std::int64_t offset, const char* detail = "")
{
    walk_result result;
    result.status = status;
    result.offset = offset;
    result.detail = detail;
    return result;
}

// Parses a decimal number of at most 18 digits (no sign); false on anything else.
bool parse_decimal(std::string_view text, std::int64_t& value)
{
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// A pax time: an optional '-', seconds, and an optional fraction, which is
// dropped (toward the earlier second for negative times, as the value means).
bool parse_pax_time(std::string_view text, std::int64_t& value)
{
    bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    std::size_t dot = text.find('.');
    std::string_view fraction;
    if (dot != std::string_view::npos) {
        fraction = text.substr(dot + 1);
        text = text.substr(0, dot);
    }
    for (char c : fraction)
        if (c < '0' || c > '9')
            return false;
    if (!parse_decimal(text, value))
        return false;
    if (negative) {
        value = -value;
        if (fraction.find_first_not_of('0') != std::string_view::npos)
            --value;
    }
    return true;
}

// Reads the data of a metadata record (size bytes in whole blocks) into text.
walk_result read_record_data(tar_reader& reader, tar_walk& walk, std::int64_t size, std::string& text)
{
    // Cleared even when size is 0, so a record with no data leaves an empty text. The caller's
    // size limit also bounds this reserve.
    text.clear();
    text.reserve(std::size_t(size));
    tar_block block;
    std::int64_t remaining = size;
    while (remaining > 0) {
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok)
            return read_failure(reader, status);
        // Each block read moves the walk offset forward, so later failures report true stream
        // offsets.
        walk.offset += std::int64_t(BLOCK_SIZE);
        // Only the last block is cut short; its padding is dropped. Example: with blocks of B
        // bytes, a size of B+1 reads two blocks and keeps B+1 bytes.
        std::size_t take = remaining < std::int64_t(BLOCK_SIZE) ? std::size_t(remaining) : BLOCK_SIZE;
        text.append(reinterpret_cast<const char*>(block.data()), take);
        remaining -= std::int64_t(take);
    }
    return walk_result{};
}

// What one extended header says about the entry after it, beyond the values
// a global header can also give.
struct extended_values {
    pax_values values;
    std::optional<std::string> sparse_name;
    std::optional<std::int64_t> sparse_real_size;
    // -1 means no major key was given; apply_pax_record caps any given major at 1000.
    int sparse_major = -1;
    bool sparse_map_given = false;           // 0.0 pairs or a 0.1 map
    std::vector<sparse_chunk> sparse_map;
    bool offset_pending = false;             // 0.0: an offset waits for its size
};

// Takes "offset,size,offset,size,..." (pax 0.1) into the map.
bool parse_sparse_map_text(std::string_view text, std::vector<sparse_chunk>& map)
{
    // Cleared first, so a map record replaces any pairs that earlier offset and numbytes records
    // added.
    map.clear();
    if (text.empty())
        return true;
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string_view word = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start);
        std::int64_t value = 0;
        if (!parse_decimal(word, value))
            return false;
        numbers.push_back(value);
        // Checked while parsing, so an oversized list fails before all of it is held.
        if (numbers.size() > 2 * MAX_SPARSE_CHUNKS)
            return false;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // An odd count is an offset with no size. Example: "0,10,100,5" gives {0,10} and {100,5},
    // "1,2,3" fails, and "1,,2" fails because the empty word does not parse.
    if (numbers.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < numbers.size(); i += 2)
        map.push_back({numbers[i], numbers[i + 1]});
    return true;
}

// Applies one record's key and value. Returns false for a value that cannot
// be used. Keys that the tools have no use for are ignored.
bool apply_pax_record(std::string_view key, std::string_view value, pax_values& values,
                      extended_values* extended)
{
    if (key == "path") {
        values.path = std::string(value);
    } else if (key == "linkpath") {
        values.link_path = std::string(value);
    } else if (key == "size") {
        std::int64_t number = 0;
        // An empty size or mtime is kept as empty text, which chosen() reads as "use the header's
        // own field".
        if (!value.empty() && !parse_decimal(value, number))
            return false;
        values.size = std::string(value);
    } else if (key == "mtime") {
        std::int64_t number = 0;
        if (!value.empty() && !parse_pax_time(value, number))
            return false;
        values.mtime = std::string(value);
    } else if (extended && key.substr(0, 11) == "GNU.sparse.") {
        std::string_view name = key.substr(11);
        std::int64_t number = 0;
        if (name == "name") {
            extended->sparse_name = std::string(value);
        } else if (name == "realsize" || name == "size") {
            if (!parse_decimal(value, number))
                return false;
            extended->sparse_real_size = number;
        } else if (name == "major") {
            if (!parse_decimal(value, number) || number > 1000)
                return false;
            extended->sparse_major = int(number);
        } else if (name == "offset") {
            // Offset and numbytes must alternate. The offset is held with size 0 until its
            // numbytes record fills it in, and a second offset while one is pending fails.
            if (!parse_decimal(value, number) || extended->offset_pending ||
                extended->sparse_map.size() >= MAX_SPARSE_CHUNKS)
                return false;
            extended->sparse_map.push_back({number, 0});
            extended->offset_pending = true;
            extended->sparse_map_given = true;
        } else if (name == "numbytes") {
            if (!parse_decimal(value, number) || !extended->offset_pending)
                return false;
            extended->sparse_map.back().size = number;
            extended->offset_pending = false;
        } else if (name == "map") {
            if (!parse_sparse_map_text(value, extended->sparse_map))
                return false;
            extended->sparse_map_given = true;
        }
    }
    return true;
}

// Parses pax records, "LENGTH KEY=VALUE\n" each, LENGTH counting the whole
// record. Returns false on a record that does not parse.
bool parse_pax_records(std::string_view text, pax_values& values, extended_values* extended)
{
    std::size_t at = 0;
    while (at < text.size()) {
        // Some writers pad the data with 0 bytes after the last record.
        if (text[at] == '\0' && text.find_first_not_of('\0', at) == std::string_view::npos)
            return true;
        std::size_t space = text.find(' ', at);
        if (space == std::string_view::npos)
            return false;
        std::int64_t length = 0;
        if (!parse_decimal(text.substr(at, space - at), length))
            return false;
        // LENGTH must cover at least its digits and the space, and must end inside the text.
        // Example: "11 path=ab\n" has 3 bytes of prefix and an 8-byte record, which makes 11.
        if (length < std::int64_t(space - at + 1) || std::uint64_t(length) > text.size() - at)
            return false;
        std::string_view record = text.substr(space + 1, std::size_t(length) - (space - at + 1));
        // The record must end in its line end. A LENGTH that covers only the prefix leaves an
        // empty record and fails here.
        if (record.empty() || record.back() != '\n')
            return false;
        record.remove_suffix(1);
        std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return false;
        if (!apply_pax_record(record.substr(0, equals), record.substr(equals + 1), values, extended))
            return false;
        at += std::size_t(length);
    }
    // An offset whose numbytes never came fails the header. The check runs on each header, so a
    // pair cannot span two extended headers.
    if (extended && extended->offset_pending)
        return false;
    return true;
}

// One value for the entry: the extended header's if it has the key (an empty
// value meaning the header's own field), else the global one.
const std::string* chosen(const std::optional<std::string>& own, const std::optional<std::string>& global)
{
    // Examples: own "x" gives x. Own "" gives nullptr even when a global value exists, so the
    // header field stays. With no own value, a global "y" gives y.
    if (own)
        return own->empty() ? nullptr : &*own;
    if (global && !global->empty())
        return &*global;
    return nullptr;
}

// Reads the map of a GNU 'S' header: four pairs in the header, then 21 in each
// extension block while the previous block says one follows. A pair whose
// offset field is empty ends the map.
walk_result read_gnu_sparse_map(tar_reader& reader, tar_walk& walk, const tar_block& header, tar_entry& entry)
{
    entry.sparse_map.clear();
    bool ended = false;
    // ended is shared across the header and every extension block. After an empty offset field,
    // later pairs are skipped, but flagged extension blocks are still read so the walk stays
    // aligned.
    auto take_pairs = [&](const std::uint8_t* fields, std::size_t pairs) {
        for (std::size_t i = 0; i < pairs && !ended; ++i) {
            const std::uint8_t* offset_field = fields + i * 2 * GNU_SPARSE_FIELD_SIZE;
            if (offset_field[0] == 0) {
                ended = true;
                break;
            }
            sparse_chunk chunk;
            bool ok = read_number_field(offset_field, GNU_SPARSE_FIELD_SIZE, chunk.offset) &&
                      read_number_field(offset_field + GNU_SPARSE_FIELD_SIZE, GNU_SPARSE_FIELD_SIZE, chunk.size);
            if (!ok || chunk.offset < 0 || chunk.size < 0)
                return false;
            entry.sparse_map.push_back(chunk);
        }
        // The count is checked after each group of pairs, so it can overshoot by at most one group
        // before failing.
        return entry.sparse_map.size() <= MAX_SPARSE_CHUNKS;
    };
    // The header was already consumed, so failures in the header's own fields report the header's
    // offset, one block back.
    std::int64_t header_offset = walk.offset - std::int64_t(BLOCK_SIZE);
    if (!take_pairs(header.data() + GNU_SPARSE_OFFSET, GNU_SPARSE_HEADER_PAIRS))
        return failure(walk_status::bad_record, header_offset, "invalid sparse map");
    bool extended = header[GNU_IS_EXTENDED_OFFSET] != 0;
    tar_block block;
    while (extended) {
        std::int64_t block_offset = walk.offset;
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok)
            return read_failure(reader, status);
        walk.offset += std::int64_t(BLOCK_SIZE);
        if (!take_pairs(block.data(), GNU_EXTENSION_PAIRS))
            return failure(walk_status::bad_record, block_offset, "invalid sparse map");
        extended = block[GNU_EXTENSION_IS_EXTENDED_OFFSET] != 0;
    }
    std::int64_t real_size = 0;
    if (!read_number_field(header.data() + GNU_REAL_SIZE_OFFSET, GNU_REAL_SIZE_SIZE, real_size) || real_size < 0)
        return failure(walk_status::bad_record, header_offset, "invalid sparse map");
    // size becomes the real size, while stored_size keeps the value set from the header and pax.
    // The validity check compares the stretches against both.
    entry.size = real_size;
    entry.sparse = sparse_format::map_known;
    // data_start is 0 because this map lives in headers and takes no data bytes.
    if (!sparse_map_is_valid(entry, 0))
        return failure(walk_status::bad_record, header_offset, "invalid sparse map");
    return walk_result{};
}

}  // namespace

walk_result read_failure(const tar_reader& reader, read_status status)
{
    walk_result result;
    result.status = walk_status::read_failed;
    result.read = status;
    // The reader's own position is reported, not walk.offset. detail is filled only for an
    // unreadable track, the one case where unvol prints it.
    result.offset = reader.position;
    if (status == read_status::unreadable)
        result.detail = reader.failure;
    return result;
}

// Example: size 100, stored 20, map {0,10},{90,10} passes. {0,10},{5,5} fails by overlap, and
// {90,20} fails by running past 100. Touching stretches are allowed.
bool sparse_map_is_valid(const tar_entry& entry, std::int64_t data_start)
{
    std::int64_t end_in_file = 0;
    std::int64_t stored = data_start;
    for (const sparse_chunk& chunk : entry.sparse_map) {
        // The conditions are written as subtractions, so a huge offset plus size cannot overflow.
        if (chunk.offset < end_in_file || chunk.size < 0 || chunk.offset > entry.size ||
            chunk.size > entry.size - chunk.offset)
            return false;
        end_in_file = chunk.offset + chunk.size;
        // data_start counts bytes a pax 1.0 map takes ahead of the data, so the stretches must fit
        // in what remains.
        if (chunk.size > entry.stored_size - stored)
            return false;
        stored += chunk.size;
    }
    return true;
}

walk_result next_entry(tar_reader& reader, tar_walk& walk, tar_entry& entry, std::int64_t& entry_offset,
                       bool& at_end)
{
    at_end = false;
    // This starts at the first block read. Global headers at the front move it forward (below).
    entry_offset = walk.offset;
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    extended_values extended;
    bool have_extended = false;
    tar_block block;
    std::string text;
    for (;;) {
        std::int64_t block_offset = walk.offset;
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok)
            return read_failure(reader, status);
        walk.offset += std::int64_t(BLOCK_SIZE);
        // Only the first block accepted as a header sets started. Any metadata record counts, so a
        // failure after a leading global header is bad_header.
        bool first = !walk.started;
        if (is_end_of_archive(block)) {
            // Another kind of file may begin with a 0 byte too.
            if (first && !is_zero_block(block) && !verify_header_checksum(block))
                return failure(walk_status::not_tar, block_offset);
            at_end = true;
            return walk_result{};
        }
        if (!verify_header_checksum(block))
            return failure(first ? walk_status::not_tar : walk_status::bad_header, block_offset);
        walk.started = true;
        char type = header_typeflag(block);
        std::int64_t size = 0;
        bool size_ok = read_number_field(block.data() + SIZE_OFFSET, SIZE_SIZE, size);
        // Keeping size two blocks under the maximum leaves room for the data's block span without
        // overflow.
        if (!size_ok || size < 0 || size > INT64_MAX_VALUE - 2 * std::int64_t(BLOCK_SIZE))
            return failure(walk_status::bad_record, block_offset, "invalid size");
        if (type == TYPE_LONG_NAME || type == TYPE_LONG_LINK) {
            if (size > MAX_LONG_NAME_SIZE)
                return failure(walk_status::bad_record, block_offset, "long name record too long");
            walk_result read = read_record_data(reader, walk, size, text);
            if (read.status != walk_status::ok)
                return read;
            // The name ends at its first 0 byte.
            text.resize(std::min(text.size(), text.find('\0')));
            (type == TYPE_LONG_NAME ? long_name : long_link) = text;
            continue;
        }
        if (type == TYPE_PAX_HEADER || type == TYPE_SOLARIS_HEADER || type == TYPE_PAX_GLOBAL) {
            if (size > MAX_PAX_HEADER_SIZE)
                return failure(walk_status::bad_record, block_offset, "pax header too long");
            walk_result read = read_record_data(reader, walk, size, text);
            if (read.status != walk_status::ok)
                return read;
            bool parsed;
            if (type == TYPE_PAX_GLOBAL) {
                // Global values go straight into the walk and persist for every later entry.
                // Extended values live only until this entry is returned.
                parsed = parse_pax_records(text, walk.globals, nullptr);
            } else {
                // Records of two extended headers in a row add up.
                parsed = parse_pax_records(text, extended.values, &extended);
                have_extended = true;
            }
            if (!parsed)
                return failure(walk_status::bad_record, block_offset, "malformed pax header");
            // A global header belongs to the archive, not to the entry after it.
            if (type == TYPE_PAX_GLOBAL && !long_name && !long_link && !have_extended)
                entry_offset = walk.offset;
            continue;
        }
        // Overrides run in order after decoding: long names first, then pax path and linkpath, so
        // pax wins.
        entry = decode_header(block);
        if (long_name)
            entry.name = *long_name;
        if (long_link)
            entry.link_name = *long_link;
        if (const std::string* path = chosen(extended.values.path, walk.globals.path))
            entry.name = *path;
        if (const std::string* link = chosen(extended.values.link_path, walk.globals.link_path))
            entry.link_name = *link;
        if (const std::string* value = chosen(extended.values.size, walk.globals.size)) {
            std::int64_t stored = 0;
            // The result is ignored because apply_pax_record already checked this value, and
            // chosen() never returns an empty one.
            parse_decimal(*value, stored);
            if (stored > INT64_MAX_VALUE - 2 * std::int64_t(BLOCK_SIZE))
                return failure(walk_status::bad_record, block_offset, "invalid size");
            // A hard link keeps the header's size; a pax size does not change it.
            if (entry.typeflag != TYPE_HARD_LINK)
                entry.size = entry.stored_size = stored;
        }
        if (const std::string* value = chosen(extended.values.mtime, walk.globals.mtime))
            parse_pax_time(*value, entry.mtime);
        // A GNU 'S' header reads its extension blocks here, before the data, moving walk.offset
        // past them.
        if (type == TYPE_GNU_SPARSE) {
            walk_result read = read_gnu_sparse_map(reader, walk, block, entry);
            if (read.status != walk_status::ok)
                return read;
        } else if (have_extended && (extended.sparse_major >= 1 || extended.sparse_map_given)) {
            if (extended.sparse_name)
                entry.name = *extended.sparse_name;
            if (extended.sparse_real_size)
                entry.size = *extended.sparse_real_size;
            // Major 1 or above means the map sits at the head of the data and is read later by
            // read_sparse_map_from_data. Otherwise the records' pairs are the map.
            if (extended.sparse_major >= 1) {
                entry.sparse = sparse_format::map_in_data;
            } else {
                entry.sparse = sparse_format::map_known;
                // 0.0 closes its map with a stretch of no bytes at the end.
                entry.sparse_map = std::move(extended.sparse_map);
                if (!sparse_map_is_valid(entry, 0))
                    return failure(walk_status::bad_record, block_offset, "invalid sparse map");
            }
        }
        // Checked before adding, so the walk offset cannot overflow on a huge stored size.
        if (walk.offset > INT64_MAX_VALUE - data_span(entry))
            return failure(walk_status::bad_record, block_offset, "invalid size");
        walk.offset += data_span(entry);
        note_member(reader, entry.name, entry.stored_size);
        return walk_result{};
    }
}

walk_result read_sparse_map_from_data(tar_reader& reader, tar_entry& entry, std::int64_t data_offset,
                                      std::int64_t& used)
{
    used = 0;
    entry.sparse_map.clear();
    tar_block block;
    // Starting at BLOCK_SIZE forces a fetch before the first byte is read.
    std::size_t at = BLOCK_SIZE;   // position in block; BLOCK_SIZE: read the next one
    // Reads one number ended by a line end; false when the map is malformed.
    auto next_number = [&](std::int64_t& value, walk_result& failed) {
        // Digits persist across a fetch, so a line may cross a block boundary.
        std::string digits;
        for (;;) {
            if (at == BLOCK_SIZE) {
                // used counts whole blocks taken. Reading stops before the map would take more
                // blocks than the stored data holds.
                if (used >= entry.stored_size) {
                    failed = failure(walk_status::bad_record, data_offset, "invalid sparse map");
                    return false;
                }
                read_status status = fetch_block(reader, block);
                if (status != read_status::ok) {
                    failed = read_failure(reader, status);
                    return false;
                }
                used += std::int64_t(BLOCK_SIZE);
                at = 0;
            }
            char c = char(block[at++]);
            if (c == '\n')
                break;
            digits.push_back(c);
            // More than 18 characters can never parse. Failing early also bounds memory when no
            // line end comes.
            if (digits.size() > 18) {
                failed = failure(walk_status::bad_record, data_offset, "invalid sparse map");
                return false;
            }
        }
        if (!parse_decimal(digits, value)) {
            failed = failure(walk_status::bad_record, data_offset, "invalid sparse map");
            return false;
        }
        return true;
    };
    walk_result failed;
    std::int64_t count = 0;
    if (!next_number(count, failed))
        return failed;
    // The count is capped before any stretch is read. Example: "2\n0\n10\n100\n5\n" gives {0,10}
    // and {100,5} and uses one block, and the rest of that block is skipped as padding.
    if (count < 0 || std::uint64_t(count) > MAX_SPARSE_CHUNKS)
        return failure(walk_status::bad_record, data_offset, "invalid sparse map");
    for (std::int64_t i = 0; i < count; ++i) {
        sparse_chunk chunk;
        if (!next_number(chunk.offset, failed) || !next_number(chunk.size, failed))
            return failed;
        entry.sparse_map.push_back(chunk);
    }
    // The stretches must fit in the stored bytes that follow the map's blocks. data_offset is used
    // only to place failure reports.
    if (used > entry.stored_size || !sparse_map_is_valid(entry, used))
        return failure(walk_status::bad_record, data_offset, "invalid sparse map");
    return walk_result{};
}
