// Starting a built program in the background with chosen standard streams,
// for tests that kill it mid-work, run two at once, or point its output at a
// full device or a pipe nobody reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Where one standard stream of the program goes.
struct stream_target {
    std::string path = "/dev/null";  // a file (created or truncated) or a device
    bool closed_pipe = false;        // instead: a pipe whose reading end is already closed
};

struct spawn_options {
    std::string directory;           // working directory, "" for the current one
    std::vector<std::pair<std::string, std::string>> env;  // variables set
    stream_target out;
    stream_target err;
    bool ignore_sigpipe = false;     // SIGPIPE ignored (otherwise every signal has its default action)
    long file_size_limit_blocks = -1;  // ulimit -f in 512-byte blocks, SIGXFSZ ignored
    long user = -1;                  // run as this user and group id, with no other groups
};

// Starts program with arguments; standard input is /dev/null. Returns the
// process id, or -1.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const spawn_options& options = {});

// Waits for the program to end: its exit status, or 128 + the signal that
// ended it.
int wait_program(pid_t pid);

// True once the program has ended (it is not reaped: wait_program still
// gives its status).
bool program_ended(pid_t pid);
