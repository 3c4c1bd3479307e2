// Host layer: console input. On a terminal a key is read in raw mode (no
// echo, no line editing, Ctrl-C delivered as character 3), and the terminal
// settings are put back afterwards, also when the program exits or is ended
// by a signal while it waits. Otherwise bytes come from standard input as is.
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;

void restore_terminal()
{
    if (terminal_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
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

// One byte of standard input, unbuffered so that keys and lines mix freely.
int read_byte()
{
    unsigned char byte;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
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
    if (!isatty(STDIN_FILENO))
        return read_byte();
    struct termios terminal;
    if (tcgetattr(STDIN_FILENO, &terminal) != 0)
        return read_byte();
    install_restore_hooks();
    saved_terminal = terminal;
    terminal_saved = 1;
    terminal.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    terminal.c_iflag &= ~tcflag_t(IXON | ICRNL);
    terminal.c_cc[VMIN] = 1;
    terminal.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
    int key = read_byte();
    restore_terminal();
    return key;
}

bool console_read_line(std::string& line)
{
    line.clear();
    bool any = false;
    for (;;) {
        int byte = read_byte();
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
