// The epoch file on POSIX systems: a temporary file beside the target, renamed over it, so that
// the name holds the old file or the complete new list and nothing else about the file changes.
//
// Every step after the path is resolved works relative to one open directory and one open old
// file: what is copied onto the new file is what the descriptor holds, and the rename replaces
// the entry that was looked at, however the names around it change meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/output_file.hpp"

const std::string_view LINE_BREAK = "\n";

namespace {

// ---- Signals ------------------------------------------------------------------------------

// What the handler cleans up. Changed only while every signal is blocked.
volatile int g_dir_fd = -1;                    // the directory of the temporary file
const char* volatile g_temp_name = nullptr;    // unlinked there
volatile int g_empty_fd = -1;                  // a file written in place, emptied

extern "C" void clean_up_and_die(int sig) {
    if (const char* name = g_temp_name; name != nullptr) (void)::unlinkat(g_dir_fd, name, 0);
    // A failure here has no one left to tell.
    if (const int fd = g_empty_fd; fd >= 0) [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    // End as the signal would have: the status (and a core, where due) stay the signal's. It is
    // blocked until the handler returns; then its default action takes it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Every signal whose default action ends the process, the real-time ones too.
std::vector<int> terminating_signals() {
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM,
                             SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGIO
    sigs.push_back(SIGIO);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
#endif
    return sigs;
}

// Takes every terminating signal that still has its default action: one that was ignored at
// the start (nohup's SIGHUP) stays ignored, and one that a runtime handles (a sanitizer's
// SIGSEGV) stays its. A file size limit then fails the write with EFBIG rather than killing the
// run without a word. Done once, and only by a run that writes a file it may have to clean up.
void take_signals() {
    static bool taken = false;
    if (taken) return;
    taken = true;
    struct sigaction act {};
    act.sa_handler = clean_up_and_die;
    sigfillset(&act.sa_mask);
    for (const int sig : terminating_signals()) {
        struct sigaction old {};
        if (::sigaction(sig, &act, &old) == 0 && old.sa_handler != SIG_DFL) ::sigaction(sig, &old, nullptr);
    }
    struct sigaction old {};
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGXFSZ, SIG_IGN);
}

// Blocks every signal for its lifetime, so that the handler never sees a half-made change.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// ---- Descriptors and names ----------------------------------------------------------------

// Closes a descriptor it owns.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A path split into the directory part (what opens as a directory) and the last name.
struct Split {
    std::string dir;
    std::string name;
};

Split split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The text of symbolic link name in dir, however long it has grown since it was looked at.
bool read_link(int dir, const std::string& name, std::string& text) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            text.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the links in dir are the kernel's own (/proc/self/fd/1, /proc/self/cwd): their text
// names a file only as a hint, so it is followed only where it leads to the same file.
bool links_are_the_kernels(int dir) {
#ifdef __linux__
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
    (void)dir;
    return false;
#endif
}

// Whether the file at fd is a mount point of its own (a single file bind-mounted, as container
// volumes are), which no rename can replace.
bool is_mount_point(int fd) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx stx {};
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)fd;
    return false;
#endif
}

// Whether directory dir takes new names but never lets one go (chattr +a): a temporary file
// there could be neither renamed nor removed.
bool is_append_only(int dir) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx stx {};
    return ::statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
           (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)dir;
    return false;
#endif
}

// ---- Extended attributes and ACLs ---------------------------------------------------------

#ifdef __linux__

// The names of fd's extended attributes, each ending in a NUL; none where the file system keeps
// none.
bool list_attributes(int fd, std::vector<char>& names) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The value of attribute name of fd; false when it has none.
bool get_attribute(int fd, const char* name, std::vector<char>& value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

bool contains_name(const std::vector<char>& names, const char* name) {
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        if (std::strcmp(names.data() + at, name) == 0) return true;
    }
    return false;
}

