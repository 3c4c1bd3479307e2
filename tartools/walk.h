// How the walk over one archive ends, shared by lsvol and unvol. Each program
// turns a result into its messages and exit status in one place.
#pragma once

#include <cstdint>
#include <string>

#include "reader.h"

enum class walk_status {
    ok,           // the end of the archive was reached
    cannot_open,  // open_archive failed; detail holds the reason
    read_failed,  // the reader failed; read says how, detail what (an unreadable track)
    disk_full,    // unvol: a file could not be written whole
};

struct walk_result {
    walk_status status = walk_status::ok;
    read_status read = read_status::ok;
    std::int64_t offset = 0;  // stream offset the failure concerns
    std::string detail;
};

// A result for a failed block request.
inline walk_result read_failure(const tar_reader& reader, read_status status)
{
    walk_result result;
    result.status = walk_status::read_failed;
    result.read = status;
    result.offset = reader.position;
    if (status == read_status::unreadable)
        result.detail = reader.failure;
    return result;
}
