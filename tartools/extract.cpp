#include "extract.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "dos.h"
#include "header.h"
#include "names.h"
#include "reader.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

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

// Creates a directory entry's directory, renaming it until it is made, kept
// (it exists already and the answer was empty) or given up.
void extract_directory(std::string& working_name) {
    name_attempts attempts;
    for (;;) {
        attempts.tried.push_back(working_name);
        int rc = name_is_contained(working_name) ? dos_make_directory(working_name) : DOS_ERR_PATH_NOT_FOUND;
        if (rc == DOS_OK) {
            std::printf("Making directory %s\n", working_name.c_str());
            return;
        }
        resolve_result next = rc == DOS_ERR_ACCESS_DENIED
                                  ? resolve_failure(working_name, REASON_DIR_EXISTS, DIR_EXISTS, attempts)
                                  : resolve_failure(working_name, REASON_DIR, FAIL_DIR, attempts);
        if (next == RESOLVE_GIVE_UP) return;
    }
}

void warn(const std::string& name, const char* what, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), what, dos_error_text(code));
}

// Sets the time and the read-only attribute of a file just written; failures
// are warnings.
void finish_file(const std::string& name, const tar_entry& entry) {
    dos_handle handle = -1;
    int rc = dos_open(name, DOS_OPEN_READ, handle);
    if (rc == DOS_OK) {
        std::uint16_t time = 0, date = 0;
        dos_pack_time(entry.mtime, time, date);
        rc = dos_set_file_time(handle, time, date);
        dos_close(handle);
    }
    if (rc != DOS_OK) warn(name, "cannot set the file time", rc);
    if ((entry.mode & MODE_OWNER_WRITE) == 0) {
        rc = dos_set_attributes(name, DOS_ATTR_READ_ONLY);
        if (rc != DOS_OK) warn(name, "cannot make the file read-only", rc);
    }
}

walk_result disk_full(const std::string& name) {
    walk_result result;
    result.status = walk_status::disk_full;
    result.detail = name;
    return result;
}

// Creates a file entry exclusively under working_name (or a new name) and
// copies its data, or skips the data when the entry is given up. A write or
// close that fails is a full disk: the partly written file stays.
walk_result extract_file(tar_reader& reader, std::string& working_name, const tar_entry& entry) {
    name_attempts attempts;
    dos_handle handle = -1;
    for (;;) {
        attempts.tried.push_back(working_name);
        int rc = DOS_ERR_ACCESS_DENIED;
        if (name_is_contained(working_name)) {
            make_parents(working_name);
            rc = dos_create_new(working_name, DOS_ATTR_NORMAL, handle);
        }
        if (rc == DOS_OK) break;
        if (resolve_failure(working_name, REASON_FILE, FAIL_FILE, attempts) == RESOLVE_GIVE_UP) {
            skip_bytes(reader, data_span(entry));
            return walk_result{};
        }
    }
    tar_block block;
    std::int64_t remaining = entry.size;
    while (remaining > 0) {
        std::size_t chunk = remaining < std::int64_t(BLOCK_SIZE) ? std::size_t(remaining) : BLOCK_SIZE;
        read_status status = fetch_block(reader, block);
        if (status != read_status::ok) {
            dos_close(handle);
            return read_failure(reader, status);
        }
        std::size_t written = 0;
        int rc = dos_write(handle, block.data(), chunk, written);
        if (rc != DOS_OK || written != chunk) {
            dos_close(handle);
            return disk_full(working_name);
        }
        remaining -= std::int64_t(chunk);
    }
    // The last bytes may land only now: a close that fails is a full disk too.
    if (dos_close(handle) != DOS_OK) return disk_full(working_name);
    finish_file(working_name, entry);
    return walk_result{};
}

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
        if (is_separator(name[i]) && i > 0) dos_make_directory(std::string(name.substr(0, i)));
}

resolve_result resolve_failure(std::string& working_name, const char* reason, int kind,
                               name_attempts& attempts) {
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

walk_result extract_archive(const std::string& name, bool show_offsets) {
    tar_reader reader;
    walk_result result;
    if (!open_archive(name, reader, result.detail)) {
        result.status = walk_status::cannot_open;
        return result;
    }
    std::int64_t offset = 0;
    tar_block header;
    for (;;) {
        read_status status = fetch_block(reader, header);
        if (status != read_status::ok) {
            result = read_failure(reader, status);
            break;
        }
        if (is_end_of_archive(header)) break;
        tar_entry entry = decode_header(header);
        std::string_view mapped = map_name(header_name(header));
        bool is_directory = !mapped.empty() && mapped.back() == '/';
        std::string working_name = strip_root(mapped);
        print_entry_line(offset, entry, header, working_name, show_offsets);
        offset = next_entry_offset(offset, entry);
        if (is_directory) {
            if (!working_name.empty() && working_name.back() == '/') working_name.pop_back();
            extract_directory(working_name);
            // A directory carries no data; any that is there is not a header.
            skip_bytes(reader, data_span(entry));
        } else {
            result = extract_file(reader, working_name, entry);
            if (result.status != walk_status::ok) break;
        }
    }
    close_archive(reader);
    return result;
}
