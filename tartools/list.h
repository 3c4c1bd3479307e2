// The list loop of lsvol.
#pragma once

#include <cstdio>
#include <string>

#include "reader.h"

// Walks the archive from the reader's position: reads each header, writes
// its entry line to out and skips its data, until the empty name. Returns
// ok at the end of the archive, or the failure that stopped the walk.
read_status list_entries(tar_reader& reader, std::FILE* out);

// Lists one archive argument on standard output. Returns false when the
// archive cannot be opened (reported on standard error with its name and
// reason); a failure inside the archive ends the program.
bool list_archive(const std::string& name);
