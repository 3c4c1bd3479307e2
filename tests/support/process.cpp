/*
 * Starts a built program in a forked child and waits for it. spawn_program resets the child's
 * signal state, gives it /dev/null as input, points its output and error streams through redirect,
 * then applies directory, environment, file-size limit and user before the exec. A setup failure
 * ends the child with 126 and a failed exec with 127, and wait_program reports those statuses.
 * program_ended checks without reaping, so wait_program can still collect the status afterwards.
 */
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Points descriptor fd at the target; false on failure.
bool redirect(int fd, const stream_target& target) {
    int source = -1;
    if (target.closed_pipe) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        // Only the writing end is kept, so the program's writes fail with EPIPE or raise SIGPIPE.
        close(ends[0]);
        source = ends[1];
    } else {
        source = open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (source < 0) return false;
    }
    // When open already returned fd itself, dup2 and close are skipped, since closing would undo
    // the redirection.
    if (source != fd) {
        if (dup2(source, fd) < 0) return false;
        close(source);
    }
    return true;
}

}  // namespace

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const spawn_options& options) {
    pid_t pid = fork();
    // The parent gets the child's id, or -1 when fork fails.
    if (pid != 0) return pid;
    // The child: default signal actions and an empty mask, whatever the test
    // process has set up for itself.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    if (!redirect(1, options.out) || !redirect(2, options.err)) _exit(126);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (options.file_size_limit_blocks >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // Counted in blocks of 512 bytes, so 4 blocks allow 2,048 bytes.
        limit.rlim_cur = limit.rlim_max = rlim_t(options.file_size_limit_blocks) * 512;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.user >= 0) {
        const auto id = static_cast<uid_t>(options.user);
        // Groups and group id are changed first, because once setuid drops root the other two
        // calls would no longer be allowed.
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int wait_program(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool program_ended(pid_t pid) {
    siginfo_t info{};
    // A waitid error, such as no such child, counts as ended; with WNOHANG and no exit yet, si_pid
    // stays 0 from the zeroed info.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}
