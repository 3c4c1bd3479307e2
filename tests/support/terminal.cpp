/*
 * Runs a program on a pseudo-terminal and plays a script against its output. run_on_terminal makes
 * the program a session leader with the terminal as its controlling terminal, and can feed its
 * input and take its output through pipes instead. It then polls the terminal and the output pipe.
 * After each read, take_steps acts on every scripted step whose text has appeared and records the
 * terminal mode at that moment. The run ends when both sources close, or after timeout_ms without
 * any output, which kills the program; the exit status and final mode are then recorded.
 */
#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

terminal_mode mode_of(int master) {
    termios settings{};
    terminal_mode mode;
    // If the settings cannot be read, a default-constructed mode is returned.
    if (tcgetattr(master, &settings) != 0) return mode;
    mode.echo = (settings.c_lflag & ECHO) != 0;
    mode.line_editing = (settings.c_lflag & ICANON) != 0;
    mode.signals = (settings.c_lflag & ISIG) != 0;
    return mode;
}

// Waits up to timeout_ms for the program to turn line editing off, as it does
// right before it reads a key.
void wait_for_raw_mode(int master, int timeout_ms) {
    // Checks every 10 ms, so 500 ms allows up to 50 checks; when time runs out it returns without
    // an error and the step goes on.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (!mode_of(master).line_editing) return;
        usleep(10000);
    }
}

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const terminal_options& options) {
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

terminal_run run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                             const terminal_options& options) {
    terminal_run result;
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    // Without raw, the terminal keeps its default settings, line editing and echo included.
    if (openpty(&master, &slave, nullptr, options.raw ? &raw : nullptr, nullptr) != 0) {
        result.error = "no pseudo-terminal";
        return result;
    }
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if ((options.input_from_pipe && pipe(in_pipe) != 0) || (options.output_to_pipe && pipe(out_pipe) != 0)) {
        result.error = "no pipe";
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        result.error = "fork failed";
        return result;
    }
    if (pid == 0) {
        setsid();
        // setsid and TIOCSCTTY make this terminal the program's controlling terminal, so its
        // signal keys and line discipline apply to the program.
        ioctl(slave, TIOCSCTTY, 0);
        dup2(options.input_from_pipe ? in_pipe[0] : slave, 0);
        dup2(options.output_to_pipe ? out_pipe[1] : slave, 1);
        dup2(slave, 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], slave, master})
            if (fd > 2) close(fd);
        exec_child(program, args, options);
    }
    close(slave);
    signal(SIGPIPE, SIG_IGN);
    if (options.input_from_pipe) {
        close(in_pipe[0]);
        // All input is written before any output is read, then the pipe is closed so the program
        // sees end of file.
        if (!options.input.empty() && write(in_pipe[1], options.input.data(), options.input.size()) < 0)
            result.error = "write failed; ";
        close(in_pipe[1]);
    }
    int piped = -1;
    if (options.output_to_pipe) {
        close(out_pipe[1]);
        piped = out_pipe[0];
    }

    std::size_t step = 0;
    std::size_t search_from = 0;
    // Acts on every step whose text has shown; true while steps are left.
    auto take_steps = [&] {
        while (step < options.steps.size()) {
            const terminal_step& s = options.steps[step];
            // Searching from just past the previous match means each step needs its text to appear
            // again; a wait_for of "" matches at once.
            std::size_t at = result.out.find(s.wait_for, search_from);
            if (at == std::string::npos) return;
            search_from = at + s.wait_for.size();
            // Waiting for raw mode comes before the mode is recorded, so step_modes shows the mode
            // the program set for reading keys.
            if (s.wait_for_raw) wait_for_raw_mode(master, options.timeout_ms);
            result.step_modes.push_back(mode_of(master));
            if (s.signal != 0) kill(pid, s.signal);
            if (!s.keys.empty() && write(master, s.keys.data(), s.keys.size()) != ssize_t(s.keys.size()))
                result.error += "typing failed; ";
            ++step;
        }
    };
    take_steps();
    bool terminal_open = true;
    char chunk[4096];
    while (terminal_open || piped >= 0) {
        pollfd fds[2];
        int n = 0;
        if (terminal_open) fds[n++] = {master, POLLIN, 0};
        if (piped >= 0) fds[n++] = {piped, POLLIN, 0};
        // The timeout applies to each wait, so it limits silence, not the length of the whole run.
        int ready = poll(fds, n, options.timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            result.error += "timed out";
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (fds[i].fd == master) {
                // The terminal reports an error once the program's side is closed.
                if (got <= 0) terminal_open = false;
                else result.out.append(chunk, std::size_t(got));
            } else if (got <= 0) {
                close(piped);
                piped = -1;
            } else {
                result.piped.append(chunk, std::size_t(got));
            }
        }
        take_steps();
    }
    if (piped >= 0) close(piped);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A run killed on timeout reports 128 + SIGKILL.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read through the master, which is still open after the program ended, to show the mode the
    // program left the terminal in.
    result.after = mode_of(master);
    close(master);
    // Reported only when no earlier error, such as a timeout, was recorded.
    if (step < options.steps.size() && result.error.empty())
        result.error = "the program ended before \"" + options.steps[step].wait_for + "\" showed";
    return result;
}
