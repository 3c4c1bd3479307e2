// Host layer: console input. On a terminal a key is read in raw mode (no
// echo, no line editing, Ctrl-C delivered as character 3), and the terminal
// settings are put back afterwards, also when the program exits or is ended
// by a signal while it waits. Otherwise bytes come from standard input as is.
// While standard input is reserved for data, the terminal (/dev/tty) is the
// console, and without one there is no input at all.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;
volatile std::sig_atomic_t saved_descriptor = STDIN_FILENO;

bool input_reserved = false;
int terminal_descriptor = -2;  // /dev/tty once opened; -1 when there is none

// The process's terminal, opened once; -1 when it has none.
int terminal()
{
    if (terminal_descriptor == -2) {
        terminal_descriptor = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (terminal_descriptor >= 0 && !isatty(terminal_descriptor)) {
            close(terminal_descriptor);
            terminal_descriptor = -1;
        }
    }
    return terminal_descriptor;
}

// Where keys and lines come from: standard input, or the terminal while
// standard input is reserved (-1: nowhere).
int input_descriptor()
{
    return input_reserved ? terminal() : STDIN_FILENO;
}

void restore_terminal()
{
    if (terminal_saved) {
        tcsetattr(saved_descriptor, TCSANOW, &saved_terminal);
        terminal_saved = 0;
    }
}

void restore_on_signal(int signal_number)
{
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Installs the exit and signal hooks once, before the terminal is changed.
void install_restore_hooks()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(restore_terminal);
    // The keyboard sends no signals while the key is read raw; these come
    // from elsewhere (kill, a hang-up) and end the program.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal_number : signals) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        struct sigaction hook {};
        hook.sa_handler = restore_on_signal;
        sigemptyset(&hook.sa_mask);
        sigaction(signal_number, &hook, nullptr);
    }
}

// One byte of input, unbuffered so that keys and lines mix freely.
int read_byte(int descriptor)
{
    if (descriptor < 0)
        return CONSOLE_EOF;
    unsigned char byte;
    for (;;) {
        ssize_t got = read(descriptor, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR)
            continue;
        return CONSOLE_EOF;
    }
}

}  // namespace

int console_read_key()
{
    int descriptor = input_descriptor();
    if (descriptor < 0 || !isatty(descriptor))
        return read_byte(descriptor);
    struct termios terminal;
    if (tcgetattr(descriptor, &terminal) != 0)
        return read_byte(descriptor);
    install_restore_hooks();
    saved_terminal = terminal;
    saved_descriptor = descriptor;
    terminal_saved = 1;
    terminal.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    terminal.c_iflag &= ~tcflag_t(IXON | ICRNL);
    terminal.c_cc[VMIN] = 1;
    terminal.c_cc[VTIME] = 0;
    tcsetattr(descriptor, TCSANOW, &terminal);
    int key = read_byte(descriptor);
    restore_terminal();
    return key;
}

bool console_read_line(std::string& line)
{
    line.clear();
    bool any = false;
    int descriptor = input_descriptor();
    for (;;) {
        int byte = read_byte(descriptor);
        if (byte == CONSOLE_EOF)
            break;
        any = true;
        if (byte == '\n')
            break;
        line.push_back(char(byte));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

void console_reserve_standard_input(bool reserved)
{
    input_reserved = reserved;
}

bool console_has_terminal()
{
    int descriptor = input_descriptor();
    return descriptor >= 0 && isatty(descriptor);
}

void console_show_prompt(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (isatty(STDOUT_FILENO))
        return;
    int descriptor = terminal();
    if (descriptor < 0)
        return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(descriptor, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        done += std::size_t(put);
    }
}
