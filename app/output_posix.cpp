// The epoch file on POSIX systems: a temporary file beside the target, renamed over it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "app/output_file.hpp"

const std::string_view LINE_BREAK = "\n";

namespace {

// Signals whose default action ends the process; each removes the temporary file first.
constexpr std::array<int, 9> FATAL_SIGNALS = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM,
                                              SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU};

// What the signal handler cleans up. Set only while the signals are blocked.
const char* volatile g_remove_path = nullptr; // unlinked by the handler
volatile int g_empty_fd = -1;                 // truncated when the unlink fails (written in place)

extern "C" void remove_and_die(int sig) {
    if (const char* path = g_remove_path; path != nullptr) {
        if (::unlink(path) != 0 && g_empty_fd >= 0) (void)::ftruncate(g_empty_fd, 0);
    }
    // End as the signal would have: the shell sees 128 + sig. The signal stays blocked until
    // the handler returns, then the default action takes it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Blocks the fatal signals for its lifetime, so that the handler never sees a half-made change.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : FATAL_SIGNALS) sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Installs the handler once, for each signal not ignored already (nohup's SIGHUP stays ignored).
// A size limit makes write fail with EFBIG instead of killing the process silently.
void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int sig : FATAL_SIGNALS) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = remove_and_die;
        sigemptyset(&act.sa_mask);
        for (const int other : FATAL_SIGNALS) sigaddset(&act.sa_mask, other);
        ::sigaction(sig, &act, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names under /dev and /proc stand for open files and devices (/dev/stdout, /dev/fd/3): they
// are written as they are, never replaced.
bool names_a_device(const std::string& path) {
    return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

enum class Mode { Replace, InPlace, Direct };

} // namespace

struct OutputFile::State {
    int fd = -1;
    Mode mode = Mode::Direct;
    std::string target; // where the list ends up: the file a symbolic link names
    std::string temp;   // the temporary file beside it, while Mode::Replace
    std::string reason;

    bool fail(int err) {
        reason = std::strerror(err);
        return false;
    }

    // Names what the signal handler removes (nothing, with nullptr) and the descriptor it
    // empties when the removal fails (none, with -1).
    void guard(const std::string* path, int fd_to_empty) {
        g_remove_path = path != nullptr ? path->c_str() : nullptr;
        g_empty_fd = fd_to_empty;
    }

    bool open_direct(const std::string& path, Mode how) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0) return fail(errno);
        mode = how;
        target = path;
        return true;
    }
};

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->fd >= 0 || state_->mode != Mode::Direct) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path) {
    State& s = *state_;
    install_handlers();

    // What is there already: not a regular file (a device, a FIFO, a directory) is opened as it
    // is, and fails there if it must.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return s.fail(errno);
    if ((exists && !S_ISREG(st.st_mode)) || names_a_device(path)) return s.open_direct(path, Mode::Direct);
    // A file we may not write stays as it is, as it would under a plain open.
    if (exists && ::access(path.c_str(), W_OK) != 0) return s.fail(errno);

    // Follow symbolic links to the file they name, which the rename replaces.
    std::string target = path;
    for (int hops = 0;; ++hops) {
        struct stat lst {};
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
        if (hops == 40) return s.fail(ELOOP);
        std::vector<char> link(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 4095) + 1);
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return s.fail(errno);
        const std::string next(link.data(), static_cast<std::size_t>(n));
        target = !next.empty() && next.front() == '/' ? next : dir_of(target) + "/" + next;
        if (names_a_device(target)) return s.open_direct(path, Mode::Direct);
    }

    // ".<name>.epochlist-XXXXXX" beside the target, short enough for any file system's names.
    std::string temp = dir_of(target) + "/." + name_of(target).substr(0, 200) + ".epochlist-XXXXXX";
    {
        const SignalsBlocked blocked;
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // A directory that takes no new file: write an existing file in place.
            if (exists && (err == EACCES || err == EPERM || err == EROFS)) {
                if (!s.open_direct(target, Mode::InPlace)) return false;
                s.guard(&s.target, s.fd);
                return true;
            }
            return s.fail(err);
        }
        s.fd = fd;
        s.mode = Mode::Replace;
        s.target = std::move(target);
        s.temp = std::move(temp);
        s.guard(&s.temp, -1);
    }
    // The new file looks like the one it replaces, or like a plain new file under the umask.
    if (exists) {
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            if (::fchown(s.fd, st.st_uid, st.st_gid) != 0) (void)::fchown(s.fd, static_cast<uid_t>(-1), st.st_gid);
        }
        ::fchmod(s.fd, st.st_mode & 07777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(s.fd, 0666 & ~mask);
    }
    return true;
}

bool OutputFile::write(const char* data, std::size_t size) {
    State& s = *state_;
    while (size > 0) {
        const ssize_t n = ::write(s.fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return s.fail(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::commit() {
    State& s = *state_;
    const SignalsBlocked blocked;
    const int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        abandon();
        return s.fail(err);
    }
    bool ok = true;
    if (s.mode == Mode::Replace && ::rename(s.temp.c_str(), s.target.c_str()) != 0) {
        ok = s.fail(errno);
        ::unlink(s.temp.c_str());
    }
    s.mode = Mode::Direct; // nothing left to clean up
    s.guard(nullptr, -1);
    return ok;
}

void OutputFile::abandon() {
    State& s = *state_;
    const SignalsBlocked blocked;
    if (s.mode == Mode::Replace) ::unlink(s.temp.c_str());
    // A file written in place in a directory that forbids removing it is emptied instead.
    if (s.mode == Mode::InPlace && ::unlink(s.target.c_str()) != 0) {
        if (s.fd >= 0) (void)::ftruncate(s.fd, 0);
        else (void)::truncate(s.target.c_str(), 0);
    }
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.mode = Mode::Direct;
    s.guard(nullptr, -1);
}
