#include "extract.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "console.h"
#include "dos.h"
#include "dos_links.h"
#include "header.h"
#include "names.h"
#include "reader.h"
#include "walk.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a path.
std::string last_component(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool was_tried(const name_attempts& attempts, const std::string& name) {
    return std::find(attempts.tried.begin(), attempts.tried.end(), name) != attempts.tried.end();
}

// The directory part of name, up to but not including its last separator,
// or npos when it has none. Only '/' counts, as in a tar name.
std::size_t last_slash(std::string_view name) { return name.rfind('/'); }

// Asks the user for a new name; end of input is an empty answer. A typed
// 0 byte ends the answer, as a name cannot hold one.
std::string ask_new_name(const char* reason, const std::string& working_name) {
    std::printf("  %s %s\n  new name : ", reason, working_name.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!console_read_line(answer)) answer.clear();
    answer.resize(std::min(answer.size(), answer.find('\0')));
    return answer;
}

// Whether name may be created at all: it stays below the current directory
// and is not the change list's place (nor a path through it).
bool may_create(const std::string& name) { return name_is_contained(name) && !names_change_list(name); }

// Whether a creation failed because the disk has no room for a new entry or
// cannot be written at all: no new name can help then.
bool no_room(int code) { return code == DOS_ERR_DISK_FULL || code == DOS_ERR_WRITE_PROTECT; }

// make_parents, noting each directory made for the names chosen later.
// Returns DOS_OK, or the failure of a parent that could not be made for want
// of room (other failures are left to the creation of the name itself).
int make_parents_noted(extraction& run, std::string_view name) {
    int result = DOS_OK;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (!is_separator(name[i])) continue;
        std::string parent(name.substr(0, i));
        int rc = dos_make_directory_no_links(parent);
        if (rc == DOS_OK && run.automatic_answers) note_created(run.chooser, parent);
        if (no_room(rc) && result == DOS_OK) result = rc;
    }
    return result;
}

walk_result disk_full(const std::string& name) {
    walk_result result;
    result.status = walk_status::disk_full;
    result.detail = name;
    return result;
}

// Creates a directory entry's directory, with its missing parents as for a
// file, renaming it until it is made, kept (it exists already and the answer
// was empty) or given up. A disk without room for it (or one that cannot be
// written) ends the walk as a full disk: no new name would fare better.
walk_result extract_directory(std::string& working_name, extraction& run) {
    name_attempts attempts;
    for (;;) {
        attempts.tried.push_back(working_name);
        int rc = DOS_ERR_PATH_NOT_FOUND;
        if (may_create(working_name)) {
            int parents = make_parents_noted(run, working_name);
            rc = dos_make_directory_no_links(working_name);
            if (rc != DOS_OK && parents != DOS_OK) rc = parents;
        }
        if (rc == DOS_OK) {
            std::printf("Making directory %s\n", working_name.c_str());
            if (run.automatic_answers) note_created(run.chooser, working_name);
            return walk_result{};
        }
        if (no_room(rc)) return disk_full(working_name);
        resolve_result next = rc == DOS_ERR_ACCESS_DENIED
                                  ? resolve_failure(working_name, REASON_DIR_EXISTS, DIR_EXISTS, attempts, run)
                                  : resolve_failure(working_name, REASON_DIR, FAIL_DIR, attempts, run);
        if (next == RESOLVE_GIVE_UP) return walk_result{};
    }
}

