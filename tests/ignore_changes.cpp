// Preloaded into a run (LD_PRELOAD) to play a file system that reports success for changes it
// never makes, as a FUSE file system mounted to ignore them does: fchown() with
// EPOCHLIST_IGNORE_CHOWN set, fchmod() with EPOCHLIST_IGNORE_CHMOD set, return 0 and change
// nothing. With EPOCHLIST_REFUSE_LINK_BY_FD set, it plays a kernel that lets only a process
// that may read any file give a file a name by its descriptor: linkat() with AT_EMPTY_PATH fails
// with ENOENT. Each change ignored or refused is counted in the file EPOCHLIST_IGNORE_LOG, one
// line each.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool ignored(const char* variable, const char* what, std::size_t size) {
    if (std::getenv(variable) == nullptr) return false;
    if (const char* log = std::getenv("EPOCHLIST_IGNORE_LOG")) {
        using Open = int (*)(const char*, int, ...);
        static const auto real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
        const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)!write(fd, what, size);
            close(fd);
        }
    }
    return true;
}

} // namespace

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    if (ignored("EPOCHLIST_IGNORE_CHOWN", "fchown\n", 7)) return 0;
    using Fchown = int (*)(int, uid_t, gid_t);
    static const auto real = reinterpret_cast<Fchown>(dlsym(RTLD_NEXT, "fchown"));
    return real(fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode) {
    if (ignored("EPOCHLIST_IGNORE_CHMOD", "fchmod\n", 7)) return 0;
    using Fchmod = int (*)(int, mode_t);
    static const auto real = reinterpret_cast<Fchmod>(dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if ((flags & AT_EMPTY_PATH) != 0 && ignored("EPOCHLIST_REFUSE_LINK_BY_FD", "linkat\n", 7)) {
        errno = ENOENT;
        return -1;
    }
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const auto real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
    return real(from_dir, from, to_dir, to, flags);
}
