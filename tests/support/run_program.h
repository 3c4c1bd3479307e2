// Helpers for tests that run the built programs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct run_result {
    int status = -1;        // exit status, or 128 + signal number
    std::string out;        // standard output
    std::string err;        // standard error
};

struct run_options {
    std::string input;                                    // standard input (closed after it)
    std::string directory;                                // working directory, "" for the current one
    std::vector<std::pair<std::string, std::string>> env; // variables set (empty value: set to "")
    std::vector<std::string> unset_env;                   // variables removed
    long file_size_limit_blocks = -1;                     // ulimit -f in 512-byte blocks, SIGXFSZ ignored
};

// Runs program (a path) with arguments; captures both streams.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});

// Path of a built program: HOSTDOS_BIN_DIR/name.
std::string tool_path(const std::string& name);
// Path below the source tree: HOSTDOS_SOURCE_DIR/relative.
std::string source_path(const std::string& relative);

// A fresh temporary directory, removed with its contents by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
std::string read_file_text(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_file_text(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// The names in a directory, without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::string& directory);
// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);
// Sets a file's access and modification time (seconds since 1970); false on failure.
bool set_file_mtime(const std::string& path, long seconds);
// A file's modification time, or -1 when it cannot be read.
long file_mtime(const std::string& path);

// Runs a shell command (sh -c) and returns its result, for third-party tools
// (tar, as, nm). Arguments must be quoted by the caller with shell_quote.
run_result run_shell(const std::string& command, const run_options& options = {});
std::string shell_quote(const std::string& word);
// True when a command is found on PATH.
bool have_command(const std::string& name);
