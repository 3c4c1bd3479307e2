// The line table of the debugging sections (DWARF line programs and stabs in
// COFF images): the readers add sequences of rows, the load puts them in
// address order, and the lookups answer address and file#line questions.
#pragma once

#include "symbols.h"

#include <cstdint>
#include <span>

// The index of a file name in debug_file_names, adding a copy of the length
// characters at text when the name is new.
std::uint32_t debug_file_index(const char* text, std::size_t length);
// Adds one sequence: rows in the order the program gave them (addresses
// ascending within a sequence as the producers write them; other orders are
// sorted). When ended is set the last row is the end row (file NO_DEBUG_FILE)
// that closes the sequence; otherwise the sequence reaches up to the next
// one. An empty sequence adds nothing.
void add_debug_sequence(std::span<const debug_line_row> rows, bool ended);
// The same for rows a reader has appended to debug_lines itself, from index
// first on: they become one sequence (or are removed, as above).
void close_debug_sequence(std::size_t first, bool ended);
// Makes room for count more rows, so that adding them allocates no more.
void reserve_debug_rows(std::size_t count);
// Puts the added sequences in address order. A sequence that starts inside
// an earlier one (code the linker discarded, left at a stale address) is
// dropped, so that the table stays ascending.
void finish_debug_lines();
// Forgets every row, name and sequence.
void free_debug_lines();

// The file and line of value from the debug line table, or nullptr; with
// exact set, only a row that starts at value counts.
const char* debug_value_to_line(std::uint32_t value, std::int32_t* line, bool exact);
// Whether a file of the table is named by the length characters at name.
bool debug_file_known(const char* name, std::size_t length);
// The lowest address of a row of that file with that line number; false
// when there is none.
bool debug_line_address(const char* name, std::size_t length, std::uint32_t line, std::uint32_t& address);

// The readers of debugging sections in COFF images. Each takes the bytes of
// its sections (empty when the image has none) and adds sequences; a damaged
// unit is reported once and stops that unit only.
// DWARF: .debug_line, with .debug_line_str and .debug_str for the names that
// version 5 keeps there (dwarf.cpp).
void read_dwarf_lines(const image_stream& stream, std::span<const std::uint8_t> debug_line,
                      std::span<const std::uint8_t> debug_line_str, std::span<const std::uint8_t> debug_str);
// Stabs: .stab and .stabstr (stabs.cpp). boundaries holds, ascending, the
// addresses where a function may end: the values of the image's symbols and
// the ends of its sections.
void read_coff_stabs(const image_stream& stream, std::span<const std::uint8_t> stab,
                     std::span<const std::uint8_t> stabstr, std::span<const std::uint32_t> boundaries);
