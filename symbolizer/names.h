// Name lookup and symbol listing over the symbol table of symbols.h: finding a
// symbol by name, evaluating small address expressions, and a paged listing
// of the symbols whose names match a wildcard pattern.
#pragma once

#include <cstdint>

// Registers as laid out in an i386 task-state segment (104 bytes). Nothing in
// nametrace writes it, so every register term is 0 there.
constexpr int REGISTER_SET_SIZE = 0x68;
extern std::uint8_t register_set[REGISTER_SET_SIZE];

// One register name with the width (1, 2 or 4 bytes) and byte offset of its
// value in register_set.
struct register_name {
    const char* name;
    int width;
    int offset;
};
constexpr int REGISTER_NAME_COUNT = 22;
extern const register_name register_names[REGISTER_NAME_COUNT];

// Set by name_to_value when a term of the expression could not be resolved;
// cleared at the start of each evaluation.
extern bool name_undefined;

// Bisects symbols_by_name for the name of length characters at text. With
// skip_underscore 1 it finds the symbol named '_' followed by that name.
// Returns the index in symbols_by_name, or -1.
std::int32_t find_symbol_index(const char* text, std::int32_t length, int skip_underscore);

// Evaluates an expression of terms joined by '+' and '-' (numbers in C
// notation, registers, file#line, symbol names). The expression is cut in
// place at its first word. Failures are written on standard output and leave
// name_undefined set; the result is then the sum of the terms before the
// failing one.
std::uint32_t name_to_value(char* expression);

// Writes "0x%08lx %c %s" (and ", line %d of %s" when the value has a source
// line) for every symbol whose name matches pattern, in name order. With
// pause set, waits for a key after each screenful of 20 lines under
// "--- More ---": Escape or q (or end of input) ends the listing, space shows
// a new screenful, any other key one more line.
void list_symbols(const char* pattern, bool pause = true);

// Matches text against a pattern of '*' (any run) and '?' (one character).
// After a '*', only the first position where the following literal run
// matches is tried.
bool wildcard_match(const char* pattern, const char* text);
