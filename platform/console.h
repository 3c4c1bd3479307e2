// Host layer: console input, and prompts that a person must see.
#pragma once

#include <string>
#include <string_view>

constexpr int CONSOLE_EOF = -1;

// One key without echo and without the system's own Ctrl-C handling: on a
// terminal, raw single-key input (the terminal is restored afterwards, also
// on a signal or exit); otherwise one byte of standard input. Returns the key
// (0-255), or CONSOLE_EOF at end of input; each caller decides what that means.
int console_read_key();

// One line of standard input without its line end. Returns false at end of
// input with nothing read.
bool console_read_line(std::string& line);

// Host addition: while standard input carries data (an archive read from
// it), keys and lines are read from the terminal (/dev/tty) instead; without
// a terminal every read is at end of input, so no data is taken for an answer.
void console_reserve_standard_input(bool reserved);

// Host addition: true when keys and lines come from a terminal, so that a
// person can answer a prompt.
bool console_has_terminal();

// Writes a prompt to standard output and flushes it. When standard output is
// not a terminal and the process has one, the text is shown there too, so a
// person whose output is redirected still sees why the program waits.
void console_show_prompt(std::string_view text);
