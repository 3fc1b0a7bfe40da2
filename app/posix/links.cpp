// Link resolution: the last name of the path is followed by the program itself, one link at a
// time, so that the rename replaces the very entry that was looked at. Whether a link may be
// followed is the kernel's to say: each one is followed by the kernel first, and its refusal is
// the run's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <vector>

#include "app/posix/internal.hpp"

namespace posix_out {
namespace {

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

// A directory opened only to name things in it: O_PATH (Linux) needs no right to read it.
int open_dir(int base, const std::string& text, Fd& dir) {
#ifdef O_PATH
    constexpr int HOW = O_PATH;
#else
    constexpr int HOW = O_RDONLY | O_SEARCH;
#endif
    dir.reset(::openat(base, text.c_str(), HOW | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() ? 0 : errno;
}

// The text of symbolic link name in dir, however long it has grown since it was looked at.
int read_link(int dir, const std::string& name, std::string& text) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buf.size()) {
            text.assign(buf.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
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

// Whether the kernel follows the link name in dir, as its own open of the name would: it refuses
// (fs.protected_symlinks: a link another user planted in a sticky world-writable directory, by
// the real owners, whatever a user namespace shows of them) with EACCES. 0 where it follows the
// link to a file or to nothing (ENOENT: a name a plain open would create).
int kernel_follows(int dir, const std::string& name) {
#ifdef O_PATH
    // O_PATH follows a last link as any open does, and opens nothing for reading or writing.
    Fd followed(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC));
#else
    Fd followed(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!followed.valid() && errno == EACCES) return 0; // a file this run may not read: the write decides
#endif
    return followed.valid() || errno == ENOENT ? 0 : errno;
}

int follow_kernel_link(Place& place, const std::string& text);

int resolve_from(Split parts, Place& place) {
    for (int hops = 0;; ++hops) {
        place.name = std::move(parts.name);
        // A directory, as a plain open would find it.
        if (place.name.empty() || place.name == "." || place.name == "..") return EISDIR;
        if (::fstatat(place.dir.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            place.exists = false;
            return 0;
        }
        place.exists = true;
        if (!S_ISLNK(place.st.st_mode)) return 0;
        if (hops == 40) return ELOOP;
        std::string text;
        if (const int err = read_link(place.dir.get(), place.name, text); err != 0) {
            if (err != EINVAL) return err;
            parts.name = std::move(place.name); // no longer a link: look again
            continue;
        }
        if (text.empty()) return ENOENT;
        if (links_are_the_kernels(place.dir.get())) return follow_kernel_link(place, text);
        // The kernel's verdict on following this very link: the link read is the one it was
        // asked about where it is still there afterwards (a link in a sticky directory cannot be
        // swapped by anyone but its owner, and the directory's).
        if (const int err = kernel_follows(place.dir.get(), place.name); err != 0) return err;
        struct stat still {};
        const int looked = ::fstatat(place.dir.get(), place.name.c_str(), &still, AT_SYMLINK_NOFOLLOW);
        if (looked != 0 || !same_file(still, place.st)) return EAGAIN;
        parts = split(text);
        Fd next;
        if (const int err = open_dir(place.dir.get(), parts.dir, next); err != 0) return err;
        place.dir = std::move(next);
    }
}

// A link of the kernel's (/proc/self/fd/3): the file it stands for is replaced where its text
// names that very file; otherwise (a deleted file, one out of sight) it is written through.
int follow_kernel_link(Place& place, const std::string& text) {
    struct stat real {};
    if (::fstatat(place.dir.get(), place.name.c_str(), &real, 0) != 0) {
        if (errno != ENOENT) return errno;
        place.exists = false; // written through, as a plain open would
        return 0;
    }
    if (S_ISREG(real.st_mode) && text.front() == '/') {
        Place named;
        if (resolve(text, named) == 0 && named.exists && S_ISREG(named.st.st_mode) && same_file(named.st, real)) {
            place = std::move(named);
            return 0;
        }
    }
    place.st = real;
    place.through_kernel_link = true;
    return 0;
}

} // namespace

int resolve(const std::string& path, Place& place) {
    Split parts = split(path);
    if (const int err = open_dir(AT_FDCWD, parts.dir, place.dir); err != 0) return err;
    return resolve_from(std::move(parts), place);
}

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

} // namespace posix_out
