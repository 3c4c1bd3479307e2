// Host layer: the text screen, read and written whole as cells of character
// byte and attribute byte, from a file in the Linux /dev/vcsa format (4 header
// bytes: rows, columns, cursor column, cursor row; then the cells). The file is
// /dev/vcsa unless HOSTDOS_SCREEN names another device or file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rows and columns of the screen; 0 when it cannot be read.
int screen_rows();
int screen_cols();
// The whole screen, rows x cols cells of 2 bytes. Returns false (with a reason
// in error) when the screen cannot be read or written.
bool screen_read_all(std::vector<std::uint8_t>& cells, std::string& error);
bool screen_write_all(const std::vector<std::uint8_t>& cells, std::string& error);
