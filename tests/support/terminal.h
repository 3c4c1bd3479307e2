// Running a built program on a pseudo-terminal, as a person at a terminal
// would: keys typed once a prompt shows, signals sent while it waits, and the
// terminal's modes looked at before, during and after.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One thing done at the terminal once the program has written wait_for.
struct terminal_step {
    std::string wait_for;      // text whose next appearance in the output starts the step ("" starts at once)
    bool wait_for_raw = true;  // then also wait until the program has turned line editing off
    std::string keys;          // bytes typed on the terminal
    int signal = 0;            // a signal sent to the program instead (0: none)
};

// Steps in short: keys typed, or a signal sent, once text shows and the
// program waits for a key.
inline terminal_step type_after(std::string wait_for, std::string keys) {
    terminal_step step;
    step.wait_for = std::move(wait_for);
    step.keys = std::move(keys);
    return step;
}
inline terminal_step signal_after(std::string wait_for, int signal) {
    terminal_step step;
    step.wait_for = std::move(wait_for);
    step.signal = signal;
    return step;
}

struct terminal_options {
    std::string directory;                                 // working directory, "" for the current one
    std::vector<std::pair<std::string, std::string>> env;  // variables set
    std::vector<std::string> unset_env;                    // variables removed
    bool raw = false;            // the terminal starts raw (no echo, no line editing, LF not turned into CR LF)
    bool input_from_pipe = false;  // standard input is a pipe holding input, not the terminal
    std::string input;           // with input_from_pipe: standard input (closed after it)
    bool output_to_pipe = false;   // standard output is a pipe (see terminal_run::piped), not the terminal
    std::vector<terminal_step> steps;
    int timeout_ms = 10000;      // longest wait for any one step, and for the program's end
};

// The terminal's line discipline flags that a program switches for a key.
struct terminal_mode {
    bool echo = false;
    bool line_editing = false;  // ICANON
    bool signals = false;       // ISIG: Ctrl-C sends SIGINT
    bool operator==(const terminal_mode&) const = default;
};

struct terminal_run {
    int status = -1;                       // exit status, or 128 + signal number
    std::string out;                       // everything written on the terminal, byte for byte
    std::string piped;                     // with output_to_pipe: standard output
    std::vector<terminal_mode> step_modes; // the terminal's mode as each step acted
    terminal_mode after;                   // the terminal's mode once the program has ended
    std::string error;                     // what went wrong in running it ("" when nothing did)
};

// Runs program with arguments on a new pseudo-terminal that becomes its
// controlling terminal; standard error always goes to the terminal.
terminal_run run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                             const terminal_options& options = {});
