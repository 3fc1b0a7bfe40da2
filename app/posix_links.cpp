// Link resolution: the last name of the path is followed by the program itself, one link at a
// time, so that the rename replaces the very entry that was looked at. The kernel's own rules for
// links and files in sticky directories are applied here as the kernel's open would apply them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <vector>

#include "app/output_posix.hpp"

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

// The setting fs.<name> of the running kernel; 0 where there is none to read.
int kernel_setting(const char* name) {
#ifdef __linux__
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 0;
#else
    (void)name;
    return 0;
#endif
}

bool sticky(const struct stat& dir) { return (dir.st_mode & S_ISVTX) != 0; }

// fs.protected_symlinks: a link in a sticky world-writable directory is followed only by its
// owner, or where the directory's owner owns it.
int may_follow(int dir, const struct stat& link) {
    struct stat d {};
    if (::fstat(dir, &d) != 0) return errno;
    if (!sticky(d) || (d.st_mode & S_IWOTH) == 0 || link.st_uid == ::geteuid() || link.st_uid == d.st_uid) return 0;
    return kernel_setting("protected_symlinks") != 0 ? EACCES : 0;
}

// fs.protected_regular and fs.protected_fifos: in a sticky directory, another user's file or FIFO
// that the directory's owner does not own is opened with O_CREAT only where the directory is not
// world-writable (1), nor group-writable (2).
int may_open_existing(int dir, const struct stat& file) {
    const bool regular = S_ISREG(file.st_mode), fifo = S_ISFIFO(file.st_mode);
    if (!regular && !fifo) return 0;
    struct stat d {};
    if (::fstat(dir, &d) != 0) return errno;
    if (!sticky(d) || file.st_uid == d.st_uid || file.st_uid == ::geteuid()) return 0;
    if ((d.st_mode & (S_IWOTH | S_IWGRP)) == 0) return 0;
    const int level = kernel_setting(regular ? "protected_regular" : "protected_fifos");
    if (level >= 1 && (d.st_mode & S_IWOTH) != 0) return EACCES;
    return level >= 2 ? EACCES : 0;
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
        if (!S_ISLNK(place.st.st_mode)) return may_open_existing(place.dir.get(), place.st);
        if (hops == 40) return ELOOP;
        std::string text;
        if (const int err = read_link(place.dir.get(), place.name, text); err != 0) {
            if (err != EINVAL) return err;
            parts.name = std::move(place.name); // no longer a link: look again
            continue;
        }
        if (text.empty()) return ENOENT;
        if (links_are_the_kernels(place.dir.get())) return follow_kernel_link(place, text);
        if (const int err = may_follow(place.dir.get(), place.st); err != 0) return err;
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
