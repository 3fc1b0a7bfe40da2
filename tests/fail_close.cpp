// Preloaded into a run by the tests (LD_PRELOAD) to put a fault where a test needs one, on the
// files whose path (as /proc/self/fd shows it) holds a given text:
// - EPOCHLIST_FAIL_CLOSE: close() closes the file and then reports EIO, as a network file
//   system does when it finds a write error only at close;
// - EPOCHLIST_STOP_AT_WRITE: the run stops itself (SIGSTOP) before its second write() to such a
//   file, so that a test catches it midway without a race;
// - EPOCHLIST_STOP_AT_CREATE: the run stops itself as soon as open() or openat() has created
//   such a file (or made an unnamed one there), so that a test sees the file as it first is.
// - EPOCHLIST_FAIL_PWRITE: pwrite() fails with EIO (below).
// Every fault put is logged as a line to the file EPOCHLIST_FAULT_LOG, so that a test sees that
// it happened.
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

// Whether fd's path holds the text of variable, which is set and not empty.
bool matches(int fd, const char* variable) {
    const char* match = std::getenv(variable);
    if (match == nullptr || *match == '\0') return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strstr(target, match) != nullptr;
}

void log_fault(const char* what) {
    static const auto real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static const auto real_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const char* log = std::getenv("EPOCHLIST_FAULT_LOG");
    if (log == nullptr || *log == '\0') return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)real_write(fd, what, std::strlen(what));
    real_close(fd);
}

} // namespace

extern "C" int close(int fd) {
    static const auto real_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const bool fail = matches(fd, "EPOCHLIST_FAIL_CLOSE");
    const int rc = real_close(fd);
    if (!fail) return rc;
    log_fault("close\n");
    errno = EIO;
    return -1;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static int writes = 0;
    if (matches(fd, "EPOCHLIST_STOP_AT_WRITE") && ++writes == 2) {
        log_fault("stop\n");
        raise(SIGSTOP);
    }
    return real_write(fd, data, size);
}

namespace {

int stop_if_created(int fd, int flags) {
    if (fd >= 0 && (flags & (O_CREAT | O_TMPFILE)) != 0 && matches(fd, "EPOCHLIST_STOP_AT_CREATE")) {
        log_fault("stop\n");
        raise(SIGSTOP);
    }
    return fd;
}

} // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
    using OpenAt = int (*)(int, const char*, int, ...);
    static const auto real_openat = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return stop_if_created(real_openat(dir, path, flags, mode), flags);
}

extern "C" int open(const char* path, int flags, ...) {
    using Open = int (*)(const char*, int, ...);
    static const auto real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return stop_if_created(real_open(path, flags, mode), flags);
}

// EPOCHLIST_FAIL_PWRITE: pwrite() to such a file writes nothing and reports EIO, as a failing
// disk does; the program writes its lines with write(), so this hits only putting old content
// back.
namespace {

ssize_t failed_pwrite(int fd) {
    if (!matches(fd, "EPOCHLIST_FAIL_PWRITE")) return 0;
    log_fault("pwrite\n");
    errno = EIO;
    return -1;
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto real_pwrite = reinterpret_cast<PWrite>(dlsym(RTLD_NEXT, "pwrite"));
    return failed_pwrite(fd) < 0 ? -1 : real_pwrite(fd, data, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    using PWrite = ssize_t (*)(int, const void*, size_t, off64_t);
    static const auto real_pwrite = reinterpret_cast<PWrite>(dlsym(RTLD_NEXT, "pwrite64"));
    return failed_pwrite(fd) < 0 ? -1 : real_pwrite(fd, data, size, offset);
}
