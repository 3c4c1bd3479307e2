// The two options every program answers alike, as its first argument only:
// "--help" and "--version". Each program's own arguments come after this.
#pragma once

// Answers "--help" (usage, options and settings) or "--version" (name and
// version) given as the first argument, on standard output. Returns the exit
// status to end with at once (0, or 1 when standard output could not be
// written), or -1 when the first argument is neither and the program goes on.
int answer_help_or_version(int argc, char** argv, const char* program);
