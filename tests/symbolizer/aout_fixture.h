// Test inputs for the a.out reader and the name lookups: a.out images linked
// from real stabs objects (gcc -m32 -gstabs -c, then aout_image.py), what the
// binutils oracles (objdump --stabs, nm) say about those objects, and hand-built
// a.out images.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One entry of `objdump --stabs`.
struct stab_row {
    std::string type;  // "SO", "SLINE", "FUN", ...
    std::uint16_t desc = 0;
    std::uint32_t value = 0;
    std::string text;
};

// One line of `nm`.
struct nm_row {
    std::uint32_t value = 0;
    char kind = 0;
    std::string name;
};

// An object of a linked image, with the start addresses the linker gave it.
struct linked_object {
    std::string source;  // "hello.c"
    std::string object;  // path of the object
    std::uint32_t text = 0;
    std::uint32_t data = 0;
    std::uint32_t bss = 0;
    std::vector<stab_row> stabs;
    std::vector<nm_row> symbols;
};

struct linked_image {
    std::string path;
    std::vector<linked_object> objects;
    bool end_entries = true;  // the empty source-file entries that end each object are kept
    std::string error;        // empty when the image was built
};

// The tools the real-data tests need: gcc able to build 32-bit objects,
// objdump, nm and python3. Empty when all are there, else what is missing.
std::string missing_stabs_tools();

// Compiles each (file name, C text) with gcc -m32 -gstabs in directory and
// reads the oracles of each object. Sets error on failure.
linked_image compile_stabs_objects(const std::string& directory,
                                   const std::vector<std::pair<std::string, std::string>>& sources);
// Links the compiled objects with aout_image.py (extra options passed on) into
// directory/name and records the addresses given to each object.
linked_image link_aout_image(const linked_image& compiled, const std::string& directory,
                             const std::string& name, const std::vector<std::string>& link_options = {});

// Expected contents from the oracles, in the reader's terms.
struct expected_line {
    std::uint32_t address = 0;
    std::uint16_t line = 0;
};
struct expected_file {
    std::string name;
    std::uint32_t first_address = 0;
    std::vector<expected_line> lines;
};
struct expected_symbol {
    std::string name;
    std::uint32_t value = 0;
    char kind = 0;
};
// The source files of the stabs in order (a directory entry, ending in '/',
// is none), with absolute line addresses: in the object a line address counts
// from the start of the function (FUN) before it.
std::vector<expected_file> expected_files(const linked_image& image);
// The symbols that the image keeps: every defined text, data and bss symbol
// of nm, global names with their a.out underscore.
std::vector<expected_symbol> expected_symbols(const linked_image& image);

// A hand-built symbol-table entry.
struct aout_test_entry {
    std::string name;         // "" gives string offset 0
    std::uint8_t type = 0;
    std::uint16_t desc = 0;
    std::uint32_t value = 0;
};
struct aout_test_layout {
    std::uint32_t magic = 0x010B;
    std::uint32_t text_size = 16;
    std::uint32_t data_size = 8;
    std::uint32_t text_relocation_size = 8;
    std::uint32_t data_relocation_size = 8;
};
// An a.out image: header, zero-filled text, data and relocations, the
// entries, and a string table (32-bit length, then the names).
std::vector<std::uint8_t> make_aout_image(const std::vector<aout_test_entry>& entries,
                                          const aout_test_layout& layout = {});
// Offset of the symbol table and of the string table in such an image.
std::size_t aout_symbols_offset(const aout_test_layout& layout);