// The answer chosen where the user would be asked: a new name for the first
// component of the path that cannot be created, announced and recorded as a
// typed one would be; when none helps, what an empty answer does.
resolve_result answer_automatically(std::string& working_name, int kind, name_attempts& attempts,
                                    extraction& run) {
    automatic_change change;
    if (attempts.chosen < MAX_AUTOMATIC_RENAMES &&
        choose_automatic_change(run.chooser, working_name, kind, attempts.tried, change)) {
        ++attempts.chosen;
        std::printf("[ changing %s to %s ]\n", change.from.c_str(), change.to.c_str());
        std::string renamed = change.to + working_name.substr(change.from.size());
        record_change(change.from, std::move(change.to), change.state);
        working_name = renamed;
        return RESOLVE_RETRY;
    }
    if (kind == DIR_EXISTS) return RESOLVE_GIVE_UP;
    std::size_t slash = last_slash(working_name);
    std::string target = slash == std::string::npos ? std::string() : working_name.substr(0, slash) + "/";
    record_change(working_name, target, CHANGE_SKIP);
    working_name = target;
    return RESOLVE_GIVE_UP;
}

void warn(const std::string& name, const char* what, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), what, dos_error_text(code));
}

// Sets the read-only attribute of a file just written and closed, whose time
// time_code tells how setting went; failures are warnings.
void finish_file(const std::string& name, const tar_entry& entry, int time_code) {
    if (time_code != DOS_OK) warn(name, "cannot set the file time", time_code);
    if ((entry.mode & MODE_OWNER_WRITE) == 0) {
        int rc = dos_set_attributes(name, DOS_ATTR_READ_ONLY);
        if (rc != DOS_OK) warn(name, "cannot make the file read-only", rc);
    }
}


// The data of the member being extracted, handed out in order through one
// archive block. span is what is left of its whole blocks in the archive.
struct member_data {
    tar_reader* reader = nullptr;
    std::int64_t span = 0;
    tar_block block{};
    std::size_t at = BLOCK_SIZE;  // next byte in block; BLOCK_SIZE: none left there
};

// Writes the next count bytes of the member to the file.
walk_result copy_data(member_data& data, dos_handle handle, std::int64_t count, const std::string& name) {
    while (count > 0) {
        if (data.at == BLOCK_SIZE) {
            read_status status = fetch_block(*data.reader, data.block);
            if (status != read_status::ok) return read_failure(*data.reader, status);
            data.span -= std::int64_t(BLOCK_SIZE);
            data.at = 0;
        }
        std::size_t chunk = BLOCK_SIZE - data.at;
        if (count < std::int64_t(chunk)) chunk = std::size_t(count);
        std::size_t written = 0;
        int rc = dos_write(handle, data.block.data() + data.at, chunk, written);
        if (rc != DOS_OK || written != chunk) return disk_full(name);
        data.at += chunk;
        count -= std::int64_t(chunk);
    }
    return walk_result{};
}

// Makes a file whose data ends at end as long as size: a hole at the end
// gets its last byte, a zero, written.
walk_result extend_to(dos_handle handle, std::int64_t end, std::int64_t size, const std::string& name) {
    if (size <= end) return walk_result{};
    std::int64_t where = 0;
    static const std::uint8_t ZERO = 0;
    std::size_t written = 0;
    if (dos_seek(handle, size - 1, DOS_SEEK_SET, where) != DOS_OK || where != size - 1 ||
        dos_write(handle, &ZERO, 1, written) != DOS_OK || written != 1)
        return disk_full(name);
    return walk_result{};
}

// Writes a file with holes: each stretch of data at its place, zeros between
// them, and the file as long as its real size.
walk_result write_sparse(member_data& data, dos_handle handle, const tar_entry& entry, const std::string& name) {
    std::int64_t end = 0;
    for (const sparse_chunk& chunk : entry.sparse_map) {
        if (chunk.size == 0) continue;
        std::int64_t where = 0;
        if (dos_seek(handle, chunk.offset, DOS_SEEK_SET, where) != DOS_OK || where != chunk.offset)
            return disk_full(name);
        walk_result result = copy_data(data, handle, chunk.size, name);
        if (result.status != walk_status::ok) return result;
        end = chunk.offset + chunk.size;
    }
    return extend_to(handle, end, entry.size, name);
}

