// Host layer: console input.
#pragma once

#include <string>

constexpr int CONSOLE_EOF = -1;

// One key without echo and without the system's own Ctrl-C handling: on a
// terminal, raw single-key input (the terminal is restored afterwards, also
// on a signal or exit); otherwise one byte of standard input. Returns the key
// (0-255), or CONSOLE_EOF at end of input; each caller decides what that means.
int console_read_key();

// One line of standard input without its line end. Returns false at end of
// input with nothing read.
bool console_read_line(std::string& line);
