// What the new file keeps of the old one: owner, group, permission bits (set-ID and sticky bits
// too), extended attributes (the ACL and security.capability among them), the file flags a user
// may set and the project ID. Set on the new file in two steps: what lets nobody in before the
// content is written, the rest after it, since writing clears set-ID bits and capabilities.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/posix/internal.hpp"

namespace posix_out {

bool is_not_allowed(int err) {
    // E2BIG: more extended attributes than one listing can hold (64 KiB of names), which no
    // copy can take over.
    return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY || err == EROFS ||
           err == E2BIG;
}

namespace {

#ifdef __linux__

constexpr const char* ACL = "system.posix_acl_access";

// Flags a file's owner may set and that say something about the file (not how it is stored).
constexpr unsigned USER_FLAGS = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;
// Of those, the ones set before the content: all but synchronous writes, which would slow the
// writing down (and those that decide how data is written take effect only on an empty file).
// Setting them early shows whether they may be set, while the old file can still be written in
// place instead.
constexpr unsigned EARLY_FLAGS = USER_FLAGS & ~unsigned{FS_SYNC_FL};

// The names of fd's extended attributes, each ending in a NUL; none where the file system keeps
// none. E2BIG where they are more than one listing holds.
int list_attributes(int fd, std::vector<char>& names) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        names.clear();
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

// The value of attribute name of fd; ENODATA when it has none.
int get_attribute(int fd, const char* name, std::vector<char>& value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

template <class F>
void for_each_name(const std::vector<char>& names, F f) {
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) f(names.data() + at);
}

bool contains_name(const std::vector<char>& names, const char* name) {
    bool found = false;
    for_each_name(names, [&](const char* n) { found = found || std::strcmp(n, name) == 0; });
    return found;
}

// Sets attribute name of to as from has it; one the new file has already (a security label)
// is left alone, since setting it may be refused.
int copy_attribute(int from, const char* name, int to) {
    std::vector<char> value, current;
    if (const int err = get_attribute(from, name, value); err != 0) return err == ENODATA ? 0 : err;
    if (get_attribute(to, name, current) == 0 && current == value) return 0;
    return ::fsetxattr(to, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Gives to the extended attributes of from and no others (the directory's default ACL gave it
// one of its own), all but the ACL, which waits for finish_identity.
int copy_attributes(int from, int to) {
    std::vector<char> wanted, present;
    if (const int err = list_attributes(from, wanted); err != 0) return err;
    if (const int err = list_attributes(to, present); err != 0) return err;
    int err = 0;
    for_each_name(present, [&](const char* name) {
        if (err == 0 && !contains_name(wanted, name) && ::fremovexattr(to, name) != 0 && errno != ENODATA) err = errno;
    });
    for_each_name(wanted, [&](const char* name) {
        if (err == 0 && std::strcmp(name, ACL) != 0) err = copy_attribute(from, name, to);
    });
    return err;
}

// The file flags of fd (FS_IOC_GETFLAGS); none where the file system keeps none.
unsigned flags_of(int fd) {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0u;
}

// Gives to the flags of from among mask.
int copy_flags(int from, int to, unsigned mask) {
    const unsigned wanted = flags_of(from) & mask, now = flags_of(to);
    if ((now & mask) == wanted) return 0;
    int flags = static_cast<int>((now & ~mask) | wanted);
    return ::ioctl(to, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// The project ID, which project quotas count the file by (XFS, ext4).
int copy_project(int from, int to) {
    struct fsxattr old_attr {}, new_attr {};
    if (::ioctl(from, FS_IOC_FSGETXATTR, &old_attr) != 0 || old_attr.fsx_projid == 0) return 0;
    if (::ioctl(to, FS_IOC_FSGETXATTR, &new_attr) != 0) return errno;
    if (new_attr.fsx_projid == old_attr.fsx_projid) return 0;
    new_attr.fsx_projid = old_attr.fsx_projid;
    return ::ioctl(to, FS_IOC_FSSETXATTR, &new_attr) == 0 ? 0 : errno;
}

#else

int copy_attributes(int, int) { return 0; }
int copy_flags(int, int, unsigned) { return 0; }
int copy_project(int, int) { return 0; }
constexpr unsigned USER_FLAGS = 0, EARLY_FLAGS = 0;

#endif

} // namespace

int prepare_identity(int from, const struct stat& st, int to) {
    struct stat now {};
    if (::fstat(to, &now) != 0) return errno;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
        const uid_t uid = now.st_uid != st.st_uid ? st.st_uid : static_cast<uid_t>(-1);
        const gid_t gid = now.st_gid != st.st_gid ? st.st_gid : static_cast<gid_t>(-1);
        // EINVAL: an owner that this user namespace does not map, which no one here can give;
        // ENOSYS and the like: a seccomp filter's refusal. Either way the old file is written in
        // place.
        if (::fchown(to, uid, gid) != 0) return is_unavailable(errno) ? EPERM : errno;
    }
    if (const int err = copy_attributes(from, to); err != 0) return err;
    if (const int err = copy_project(from, to); err != 0) return err;
    if (const int err = copy_flags(from, to, EARLY_FLAGS); err != 0) return err;
    // Set-ID and sticky bits with the owner's write bit alone, which differs from the mode the
    // file was made with: the system drops a bit it would not grant (a set-group-ID bit for a
    // group not ours), and a file system may report a change of owner or mode it never made;
    // both are seen here, on the empty file, before any content.
    const mode_t early = (st.st_mode & 07000) | 0200;
    if (::fchmod(to, early) != 0) return errno;
    if (::fstat(to, &now) != 0) return errno;
    if ((now.st_mode & 07777) != early || now.st_uid != st.st_uid || now.st_gid != st.st_gid) return EPERM;
    return 0;
}

int finish_identity(int from, const struct stat& st, int to) {
#ifdef __linux__
    // Writing removed the capability; the ACL lets others in, so it comes only now. The ACL
    // before the bits: chmod then sets the ACL's mask from the bits, as on the old file.
    for (const char* name : {CAPABILITY, ACL}) {
        if (const int err = copy_attribute(from, name, to); err != 0 && err != ENOTSUP) return err;
    }
#endif
    if (::fchmod(to, st.st_mode & 07777) != 0) return errno;
    if (const int err = copy_flags(from, to, USER_FLAGS); err != 0) return err;
    // The system may drop what it would not grant.
    struct stat now {};
    if (::fstat(to, &now) != 0) return errno;
    return now.st_uid == st.st_uid && now.st_gid == st.st_gid && (now.st_mode & 07777) == (st.st_mode & 07777)
               ? 0
               : EPERM;
}

int give_access_of(int from, int to) {
#ifdef __linux__
    std::vector<char> acl;
    if (const int err = get_attribute(from, ACL, acl); err == 0) {
        if (::fsetxattr(to, ACL, acl.data(), acl.size(), 0) != 0) return errno;
    } else if (err != ENODATA && err != ENOTSUP) {
        return err;
    }
#endif
    struct stat st {};
    if (::fstat(from, &st) != 0) return errno;
    return ::fchmod(to, st.st_mode & 07777) == 0 ? 0 : errno;
}

} // namespace posix_out
