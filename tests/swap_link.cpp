// Preloaded into a run (LD_PRELOAD) to put a link in place of a file between the run's look at
// it and its open, where a race would: the first openat() without O_CREAT of the name
// EPOCHLIST_SWAP_NAME first renames EPOCHLIST_SWAP_LINK (in the same directory) over it, and
// creates the file EPOCHLIST_SWAP_MARK to show that the swap was made. With
// EPOCHLIST_SWAP_AFTER_OPEN set, the swap comes instead just after the first open() of the name
// (relative to the working directory) has returned: after the kernel's answer about the name,
// before the run looks at it itself. With EPOCHLIST_SWAP_REMOVE set, the name is removed instead
// of swapped (EPOCHLIST_SWAP_LINK unused), as a race that deletes the file would.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int open_after_swap(const char* real_name, int dir, const char* path, int flags, mode_t mode) {
    const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, real_name));
    static bool swapped = false;
    const char* name = std::getenv("EPOCHLIST_SWAP_NAME");
    const char* link = std::getenv("EPOCHLIST_SWAP_LINK");
    const char* mark = std::getenv("EPOCHLIST_SWAP_MARK");
    if (!swapped && std::getenv("EPOCHLIST_SWAP_AFTER_OPEN") == nullptr && name != nullptr && link != nullptr &&
        mark != nullptr && (flags & O_CREAT) == 0 && std::strcmp(path, name) == 0) {
        swapped = true;
        const bool remove = std::getenv("EPOCHLIST_SWAP_REMOVE") != nullptr;
        if (remove ? unlinkat(dir, path, 0) == 0 : renameat(dir, link, dir, path) == 0) {
            const int fd = real(AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
    }
    return real(dir, path, flags, mode);
}

using Open = int (*)(const char*, int, ...);

int swap_after_open(const char* real_name, const char* path, int flags, mode_t mode) {
    const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, real_name));
    const int fd = real(path, flags, mode);
    static bool swapped = false;
    const char* name = std::getenv("EPOCHLIST_SWAP_NAME");
    const char* link = std::getenv("EPOCHLIST_SWAP_LINK");
    const char* mark = std::getenv("EPOCHLIST_SWAP_MARK");
    if (!swapped && std::getenv("EPOCHLIST_SWAP_AFTER_OPEN") != nullptr && name != nullptr && link != nullptr &&
        mark != nullptr && std::strcmp(path, name) == 0) {
        swapped = true;
        const int saved = errno;
        if (rename(link, path) == 0) {
            const int made = real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made >= 0) close(made);
        }
        errno = saved;
    }
    return fd;
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

} // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_after_swap("openat", dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_after_swap("openat64", dir, path, flags, mode);
}

// With _FORTIFY_SOURCE, an openat() whose flags are not a constant is compiled as this.
extern "C" int __openat_2(int dir, const char* path, int flags) {
    return open_after_swap("openat", dir, path, flags, 0);
}

extern "C" int __openat64_2(int dir, const char* path, int flags) {
    return open_after_swap("openat64", dir, path, flags, 0);
}

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return swap_after_open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return swap_after_open("open64", path, flags, mode);
}

extern "C" int __open_2(const char* path, int flags) { return swap_after_open("open", path, flags, 0); }

extern "C" int __open64_2(const char* path, int flags) { return swap_after_open("open64", path, flags, 0); }