// Copies count bytes from in to out at their current positions, or fewer:
// readable is false when the source ended or could not be read (that with a
// warning). A failed write is a full disk.
walk_result copy_bytes(dos_handle in, dos_handle out, std::int64_t count, const std::string& source,
                       const std::string& name, bool& readable) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    readable = true;
    while (count > 0) {
        std::size_t want = count < std::int64_t(buffer.size()) ? std::size_t(count) : buffer.size();
        std::size_t got = 0;
        int rc = dos_read(in, buffer.data(), want, got);
        if (rc != DOS_OK) warn(source, "cannot read the file linked to", rc);
        if (rc != DOS_OK || got == 0) {
            readable = false;
            return walk_result{};
        }
        std::size_t written = 0;
        rc = dos_write(out, buffer.data(), got, written);
        if (rc != DOS_OK || written != got) return disk_full(name);
        count -= std::int64_t(got);
    }
    return walk_result{};
}

// Copies the bytes of a file extracted earlier (the target of a hard link),
// described by source_entry: a sparse member's stretches only, with the same
// holes, anything else whole. A source that cannot be read is a warning; the
// copy then stops there.
walk_result copy_file(const std::string& source, const tar_entry& source_entry, dos_handle handle,
                      const std::string& name) {
    dos_handle in = -1;
    int rc = dos_open(source, DOS_OPEN_READ, in);
    if (rc != DOS_OK) {
        warn(source, "cannot read the file linked to", rc);
        return walk_result{};
    }
    walk_result result;
    bool readable = true;
    if (source_entry.sparse == sparse_format::none) {
        result = copy_bytes(in, handle, std::numeric_limits<std::int64_t>::max(), source, name, readable);
    } else {
        std::int64_t end = 0;
        for (const sparse_chunk& chunk : source_entry.sparse_map) {
            if (chunk.size == 0) continue;
            std::int64_t where = 0;
            if (dos_seek(in, chunk.offset, DOS_SEEK_SET, where) != DOS_OK || where != chunk.offset) {
                readable = false;
                break;
            }
            if (dos_seek(handle, chunk.offset, DOS_SEEK_SET, where) != DOS_OK || where != chunk.offset) {
                result = disk_full(name);
                break;
            }
            result = copy_bytes(in, handle, chunk.size, source, name, readable);
            if (result.status != walk_status::ok || !readable) break;
            end = chunk.offset + chunk.size;
        }
        if (result.status == walk_status::ok && readable) result = extend_to(handle, end, source_entry.size, name);
    }
    dos_close(in);
    return result;
}

// A file made from the archive, kept for the hard links that name it.
struct extracted_file {
    std::string name;  // as created, after any rename
    tar_entry entry;   // its time and mode, which a copy takes over, and a sparse member's map
};

