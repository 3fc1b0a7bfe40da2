// The temporary file the list is written into before it replaces the target: one no other user
// can open meanwhile. Where the file system has O_TMPFILE it has no name at all until it is
// linked in just before the rename, so that even SIGKILL leaves nothing behind; elsewhere it is
// ".<name>.epochlist-XXXXXX", created 0600 with O_EXCL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/output_posix.hpp"

namespace posix_out {
namespace {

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

// Tries make(name) with the X's of name replaced by fresh letters, while it fails with EEXIST.
template <class Make>
int with_fresh_name(std::string& name, Make make) {
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                static_cast<std::uint64_t>(now.tv_sec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = seed >> 16;
        for (std::size_t i = name.size() - 6; i < name.size(); ++i, bits /= 62) name[i] = DIGITS[bits % 62];
        const int err = make(name);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

#ifdef O_TMPFILE
// Linux: "/proc/self/fd/N", the name an unnamed file is linked in by.
std::string fd_link(int fd) {
    char text[32];
    std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
    return text;
}

int link_in(int fd, int dir, const std::string& name) {
    if (::linkat(AT_FDCWD, fd_link(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc, only a process that may read any file links one in by its descriptor.
    if (errno != ENOENT) return errno;
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// An unnamed file in dir, or -1 where the file system makes none (or it could never be linked
// in: no /proc, and a run that may not link by descriptor).
int create_unnamed(int dir, mode_t mode) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat by_fd {}, by_name {};
    if (::geteuid() == 0 ||
        (::fstat(fd, &by_fd) == 0 && ::stat(fd_link(fd).c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino))
        return fd;
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
}
#endif

} // namespace

int create_temp(int dir, const std::string& target, bool for_new_name, TempFile& temp) {
#ifdef O_TMPFILE
    // No other user can open a file without a name: a new name's file is created as a plain
    // open would create it (umask, default ACL).
    const int fd = create_unnamed(dir, for_new_name ? 0666 : 0600);
    if (fd >= 0) {
        temp.fd.reset(fd);
        temp.unnamed = true;
        return 0;
    }
    // A file system without it says so in one of these ways; anything else is the directory's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
#else
    (void)for_new_name;
#endif
    std::string name = temp_name_for(target);
    const int err = with_fresh_name(name, [&](const std::string& n) {
        // O_EXCL: nothing planted at the name is followed.
        temp.fd.reset(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return temp.fd.valid() ? 0 : errno;
    });
    if (err == 0) temp.name = std::move(name);
    return err;
}

int give_plain_mode(int dir, int fd) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
#ifdef __linux__
    // A directory's default ACL takes the umask's place, as open(name, O_CREAT, 0666) applies it.
    // Its entries, after a 4-byte version: tag and permissions (16 bits each) and an ID (32
    // bits), little-endian.
    std::vector<unsigned char> acl(4 + 64 * 8);
    const ssize_t n = ::getxattr(fd_link(dir).c_str(), "system.posix_acl_default", acl.data(), acl.size());
    if (n > 4 && (n - 4) % 8 == 0) {
        acl.resize(static_cast<std::size_t>(n));
        const auto tag = [&](std::size_t at) { return acl[at] | acl[at + 1] << 8; };
        const auto perm = [&](std::size_t at) { return static_cast<mode_t>(acl[at + 2] & 07); };
        const auto set_perm = [&](std::size_t at, mode_t p) { acl[at + 2] = static_cast<unsigned char>(p); };
        mode = 0666;
        bool extended = false;
        std::size_t group = 0;
        for (std::size_t at = 4; at < acl.size(); at += 8) {
            switch (tag(at)) {
            case 0x01: // the owner
                set_perm(at, perm(at) & (mode >> 6));
                mode &= (perm(at) << 6) | ~0700u;
                break;
            case 0x04: // the owning group, unless there is a mask
                if (group == 0 || tag(group) != 0x10) group = at;
                break;
            case 0x10: // the mask
                group = at;
                extended = true;
                break;
            case 0x20: // others
                set_perm(at, perm(at) & mode & 07);
                mode &= perm(at) | ~07u;
                break;
            default: extended = true; // named users and groups
            }
        }
        if (group != 0) {
            set_perm(group, perm(group) & (mode >> 3) & 07);
            mode &= (perm(group) << 3) | ~070u;
        }
        if (extended && ::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) return errno;
    } else if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
        return errno;
    }
#else
    (void)dir;
#endif
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int put_in_place(int dir, TempFile& temp, const std::string& target, bool replacing) {
#ifdef O_TMPFILE
    if (temp.unnamed) {
        // A new name gets the file at once, where nothing took the name meanwhile.
        if (const int err = replacing ? EEXIST : link_in(temp.fd.get(), dir, target); err != EEXIST) return err;
        std::string name = temp_name_for(target);
        const int err = with_fresh_name(name, [&](const std::string& n) { return link_in(temp.fd.get(), dir, n); });
        if (err != 0) return err;
        temp.name = std::move(name);
        temp.unnamed = false;
    }
#else
    (void)replacing;
#endif
    return ::renameat(dir, temp.name.c_str(), dir, target.c_str()) == 0 ? 0 : errno;
}

} // namespace posix_out
