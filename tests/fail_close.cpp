// Preloaded into a run by the tests (LD_PRELOAD): close() of a file whose path holds the text
// of EPOCHLIST_FAIL_CLOSE closes it and then reports EIO, as a network file system does when it
// finds a write error only at close.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const auto real_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    bool fail = false;
    if (const char* match = std::getenv("EPOCHLIST_FAIL_CLOSE"); match != nullptr && *match != '\0') {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[PATH_MAX];
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            fail = std::strstr(target, match) != nullptr;
        }
    }
    const int rc = real_close(fd);
    if (!fail) return rc;
    errno = EIO;
    return -1;
}
