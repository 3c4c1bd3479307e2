// Host layer: what replacing a whole file needs beyond the DOS services:
// following links to the file itself, carrying its owner and mode over to
// the new copy, and temporary files that a catchable signal removes.
#include "files.h"

#include "settings.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MAX_LINKS = 40;

// The directory part of a DOS path, with its separator or drive colon.
std::string directory_part(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The DOS path of an absolute host path, or false when it lies outside the
// root of drive C:.
bool host_to_dos(const std::string& host, std::string& dos_path) {
    std::string root = hostdos_setting("ROOT", "/");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") {
        dos_path = host;
        return true;
    }
    if (host == root) {
        dos_path.assign(1, '/');
        return true;
    }
    if (host.compare(0, root.size(), root) != 0 || host.size() <= root.size() || host[root.size()] != '/')
        return false;
    dos_path = host.substr(root.size());
    return true;
}

// The signals that remove the temporary file.
constexpr int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

// The host path of the temporary file a signal removes, while pending is set.
char pending_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

void remove_and_end(int signal_number) {
    if (pending) unlink(pending_path);
    pending = 0;
    // The signal is blocked while its handler runs: raised again with its
    // usual action, it ends the program as soon as the handler returns.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : CLEANUP_SIGNALS) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) != 0) continue;
        if (old_action.sa_handler == SIG_IGN) continue;  // as the caller of the program wants
        struct sigaction action {};
        action.sa_handler = remove_and_end;
        sigemptyset(&action.sa_mask);
        for (int other : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}

// Holds the cleanup signals back while a temporary file changes state; they
// arrive when the guard ends.
struct signal_guard {
    sigset_t old_mask;
    signal_guard() {
        sigset_t mask;
        sigemptyset(&mask);
        for (int signal_number : CLEANUP_SIGNALS) sigaddset(&mask, signal_number);
        sigprocmask(SIG_BLOCK, &mask, &old_mask);
    }
    ~signal_guard() { sigprocmask(SIG_SETMASK, &old_mask, nullptr); }
    signal_guard(const signal_guard&) = delete;
    signal_guard& operator=(const signal_guard&) = delete;
};

}  // namespace

int dos_resolve_links(const std::string& path, std::string& resolved) {
    resolved = path;
    std::vector<char> target(PATH_MAX + 1);
    for (int links = 0;; ++links) {
        std::string host;
        int code = dos_host_path(resolved, host);
        if (code != DOS_OK) return code;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return DOS_OK;
        if (links == MAX_LINKS) return DOS_ERR_PATH_NOT_FOUND;
        ssize_t n = readlink(host.c_str(), target.data(), target.size());
        if (n < 0) return dos_error_from_errno(errno);
        if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return DOS_ERR_PATH_NOT_FOUND;
        std::string text(target.data(), static_cast<std::size_t>(n));
        if (text[0] == '/') {
            if (!host_to_dos(text, resolved)) return DOS_ERR_PATH_NOT_FOUND;
        } else {
            resolved = directory_part(resolved) + text;
        }
    }
}

int dos_copy_owner_and_mode(const std::string& path, dos_handle handle) {
    std::string host;
    int code = dos_host_path(path, host);
    if (code != DOS_OK) return code;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return dos_error_from_errno(errno);
    mode_t mode = st.st_mode & 07777;
    // The owner first: changing it clears the set-ID bits.
    if (geteuid() == 0) {
        if (fchown(handle, st.st_uid, st.st_gid) != 0) return dos_error_from_errno(errno);
    } else if (fchown(handle, static_cast<uid_t>(-1), st.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (fchmod(handle, mode) != 0) return dos_error_from_errno(errno);
    return DOS_OK;
}

int dos_create_temporary(const std::string& beside, const std::string& name, std::string& path,
                         dos_handle& handle) {
    handle = -1;
    const std::string directory = directory_part(beside);
    path = directory + name;
    std::string host_directory;
    int code = dos_host_path(directory, host_directory);
    if (code != DOS_OK) return code;
    if (!host_directory.empty() && host_directory.back() != '/') host_directory += '/';
    const std::string host = host_directory + name;
    if (host.size() >= sizeof pending_path) return DOS_ERR_PATH_NOT_FOUND;
    install_handlers();
    signal_guard guard;
    // Made on the host, as its name need not be one DOS could create; then
    // opened through the DOS services like any existing file.
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? DOS_ERR_FILE_EXISTS : dos_error_from_errno(errno);
    close(fd);
    std::memcpy(pending_path, host.c_str(), host.size() + 1);
    pending = 1;
    code = dos_open(path, DOS_OPEN_WRITE, handle);
    if (code != DOS_OK) {
        unlink(pending_path);
        pending = 0;
    }
    return code;
}

int dos_replace_temporary(const std::string& path, const std::string& new_path) {
    signal_guard guard;
    int code = dos_replace(path, new_path);
    if (code == DOS_OK) pending = 0;
    return code;
}

int dos_delete_temporary(const std::string& path) {
    signal_guard guard;
    if (!pending) return dos_delete(path);
    pending = 0;
    if (unlink(pending_path) != 0) return dos_error_from_errno(errno);
    return DOS_OK;
}
