// The temporary file the list is written into before it replaces the target: one no other user
// can open meanwhile. Where the file system has O_TMPFILE, and the kernel lets the run link such
// a file in by its descriptor, it has no name at all until it is linked in just before the
// rename, so that even SIGKILL leaves nothing behind; elsewhere it is ".<name>.epochlist-XXXXXX",
// created 0600 with O_EXCL. Nothing goes through /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "app/posix/internal.hpp"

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
// Whether err is how a file system without unnamed files refuses O_TMPFILE, or a system that
// lets no one make them here (a seccomp filter's EPERM, EACCES or ENOSYS): a named file is made
// instead, which a directory the runner may not write refuses in turn.
bool no_unnamed_files(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT || err == EPERM || err == EACCES ||
           err == ENOSYS;
}

// Gives the unnamed file at fd the name name in dir, by its descriptor.
int link_in(int fd, int dir, const std::string& name) {
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// An unnamed file in dir, or -1 where the file system makes none, or where this run may not link
// one in by its descriptor (root may; on recent kernels also the user who made it). The kernel is
// asked with ".", a name that always exists, so that nothing is linked: EEXIST says it would have
// made the link, ENOENT that it may not.
int create_unnamed(int dir, mode_t mode) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (::linkat(fd, "", dir, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST) return fd;
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
}
#endif

#ifdef O_TMPFILE
// Whether the run may give a file the new name target in dir, as linking the list in at the end
// does: asked with that very link, made from an unnamed file that can never be linked (O_EXCL),
// so that the kernel and every security module answer (EACCES, EPERM) and nothing is made
// (ENOENT, "this file has no name to give").
int may_link_at(int dir, const std::string& target) {
    const Fd asker(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_EXCL | O_CLOEXEC, 0));
    if (!asker.valid()) return 0; // nothing to ask with: the link at the end answers
    if (::linkat(asker.get(), "", dir, target.c_str(), AT_EMPTY_PATH) == 0) {
        (void)::unlinkat(dir, target.c_str(), 0); // a kernel that linked it after all: gone again
        return 0;
    }
    return errno == ENOENT || errno == EEXIST ? 0 : errno;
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
        const int err = for_new_name ? may_link_at(dir, target) : 0;
        if (err != 0) temp = TempFile();
        return err;
    }
    // A file system without it says so in one of these ways; anything else is the directory's.
    if (!no_unnamed_files(errno)) return errno;
#else
    (void)for_new_name;
#endif
    std::string name = temp_name_for(target);
    const int err = with_fresh_name(name, [&](const std::string& n) {
        // O_EXCL: nothing planted at the name is followed.
        temp.fd.reset(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return temp.fd.valid() ? 0 : errno;
    });
    if (err != 0) return err;
    temp.name = std::move(name);
    // Its name must go again at the end, by the rename (asked for an existing target before the
    // file was made): asked now, before the list, with a rename of that name onto itself.
    return for_new_name ? may_replace(dir, temp.name) : 0;
}

int give_plain_mode(int dir, const std::string& target, int fd) {
    // The kernel works it out (the umask, or the directory's default ACL in its place) for a file
    // made as open(name, O_CREAT, 0666) makes one: unnamed, or where the file system has no
    // unnamed files, under a fresh name that goes again at once (empty meanwhile).
    Fd made;
#ifdef O_TMPFILE
    made.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!made.valid() && !no_unnamed_files(errno)) return errno;
#endif
    if (!made.valid()) {
        std::string name = temp_name_for(target);
        const int err = with_fresh_name(name, [&](const std::string& n) {
            made.reset(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            return made.valid() ? 0 : errno;
        });
        if (err != 0) return err;
        if (::unlinkat(dir, name.c_str(), 0) != 0) return errno;
    }
    return give_access_of(made.get(), fd);
}

int may_replace(int dir, const std::string& target) {
    return ::renameat(dir, target.c_str(), dir, target.c_str()) == 0 ? 0 : errno;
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