// Gives file to the extended attributes of from, the POSIX ACL (system.posix_acl_access) among
// them, and no others (a default ACL of the directory gave it one of its own). False when one
// cannot be set or removed.
bool copy_attributes(int from, int to) {
    std::vector<char> wanted, present, value, current;
    if (!list_attributes(from, wanted) || !list_attributes(to, present)) return false;
    for (std::size_t at = 0; at < present.size(); at += std::strlen(present.data() + at) + 1) {
        const char* name = present.data() + at;
        if (!contains_name(wanted, name) && ::fremovexattr(to, name) != 0 && errno != ENODATA) return false;
    }
    for (std::size_t at = 0; at < wanted.size(); at += std::strlen(wanted.data() + at) + 1) {
        const char* name = wanted.data() + at;
        if (!get_attribute(from, name, value)) {
            if (errno == ENODATA) continue; // gone meanwhile
            return false;
        }
        // One the new file got already (a security label) need not be set, which may be refused.
        if (get_attribute(to, name, current) && current == value) continue;
        if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

#else

bool copy_attributes(int, int) { return true; }

#endif

// Gives the new file at to the owner, group, permission bits and extended attributes of the old
// file at from, as st describes it. False when the run may not give it all of them.
bool copy_identity(int from, const struct stat& st, int to) {
    struct stat now {};
    if (::fstat(to, &now) != 0) return false;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
        const uid_t uid = now.st_uid != st.st_uid ? st.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = now.st_gid != st.st_gid ? st.st_gid : static_cast<gid_t>(-1);
        if (::fchown(to, uid, gid) != 0) return false;
    }
    // The ACL before the bits: chmod then sets the ACL's mask from the bits, as on the old file.
    if (!copy_attributes(from, to) || ::fchmod(to, st.st_mode & 07777) != 0) return false;
    // The system may drop what it would not grant (a set-group-ID bit for a group not ours).
    return ::fstat(to, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
           (now.st_mode & 07777) == (st.st_mode & 07777);
}

// ".<name>.epochlist-XXXXXX", at most 255 bytes, a name cut short at a UTF-8 character boundary.
std::string temp_name_for(const std::string& name) {
    constexpr std::size_t NAME_MAX_BYTES = 255;
    constexpr std::string_view SUFFIX = ".epochlist-XXXXXX";
    std::size_t keep = std::min(name.size(), NAME_MAX_BYTES - 1 - SUFFIX.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string temp(1, '.');
    temp.append(name, 0, keep).append(SUFFIX);
    return temp;
}

// Creates temp_name (its X's replaced) in dir with O_EXCL, so that nothing planted there is
// followed, and mode 0666, so that the umask or the directory's default ACL applies as to any
// new file.
int create_temp(int dir, std::string& temp_name) {
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                static_cast<std::uint64_t>(now.tv_sec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = seed >> 16;
        for (std::size_t i = temp_name.size() - 6; i < temp_name.size(); ++i, bits /= 62) temp_name[i] = DIGITS[bits % 62];
        const int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

enum class Mode {
    None,     // nothing open
    Replace,  // a temporary file, renamed over the target at commit
    InPlace,  // the target itself, emptied on failure
    Direct,   // what is not a regular file (a device, a FIFO), written as it is
    Stdout,   // the program's own standard output, written at its position
};

// Where a path leads: the directory that holds the last name, the name there, and what it is.
struct Place {
    Fd dir;
    std::string name;
    bool exists = false;
    bool through_kernel_link = false; // a kernel's link to a file out of sight: written through
    struct stat st {};
};

// Opens directory text relative to base (AT_FDCWD for the working directory).
bool open_dir(int base, const std::string& text, Fd& dir) {
    dir.reset(::openat(base, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0;
}

} // namespace

struct OutputFile::State {
    Mode mode = Mode::None;
    Fd file;          // what the lines go to: the temporary file, the target, or a device
    Place place;      // the target
    std::string temp; // the temporary file's name in place.dir, while Mode::Replace
    std::string reason;

    bool fail(int err) {
        reason = std::strerror(err);
        return false;
    }

    // Points the signal handler at what it must clean up; call with every signal blocked.
    void guard() {
        g_dir_fd = place.dir.get();
        g_temp_name = mode == Mode::Replace ? temp.c_str() : nullptr;
        g_empty_fd = mode == Mode::InPlace ? file.get() : -1;
    }

    static void unguard() {
        g_temp_name = nullptr;
        g_empty_fd = -1;
        g_dir_fd = -1;
    }

    // Follows path to the entry that gets the list: symbolic links are read once each, in full,
    // and from then on only the directory descriptor and the name are used.
    bool resolve(const std::string& path) {
        Split parts = split(path);
        if (!open_dir(AT_FDCWD, parts.dir, place.dir)) return fail(errno);
        for (int hops = 0;; ++hops) {
            place.name = std::move(parts.name);
            // A directory, as a plain open would find it.
            if (place.name.empty() || place.name == "." || place.name == "..") return fail(EISDIR);
            if (::fstatat(place.dir.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return fail(errno);
                place.exists = false;
                return true;
            }
            place.exists = true;
            if (!S_ISLNK(place.st.st_mode)) return true;
            if (hops == 40) return fail(ELOOP);
            std::string text;
            if (!read_link(place.dir.get(), place.name, text)) {
                if (errno == EINVAL) { // no longer a link: look again
                    parts.name = std::move(place.name);
                    continue;
                }
                return fail(errno);
            }
            if (text.empty()) return fail(ENOENT);
            if (links_are_the_kernels(place.dir.get())) return follow_kernel_link(text);
            parts = split(text);
            Fd next;
            if (!open_dir(place.dir.get(), parts.dir, next)) return fail(errno);
            place.dir = std::move(next);
        }
    }

    // A link of the kernel's (/proc/self/fd/3): the file it stands for is replaced where its
    // text names that very file; otherwise (a deleted file, one out of sight) the link is
    // written through as it is.
    bool follow_kernel_link(const std::string& text) {
        struct stat real {};
        if (::fstatat(place.dir.get(), place.name.c_str(), &real, 0) != 0) {
            if (errno != ENOENT) return fail(errno);
            place.exists = false; // written through, as a plain open would
            return true;
        }
        if (S_ISREG(real.st_mode) && !text.empty() && text.front() == '/') {
            State named;
            if (named.resolve(text) && named.place.exists && S_ISREG(named.place.st.st_mode) &&
                same_file(named.place.st, real)) {
                place = std::move(named.place);
                return true;
            }
        }
        place.st = real;
        place.through_kernel_link = true;
        return true;
    }

    // Writes in place to what is there, as a plain open would.
    bool open_as_it_is(Mode how) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        file.reset(::openat(place.dir.get(), place.name.c_str(), flags, 0666));
        if (file.get() < 0) return fail(errno);
        mode = how;
        return true;
    }

    // Writes the list over the old file at old, emptied first; call with every signal blocked.
    bool write_in_place(Fd old) {
        file = std::move(old);
        if (::ftruncate(file.get(), 0) != 0) return fail(errno);
        mode = Mode::InPlace;
        guard();
        return true;
    }
};

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->mode != Mode::None) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path) {
    State& s = *state_;
    if (path.empty()) return s.fail(ENOENT);

    // The program's own standard output (/dev/stdout, or the file it is redirected to) gets the
    // list at its position, between the echo line and the closing line.
    struct stat named {}, out {};
    if (::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(named, out)) {
        s.mode = Mode::Stdout;
        return true;
    }

    if (!s.resolve(path)) return false;
    Place& p = s.place;
    if (p.exists && !S_ISREG(p.st.st_mode)) return s.open_as_it_is(Mode::Direct);

    // The old file, opened as a plain open would open it (so a file we may not write is refused
    // as it would be), and the source of everything the new file keeps.
    // A link put in its place meanwhile is not followed (a kernel's link is the way to it).
    Fd old;
    if (p.exists) {
        const int nofollow = p.through_kernel_link ? 0 : O_NOFOLLOW;
        old.reset(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | O_NONBLOCK | nofollow | O_CLOEXEC));
        if (old.get() < 0) return s.fail(errno);
        if (::fstat(old.get(), &p.st) != 0) return s.fail(errno);
        if (!S_ISREG(p.st.st_mode)) { // it changed under us into a FIFO or a device
            old.reset();
            return s.open_as_it_is(Mode::Direct);
        }
    }

    // Blocked first, so that a signal ignored at the start cannot meet the handler meanwhile.
    const SignalsBlocked blocked;
    take_signals();
    // Written in place: a file that is a mount point, which no rename can replace; anything in
    // a directory that never lets a name go, where a temporary file could be neither renamed nor
    // removed; a file known only through a kernel's link.
    if (p.through_kernel_link || (p.exists && is_mount_point(old.get()))) return s.write_in_place(std::move(old));
    if (is_append_only(p.dir.get())) {
        if (!p.exists) {
            old.reset(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (old.get() < 0) return s.fail(errno);
        }
        return s.write_in_place(std::move(old));
    }

    std::string temp = temp_name_for(p.name);
    Fd fresh(create_temp(p.dir.get(), temp));
    if (fresh.get() < 0) {
        const int err = errno;
        // A directory that takes no new file: an existing file is written in place.
        if (p.exists && (err == EACCES || err == EPERM || err == EROFS)) return s.write_in_place(std::move(old));
        return s.fail(err);
    }
    s.temp = std::move(temp);
    s.file = std::move(fresh);
    s.mode = Mode::Replace;
    s.guard();
    // Only the content changes. Where the new file cannot have all the old one had (another
    // owner, an attribute we may not set), the old file is written in place, as editors do.
    if (p.exists && !copy_identity(old.get(), p.st, s.file.get())) {
        (void)::unlinkat(p.dir.get(), s.temp.c_str(), 0);
        s.file.reset();
        return s.write_in_place(std::move(old));
    }
    return true;
}

bool OutputFile::write(const char* data, std::size_t size) {
    State& s = *state_;
    const int fd = s.mode == Mode::Stdout ? STDOUT_FILENO : s.file.get();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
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
    if (s.mode == Mode::Stdout) {
        s.mode = Mode::None;
        return true;
    }
    if (::close(s.file.release()) != 0) {
        const int err = errno;
        abandon();
        return s.fail(err);
    }
    if (s.mode == Mode::Replace &&
        ::renameat(s.place.dir.get(), s.temp.c_str(), s.place.dir.get(), s.place.name.c_str()) != 0) {
        const int err = errno;
        abandon();
        return s.fail(err);
    }
    s.mode = Mode::None;
    State::unguard();
    s.place.dir.reset();
    return true;
}

void OutputFile::abandon() {
    State& s = *state_;
    const SignalsBlocked blocked;
    if (s.mode == Mode::Replace) (void)::unlinkat(s.place.dir.get(), s.temp.c_str(), 0);
    if (s.mode == Mode::InPlace) {
        // Never a truncated list that looks complete: the file is left empty.
        if (s.file.get() >= 0) {
            [[maybe_unused]] const int emptied = ::ftruncate(s.file.get(), 0);
        } else {
            const int fd = ::openat(s.place.dir.get(), s.place.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    s.file.reset();
    s.mode = Mode::None;
    State::unguard();
    s.place.dir.reset();
}
