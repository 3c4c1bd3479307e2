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

// Bisects symbols_by_name for the name of length characters at text. With
// skip_underscore 1 it finds the symbol named '_' followed by that name.
// Returns the index in symbols_by_name, or -1.
std::int32_t find_symbol_index(const char* text, std::int32_t length, int skip_underscore);

// The value of an expression, and whether a term of it could not be
// resolved.
struct name_value {
    std::uint32_t value = 0;
    bool undefined = false;  // a term failed; value is the sum of the terms before it
};

// Evaluates an expression of terms joined by '+' and '-' (numbers in C
// notation, registers, file#line, symbol names). The expression is cut in
// place at its first word. Failures are written on standard output and set
// undefined in the result.
// With demangle set, a symbol term may also be a C++ name in its readable
// form (see names.cpp for how one of several overloads is chosen).
name_value name_to_value(char* expression, bool demangle = false);

// Writes "0x%08lx %c %s" (and ", line %d of %s" when the value has a source
// line) for every symbol whose name matches pattern, in name order. With
// pause set, waits for a key after each screenful of 20 lines under
// "--- More ---": Escape or q (or end of input) ends the listing, space shows
// a new screenful, any other key one more line. With demangle set, C++ names
// are shown readable, and the pattern may match either form.
void list_symbols(const char* pattern, bool pause = true, bool demangle = false);

// Matches text against a pattern of '*' (any run) and '?' (one character).
// After a '*', only the first position where the following literal run
// matches is tried.
bool wildcard_match(const char* pattern, const char* text);
