// The list loop of lsvol.
#pragma once

#include <cstdio>
#include <string>

#include "reader.h"
#include "walk.h"

// Walks the archive from the reader's position: reads each header, writes
// its entry line to out and skips its data, until the end of the archive.
// The first column shows offsets and octal modes with show_offsets.
walk_result list_entries(tar_reader& reader, std::FILE* out, bool show_offsets);

// Lists one archive argument on standard output. Reports nothing itself:
// the result says how the walk ended.
walk_result list_archive(const std::string& name, bool show_offsets);