// Creates a file entry exclusively under working_name (or a new name) and
// fills it: with the member's data, as a whole file for a sparse member, or
// with the bytes of link_source for a hard link to a file extracted earlier
// (taking that file's time and mode, as a link shares them). When the entry
// is given up its data is skipped and created is false. A write or close that
// fails is a full disk: the partly written file stays. made describes what
// was written, for the hard links that may follow.
walk_result extract_file(tar_reader& reader, std::string& working_name, const tar_entry& entry,
                         const extracted_file* link_source, extraction& run, bool& created,
                         extracted_file& made) {
    created = false;
    name_attempts attempts;
    dos_handle handle = -1;
    for (;;) {
        attempts.tried.push_back(working_name);
        int rc = DOS_ERR_ACCESS_DENIED;
        if (may_create(working_name)) {
            int parents = make_parents_noted(run, working_name);
            // Under DOS names a name DOS cannot hold is never made: missing it
            // is refused, and present it exists already.
            rc = dos_names_mode() && !dos_valid_name(last_component(working_name))
                     ? DOS_ERR_PATH_NOT_FOUND
                     : dos_create_new_no_links(working_name, DOS_ATTR_NORMAL, handle);
            if (rc != DOS_OK && parents != DOS_OK) rc = parents;
        }
        if (rc == DOS_OK) {
            if (run.automatic_answers) note_created(run.chooser, working_name);
            break;
        }
        // Renaming cannot make room: the walk ends as at a full disk.
        if (no_room(rc)) return disk_full(working_name);
        if (resolve_failure(working_name, REASON_FILE, FAIL_FILE, attempts, run) == RESOLVE_GIVE_UP) {
            skip_bytes(reader, data_span(entry));
            return walk_result{};
        }
    }
    created = true;
    member_data data;
    data.reader = &reader;
    data.span = data_span(entry);
    walk_result result;
    made.name = working_name;
    made.entry.mtime = entry.mtime;
    made.entry.mode = entry.mode;
    if (link_source) {
        made.entry = link_source->entry;
        result = copy_file(link_source->name, link_source->entry, handle, working_name);
    } else if (entry.sparse != sparse_format::none) {
        tar_entry sparse = entry;
        if (sparse.sparse == sparse_format::map_in_data) {
            std::int64_t used = 0;
            result = read_sparse_map_from_data(reader, sparse, reader.position, used);
            data.span -= used;
        }
        if (result.status == walk_status::ok) result = write_sparse(data, handle, sparse, working_name);
        made.entry.sparse = sparse_format::map_known;
        made.entry.sparse_map = std::move(sparse.sparse_map);
        made.entry.size = entry.size;
    } else {
        result = copy_data(data, handle, entry.stored_size, working_name);
    }
    if (result.status != walk_status::ok) {
        dos_close(handle);
        return result;
    }
    skip_bytes(reader, data.span);
    // The last bytes may land only now: a close that fails is a full disk too.
    // The file takes its time as it is closed, once all its bytes are there.
    const tar_entry& timed = link_source ? link_source->entry : entry;
    std::uint16_t time = 0, date = 0;
    dos_pack_time(timed.mtime, time, date);
    int time_code = DOS_OK;
    if (dos_close_with_time(handle, time, date, time_code) != DOS_OK) return disk_full(working_name);
    finish_file(working_name, timed, time_code);
    return walk_result{};
}

// The key under which a file's archive name is remembered for the hard links
// that follow: without a leading root or "./", as a link target may be written
// either way.
std::string link_key(std::string_view archive_name) {
    std::string key = strip_root(archive_name);
    while (key.size() >= 2 && key[0] == '.' && key[1] == '/') key.erase(0, 2);
    return key;
}

// True for a directory name that means the extraction directory itself.
bool is_extraction_directory(const std::string& name) { return name.empty() || name == "."; }

}  // namespace

std::string strip_root(std::string_view name) {
    for (;;) {
        if (!name.empty() && is_separator(name[0])) {
            name.remove_prefix(1);
        } else if (name.size() >= 2 && is_drive_letter(name[0]) && name[1] == ':') {
            name.remove_prefix(2);
        } else {
            return std::string(name);
        }
    }
}

bool name_is_contained(std::string_view name) {
    if (!name.empty() && is_separator(name[0])) return false;
    if (name.size() >= 2 && is_drive_letter(name[0]) && name[1] == ':') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

void make_parents(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i)
        if (is_separator(name[i]) && i > 0) dos_make_directory_no_links(std::string(name.substr(0, i)));
}

