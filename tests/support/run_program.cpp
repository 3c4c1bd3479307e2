/*
 * Runs built programs and shell commands with their output captured, and gives tests small file
 * and directory helpers. run_program joins the child's three standard streams to pipes, then in
 * one poll loop writes the input without blocking while reading both outputs. Because of this, a
 * program that writes much before reading, or the reverse, cannot deadlock. The loop ends when
 * both outputs reach end of file, and then the child is reaped. run_shell, have_command and
 * shell_quote build on it, and temp_dir gives each test a scratch directory that its destructor
 * empties even when tests made parts of it read-only.
 */
#include "run_program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>

std::string tool_path(const std::string& name) { return std::string(HOSTDOS_BIN_DIR) + "/" + name; }
std::string source_path(const std::string& relative) { return std::string(HOSTDOS_SOURCE_DIR) + "/" + relative; }

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
    run_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // When pipes or fork fail, the result keeps status -1 and empty output.
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Every original pipe descriptor is closed, so the parent's reads reach end of file when
        // the child exits, and the child sees end of input when the parent closes its end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        // Removal runs before setting, so a name in both lists ends up set.
        for (const auto& name : options.unset_env) unsetenv(name.c_str());
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (options.file_size_limit_blocks >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = rlim_t(options.file_size_limit_blocks) * 512;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Feed standard input and drain both outputs together, so that neither side blocks.
    std::size_t in_done = 0;
    int in_fd = in_pipe[1];
    // Empty input closes the pipe at once, so the program reads end of file instead of waiting.
    if (options.input.empty()) { close(in_fd); in_fd = -1; }
    else fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // Ignored in the test process from here on, so writing to a program that has exited gives
    // EPIPE instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    bool out_open = true, err_open = true;
    char chunk[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, options.input.data() + in_done, options.input.size() - in_done);
                if (w > 0) in_done += std::size_t(w);
                // Any error other than EAGAIN, such as EPIPE, drops the rest of the input and
                // closes the pipe.
                if (w < 0 && errno != EAGAIN) in_done = options.input.size();
                if (in_done >= options.input.size()) { close(in_fd); in_fd = -1; }
                continue;
            }
            ssize_t r = read(fds[i].fd, chunk, sizeof chunk);
            // Zero or an error both count as the end of that stream; the loop runs until both
            // streams have ended, whatever the state of the input.
            if (r <= 0) {
                if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
            } else {
                (fds[i].fd == out_pipe[0] ? result.out : result.err).append(chunk, std::size_t(r));
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Retried on EINTR; if the status is neither an exit nor a signal, status stays -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
    return result;
}

run_result run_shell(const std::string& command, const run_options& options) {
    return run_program("/bin/sh", {"-c", command}, options);
}

std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        // Each quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

bool have_command(const std::string& name) {
    // An exit status of 0 from command -v means the command was found; its output is discarded.
    return run_shell("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0;
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hostdos-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp fills in the X's in place, so it needs the writable buffer; on failure path stays
    // empty and the destructor does nothing.
    if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    // Read-only files and directories must not stop the clean-up.
    std::error_code ec;
    // Owner read, write and search are added to every entry so read-only directories can be
    // entered and emptied; symlinks are skipped so their targets are not touched, and the
    // error_code forms keep the destructor from throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_symlink())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The top directory is not among the iterated entries, so it gets the same permissions here.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    // Uses lstat, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool set_file_mtime(const std::string& path, long seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    return utimes(path.c_str(), times) == 0;
}

long file_mtime(const std::string& path) {
    struct stat st;
    // Uses stat, which follows symbolic links, unlike file_exists.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

std::vector<std::string> names_in(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    // Sorted because readdir gives no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline adds no empty line, and empty text gives none; "a\n\nb" gives a, an empty
    // line, and b.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
