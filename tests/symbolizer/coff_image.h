// Test helpers: COFF objects from the cross assembler, turned into the
// executable layout that nametrace reads, optionally behind stubs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Assembles source with i686-w64-mingw32-as into dir; the object's bytes, or
// an empty vector (with the assembler's messages in error) on failure.
std::vector<std::uint8_t> assemble(const std::string& dir, const std::string& name,
                                   const std::string& source, std::string& error);
// The executable layout of a COFF object: a 28-byte optional header after the
// file header, and every stored file offset (raw data, relocations, line
// numbers, symbol table, functions' line-number pointers) moved by 28.
std::vector<std::uint8_t> to_executable_layout(const std::vector<std::uint8_t>& object);
// A real-mode stub header of pages x 512 bytes (less 512 - last_page_bytes
// when that is not 0) in front of image.
std::vector<std::uint8_t> behind_stub(const std::vector<std::uint8_t>& image, std::uint16_t pages = 14,
                                      std::uint16_t last_page_bytes = 0);