resolve_result resolve_failure(std::string& working_name, const char* reason, int kind,
                               name_attempts& attempts, extraction& run) {
    std::string answer;
    bool ask = attempts.automatic >= MAX_AUTOMATIC_RENAMES;
    if (!ask) {
        std::string renamed = working_name;
        rule_result rule = apply_change_rules(renamed);
        if (rule == RULE_SKIPPED) return RESOLVE_GIVE_UP;
        if (rule == RULE_CHANGED) {
            if (!was_tried(attempts, renamed)) {
                ++attempts.automatic;
                working_name = renamed;
                return RESOLVE_RETRY;
            }
            ask = true;
        } else if (std::size_t at = working_name.find(".info-"); at != std::string::npos) {
            answer = working_name;
            answer.erase(at + 2, 4);  // x.info-12 becomes x.i12
            if (!was_tried(attempts, answer))
                std::printf("[ changing %s to %s ]\n", working_name.c_str(), answer.c_str());
        } else if (std::size_t at = working_name.find("++"); at != std::string::npos) {
            answer = working_name;
            answer.replace(at, 2, "plus");
        } else {
            ask = true;
        }
        if (!ask) {
            ++attempts.automatic;
            // A rewrite keeps every '/', so the answer is the whole new name.
            if (was_tried(attempts, answer)) ask = true;
        }
    }
    std::string target;
    for (;;) {
        if (ask && run.automatic_answers) return answer_automatically(working_name, kind, attempts, run);
        if (ask) answer = ask_new_name(reason, working_name);
        if (answer.empty() && kind == DIR_EXISTS) return RESOLVE_GIVE_UP;
        std::size_t slash = last_slash(working_name);
        if (slash != std::string::npos && answer.find('/') == std::string::npos)
            target = working_name.substr(0, slash) + "/" + answer;
        else
            target = answer;
        if (!answer.empty()) target = strip_root(target);
        // A name tried before would fail the same way again: ask (again).
        if (answer.empty() || !was_tried(attempts, target)) break;
        ask = true;
    }
    int state = kind == FAIL_FILE ? CHANGE_SINGLE : CHANGE_PREFIX;
    if (answer.empty()) state = CHANGE_SKIP;
    record_change(working_name, target, state);
    working_name = target;
    return answer.empty() ? RESOLVE_GIVE_UP : RESOLVE_RETRY;
}

walk_result extract_archive(const std::string& name, extraction& run) {
    tar_reader reader;
    walk_result result;
    if (!open_archive(name, reader, result.detail)) {
        result.status = walk_status::cannot_open;
        return result;
    }
    tar_walk walk;
    // Files made from this archive so far, by archive name: the sources of
    // hard links.
    std::unordered_map<std::string, extracted_file> extracted;
    for (;;) {
        tar_entry entry;
        std::int64_t offset = 0;
        bool at_end = false;
        result = next_entry(reader, walk, entry, offset, at_end);
        if (result.status != walk_status::ok || at_end) break;
        std::string_view mapped = map_name(entry.name);
        bool is_directory = (!mapped.empty() && mapped.back() == '/') || entry.typeflag == TYPE_DIRECTORY ||
                            entry.typeflag == TYPE_GNU_DUMPDIR;
        std::string working_name = strip_root(mapped);
        print_entry_line(offset, entry, working_name, run.show_offsets);
        if (entry.typeflag == TYPE_GNU_LABEL || entry.typeflag == TYPE_GNU_CONTINUED) {
            // A label names the volume, and a continued part is no whole file.
            skip_bytes(reader, data_span(entry));
        } else if (is_directory) {
            while (!working_name.empty() && working_name.back() == '/') working_name.pop_back();
            if (!is_extraction_directory(working_name)) result = extract_directory(working_name, run);
            if (result.status != walk_status::ok) break;
            skip_bytes(reader, data_span(entry));
        } else {
            const extracted_file* link_source = nullptr;
            if (entry.typeflag == TYPE_HARD_LINK) {
                auto found = extracted.find(link_key(entry.link_name));
                if (found != extracted.end()) link_source = &found->second;
            }
            bool created = false;
            extracted_file made;
            result = extract_file(reader, working_name, entry, link_source, run, created, made);
            if (result.status != walk_status::ok) break;
            if (created) extracted[link_key(entry.name)] = std::move(made);
        }
    }
    close_archive(reader);
    return result;
}
