// Preloaded into a run by the tests (LD_PRELOAD) to put a fault where a test needs one, on the
// files whose path (as /proc/self/fd shows it) holds a given text:
// - EPOCHLIST_FAIL_CLOSE: close() closes the file and then reports EIO, as a network file
//   system does when it finds a write error only at close;
// - EPOCHLIST_STOP_AT_WRITE: the run stops itself (SIGSTOP) before its second write() to such a
//   file, so that a test catches it midway without a race;
// - EPOCHLIST_STOP_AT_CREATE: the run stops itself as soon as an open has created such a file
//   (O_CREAT, or an unnamed file made with O_TMPFILE), so that a test sees the file as it first is;
// - EPOCHLIST_REFUSE_TMPFILE: an unnamed file (O_TMPFILE) asked for in a directory whose path
//   holds the text is refused with EOPNOTSUPP, as a file system without them refuses it;
// - EPOCHLIST_FAIL_PWRITE: pwrite() fails with EIO (below).
// Every fault put is logged as a line "<fault> <path>" to the file EPOCHLIST_FAULT_LOG, so that a
// test sees what fired where. The log is written through the real calls, never through the ones
// intercepted here.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Close = int (*)(int);
using Write = ssize_t (*)(int, const void*, size_t);
using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The path fd stands for (as /proc/self/fd shows it), or empty.
bool path_of(int fd, char (&target)[PATH_MAX]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// The text of variable when it is set and not empty.
const char* watched(const char* variable) {
    const char* match = std::getenv(variable);
    return match != nullptr && *match != '\0' ? match : nullptr;
}

void log_fault(const char* what, const char* path) {
    static const auto real_open = real<Open>("open");
    static const auto real_write = real<Write>("write");
    static const auto real_close = real<Close>("close");
    const char* log = watched("EPOCHLIST_FAULT_LOG");
    if (log == nullptr) return;
    char line[PATH_MAX + 64];
    const int n = std::snprintf(line, sizeof line, "%s %s\n", what, path);
    if (n <= 0) return;
    const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)real_write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    (void)real_close(fd);
}

// Whether fd's path holds the text of variable; the path is left in target.
bool matches(int fd, const char* variable, char (&target)[PATH_MAX]) {
    const char* match = watched(variable);
    return match != nullptr && path_of(fd, target) && std::strstr(target, match) != nullptr;
}

bool is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || is_tmpfile(flags); }

// An unnamed file asked for in a directory (dir and path as openat takes them) whose path holds
// the watched text is refused.
bool refuse_tmpfile(int dir, const char* path, int flags) {
    const char* match = watched("EPOCHLIST_REFUSE_TMPFILE");
    if (match == nullptr || !is_tmpfile(flags)) return false;
    char where[PATH_MAX] = "";
    if (path[0] != '/') {
        if (dir == AT_FDCWD ? getcwd(where, sizeof where) == nullptr : !path_of(dir, where)) return false;
        std::strncat(where, "/", sizeof where - std::strlen(where) - 1);
    }
    std::strncat(where, path, sizeof where - std::strlen(where) - 1);
    if (std::strstr(where, match) == nullptr) return false;
    log_fault("refuse-tmpfile", where);
    errno = EOPNOTSUPP;
    return true;
}

int stop_if_created(int fd, int flags) {
    char target[PATH_MAX];
    if (fd >= 0 && ((flags & O_CREAT) != 0 || is_tmpfile(flags)) && matches(fd, "EPOCHLIST_STOP_AT_CREATE", target)) {
        log_fault("stop-at-create", target);
        raise(SIGSTOP);
    }
    return fd;
}

mode_t mode_of(int flags, va_list args) { return takes_mode(flags) ? static_cast<mode_t>(va_arg(args, unsigned)) : 0; }

int open_with(const char* real_name, int dir, const char* path, int flags, mode_t mode) {
    if (refuse_tmpfile(dir, path, flags)) return -1;
    const auto call = real<OpenAt>(real_name);
    return stop_if_created(call(dir, path, flags, mode), flags);
}

int open_path(const char* real_name, const char* path, int flags, mode_t mode) {
    if (refuse_tmpfile(AT_FDCWD, path, flags)) return -1;
    const auto call = real<Open>(real_name);
    return stop_if_created(call(path, flags, mode), flags);
}

} // namespace

extern "C" int close(int fd) {
    static const auto real_close = real<Close>("close");
    char target[PATH_MAX];
    const bool fail = matches(fd, "EPOCHLIST_FAIL_CLOSE", target);
    const int rc = real_close(fd);
    if (!fail) return rc;
    log_fault("fail-close", target);
    errno = EIO;
    return -1;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real_write = real<Write>("write");
    static int writes = 0;
    char target[PATH_MAX];
    if (matches(fd, "EPOCHLIST_STOP_AT_WRITE", target) && ++writes == 2) {
        log_fault("stop-at-write", target);
        raise(SIGSTOP);
    }
    return real_write(fd, data, size);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_with("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_with("openat64", dir, path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_path("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_path("open64", path, flags, mode);
}

// With _FORTIFY_SOURCE, an open whose flags are not a constant is compiled as one of these; they
// take no mode (flags that need one are refused at compile time).
extern "C" int __openat_2(int dir, const char* path, int flags) { return open_with("openat", dir, path, flags, 0); }
extern "C" int __openat64_2(int dir, const char* path, int flags) { return open_with("openat64", dir, path, flags, 0); }
extern "C" int __open_2(const char* path, int flags) { return open_path("open", path, flags, 0); }
extern "C" int __open64_2(const char* path, int flags) { return open_path("open64", path, flags, 0); }

// EPOCHLIST_FAIL_PWRITE: pwrite() to such a file writes nothing and reports EIO, as a failing
// disk does; the program writes its lines with write(), so this hits only putting old content
// back.
namespace {

ssize_t failed_pwrite(int fd) {
    char target[PATH_MAX];
    if (!matches(fd, "EPOCHLIST_FAIL_PWRITE", target)) return 0;
    log_fault("fail-pwrite", target);
    errno = EIO;
    return -1;
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return failed_pwrite(fd) < 0 ? -1 : real_pwrite(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static const auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return failed_pwrite(fd) < 0 ? -1 : real_pwrite(fd, data, size, offset);
}
