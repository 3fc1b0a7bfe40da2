// Writing a file in place without losing it. Before the file is touched, its old content is
// kept where putting it back needs no space the run may not get, and the list's own space is
// reserved, exactly, once:
// - where the file system shares extents (FICLONE: Btrfs, XFS with reflink), as a clone of the
//   file in an unnamed file beside it, which costs no data space and goes back the same way;
// - elsewhere in memory when small, else in an unnamed file on another file system, and put back
//   with pwrite over blocks that stay the file's own: the list is written over the old content,
//   never after truncating it, and its holes are punched again.
// A file system that copies every write (Btrfs, ZFS, bcachefs, NILFS) needs new space to put
// the old content back by writing it: without a clone there, the run is refused.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <vector>

#include "app/posix/internal.hpp"

namespace posix_out {
namespace {

// Old content up to this size is kept in memory.
constexpr off_t IN_MEMORY = off_t{16} << 20;

// Writes size bytes from data at offset; async-signal-safe.
bool put(int fd, const char* data, off_t size, off_t offset) noexcept {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, static_cast<std::size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Copies the bytes of from in [begin, end) to the same place in to, through buf;
// async-signal-safe.
bool copy(int from, int to, off_t begin, off_t end, char* buf, std::size_t buf_size) noexcept {
    for (off_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(end - at < static_cast<off_t>(buf_size) ? end - at : static_cast<off_t>(buf_size));
        const ssize_t n = ::pread(from, buf, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO; // the copy is shorter than it was made
        if (n <= 0 || !put(to, buf, n, at)) return false;
        at += n;
    }
    return true;
}

// Whether size bytes past offset 0 fit under the file size limit.
bool within_size_limit(off_t size) {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// The bytes the runner may still use on the file system of fd (root: the blocks kept for root
// too); the largest off_t where the file system tells none (a tmpfs without a size).
off_t free_space(int fd) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return std::numeric_limits<off_t>::max();
    const std::uint64_t bytes = std::uint64_t{::geteuid() == 0 ? fs.f_bfree : fs.f_bavail} * fs.f_frsize;
    return bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? std::numeric_limits<off_t>::max()
                                                                                  : static_cast<off_t>(bytes);
}

// Where the old content has data: [begin, end) ranges below size, the rest holes. Moves the
// file's offset, which the caller sets back.
std::vector<OldContent::Range> data_ranges(int fd, off_t size) {
    std::vector<OldContent::Range> ranges;
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole is left
            return {{0, size}};        // no holes known here: all of it is data
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (data >= size) break;
        ranges.push_back({data, hole});
        at = hole;
    }
    return ranges;
}

// Whether the file at fd gets every change in new blocks (Btrfs, ZFS, bcachefs, NILFS), so
// that putting old content back by writing it needs space. A Btrfs file that is not copied on
// write (chattr +C) is written where it is.
bool copies_every_write(int fd) {
#ifdef __linux__
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9123683EUL: { // Btrfs
        int flags = 0;
        return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (static_cast<unsigned>(flags) & FS_NOCOW_FL) == 0;
    }
    case 0x2FC12FC1UL: // ZFS
    case 0xCA451A4EUL: // bcachefs
    case 0x3434UL:     // NILFS
        return true;
    default: return false;
    }
#else
    (void)fd;
    return false;
#endif
}

// A clone of the file at fd sharing its extents, in an unnamed file in dir; the errno of why
// there is none.
int clone_beside(int fd, int dir, Fd& out) {
#if defined(__linux__) && defined(O_TMPFILE) && defined(FICLONE)
    Fd clone(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!clone.valid()) return errno;
    if (::ioctl(clone.get(), FICLONE, fd) != 0) return errno;
    out = std::move(clone);
    return 0;
#else
    (void)fd, (void)dir, (void)out;
    return EOPNOTSUPP;
#endif
}

// An unnamed file for the copy, on another file system than the file's where one takes it.
int copy_elsewhere(int fd, off_t size, const std::vector<OldContent::Range>& ranges, Fd& out) {
#ifdef O_TMPFILE
    struct stat own {};
    if (::fstat(fd, &own) != 0) return errno;
    const char* env = std::getenv("TMPDIR");
    const char* places[] = {env != nullptr && *env == '/' ? env : "/tmp", "/var/tmp", "/dev/shm"};
    int err = ENOENT; // no place at all
    const std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (const bool other_only : {true, false}) {
        for (const char* place : places) {
            struct stat st {};
            if (::stat(place, &st) != 0 || (other_only == (st.st_dev == own.st_dev))) continue;
            Fd kept(::open(place, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (!kept.valid()) {
                err = errno;
                continue;
            }
            bool copied = true;
            for (const auto& r : ranges) copied = copied && copy(fd, kept.get(), r.begin, r.end, buf.get(), 1 << 20);
            // The copy as long as the old content, a hole at its end too.
            copied = copied && ::ftruncate(kept.get(), size) == 0;
            if (copied) {
                out = std::move(kept);
                return 0;
            }
            err = errno;
        }
    }
    return err;
#else
    (void)fd, (void)size, (void)ranges, (void)out;
    return ENOTSUP;
#endif
}

// Reserves the space of the list's size bytes over the old file st before anything is written:
// the holes below it filled and, where extents are shared with another file (a clone),
// unshared, so that no write of the list needs space it may not get. 0 also where the file
// system reserves nothing. shared: the old file's blocks are shared with a clone, so that every
// block written needs a new one; rewrite: the bytes that writing the old content back needs
// beside the list's.
int reserve_space(int fd, const struct stat& st, bool shared, off_t size, off_t rewrite) {
#ifdef __linux__
    if (size <= 0) return 0;
    // More than the file system has free, beyond what the old file holds already (and the room
    // that writing the old content back takes where every write takes new blocks): refused at
    // once, so that no reservation needs undoing.
    const off_t held = shared || rewrite > 0 ? 0 : static_cast<off_t>(st.st_blocks) * 512;
    if (size - held > free_space(fd) - rewrite) return ENOSPC;
    if (::fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (!is_unavailable(errno)) return errno;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    // Where reserving is not available (a file system without it, a seccomp filter), the check
    // of the free space above stands in for it.
    if (!is_unavailable(errno)) return errno;
#else
    (void)fd, (void)st, (void)shared, (void)size, (void)rewrite;
#endif
    return 0;
}

// Makes [begin, end) of fd a hole again; async-signal-safe.
bool punch(int fd, off_t begin, off_t end) noexcept {
#ifdef __linux__
    return begin >= end || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, begin, end - begin) == 0;
#else
    (void)fd, (void)begin, (void)end;
    return false;
#endif
}

// The byte the runs writing a file in place lock, the one the Windows runs lock: far past any
// content a file system holds.
constexpr off_t IN_PLACE_BYTE = std::numeric_limits<off_t>::max() - 2;

#ifdef F_OFD_SETLK
constexpr int SET_LOCK = F_OFD_SETLK, GET_LOCK = F_OFD_GETLK;
#else // a lock of the process's, which no other descriptor of this run closes meanwhile
constexpr int SET_LOCK = F_SETLK, GET_LOCK = F_GETLK;
#endif

struct flock in_place_lock() {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = IN_PLACE_BYTE;
    l.l_len = 1;
    return l;
}

} // namespace

int lock_in_place(int fd) {
    struct timespec start {}, now {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 1000000; // 1 ms, doubled up to 50 ms
    for (;;) {
        struct flock l = in_place_lock();
        if (::fcntl(fd, SET_LOCK, &l) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) return 0; // no locks there
        if (err != EAGAIN && err != EACCES) return err;
        // Held: by another run (a lock of exactly that byte) it is waited for; by another
        // program's lock over the whole file, not.
        l = in_place_lock();
        if (::fcntl(fd, GET_LOCK, &l) == 0 && l.l_type != F_UNLCK && (l.l_start != IN_PLACE_BYTE || l.l_len != 1))
            return 0;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The whole wait, counted in nanoseconds: whole seconds alone would end it up to one
        // second early.
        const long long waited_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (waited_ns >= LOCK_WAIT_SECONDS * 1000000000LL) return IN_USE;
        const struct timespec pause {0, pause_ns};
        (void)::nanosleep(&pause, nullptr);
        pause_ns = pause_ns < 25000000 ? pause_ns * 2 : 50000000;
    }
}

int may_truncate(int fd, const struct stat& st) {
    char capability[64];
    const ssize_t capability_size = ::fgetxattr(fd, CAPABILITY, capability, sizeof capability);
    if (::ftruncate(fd, st.st_size) != 0) return errno;
    // What the truncation changed goes back, where the runner may set it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::futimens(fd, times);
    struct stat now {};
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (st.st_mode & 07777))
        (void)::fchmod(fd, st.st_mode & 07777);
    if (capability_size > 0 && ::fgetxattr(fd, CAPABILITY, nullptr, 0) < 0)
        (void)::fsetxattr(fd, CAPABILITY, capability, static_cast<std::size_t>(capability_size), 0);
    return 0;
}

int fits(int dir, off_t size) {
    if (!within_size_limit(size)) return EFBIG;
    return size > free_space(dir) ? ENOSPC : 0;
}

int OldContent::lock(int fd) {
    file_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file_.valid()) return errno;
    // Another run writing it in place finishes first.
    if (const int err = lock_in_place(file_.get()); err != 0) return err;
    return ::fstat(file_.get(), &old_) == 0 ? 0 : errno;
}

int OldContent::check_limits(off_t list_size) {
    // Neither the list nor putting the old content back may meet the size limit midway.
    return within_size_limit(old_.st_size) && within_size_limit(list_size) ? 0 : EFBIG;
}

int OldContent::keep(int dir) {
    // Writing clears it; only one that fits is kept.
    const ssize_t n = ::fgetxattr(file_.get(), CAPABILITY, capability_, sizeof capability_);
    capability_size_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return copy_content(file_.get(), dir);
}

int OldContent::reserve(off_t list_size) {
    const int fd = file_.get();
    const off_t rewrite = !clone_.valid() && copies_every_write(fd) ? old_.st_size : 0;
    const int err = reserve_space(fd, old_, clone_.valid(), list_size, rewrite);
    if (err != 0) {
        // What the reservation took goes back: shared extents shared again, holes punched.
        if (clone_.valid()) {
            (void)put_back_content();
            const struct timespec times[2] = {{0, UTIME_OMIT}, old_.st_mtim};
            (void)::futimens(fd, times);
        } else {
            punch_holes();
        }
    }
    return err;
}

int OldContent::copy_content(int fd, int dir) {
    const off_t size = old_.st_size;
    if (size == 0) return 0;
    // Opened for writing only (the run may not read it): no copy can be made.
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) return EACCES;
    const std::vector<Range> ranges = data_ranges(fd, size);
    // The file's offset, which the lines are written from, back at its start.
    if (::lseek(fd, 0, SEEK_SET) != 0) return errno;
    data_.reset(static_cast<Range*>(std::malloc(sizeof(Range) * (ranges.empty() ? 1 : ranges.size()))));
    if (!data_) throw std::bad_alloc();
    for (std::size_t i = 0; i < ranges.size(); ++i) data_[i] = ranges[i];
    data_count_ = ranges.size();
    const int clone_err = clone_beside(fd, dir, clone_);
    if (clone_err == 0) return 0;
    // No clone here (none can be made, or none may: a seccomp filter, a directory the runner
    // may not write): a copy, and on a file system that copies every write, room for writing
    // the old content back too (keep).
    (void)clone_err;
    if (size <= IN_MEMORY) {
        // malloc, not a nothrow new: that throws and catches inside, which needs memory too.
        // calloc: the holes read as zeros.
        memory_.reset(static_cast<char*>(std::calloc(static_cast<std::size_t>(size), 1)));
        if (memory_) {
            for (const Range& r : ranges) {
                for (off_t at = r.begin; at < r.end;) {
                    const ssize_t got = ::pread(fd, memory_.get() + at, static_cast<std::size_t>(r.end - at), at);
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) return got == 0 ? EIO : errno;
                    at += got;
                }
            }
            return 0;
        }
    }
    return copy_elsewhere(fd, size, ranges, copy_);
}

void OldContent::punch_holes() const noexcept {
    off_t at = 0;
    for (std::size_t i = 0; i < data_count_; ++i) {
        (void)punch(file_.get(), at, data_[i].begin);
        at = data_[i].end;
    }
    (void)punch(file_.get(), at, old_.st_size);
}

int OldContent::put_back_content() const noexcept {
    const int fd = file_.get();
    const off_t size = old_.st_size;
#if defined(__linux__) && defined(FICLONE)
    // The whole file shares the clone's extents again, holes included: no data space needed.
    if (clone_.valid() && ::ftruncate(fd, size) == 0 && ::ioctl(fd, FICLONE, clone_.get()) == 0) return 0;
#endif
    // Written back: the data from where it was kept, the holes punched again, or else written
    // as the zeros they read as.
    int err = 0;
    char buf[16384];
    const int from = copy_.valid() ? copy_.get() : clone_.get();
    off_t at = 0;
    for (std::size_t i = 0; i <= data_count_; ++i) {
        const Range r = i < data_count_ ? data_[i] : Range{size, size};
        if (!punch(fd, at, r.begin) &&
            !(memory_ ? put(fd, memory_.get() + at, r.begin - at, at) : copy(from, fd, at, r.begin, buf, sizeof buf)) &&
            err == 0)
            err = errno != 0 ? errno : EIO;
        const bool ok = memory_ ? put(fd, memory_.get() + r.begin, r.end - r.begin, r.begin)
                                : copy(from, fd, r.begin, r.end, buf, sizeof buf);
        if (!ok && err == 0) err = errno != 0 ? errno : EIO;
        at = r.end;
    }
    // Cut back to the old size where the list made it longer (a file the same size is left as it
    // is: a truncation asks for a right that putting the content back needs nowhere else).
    struct stat now {};
    if ((::fstat(fd, &now) != 0 || now.st_size != size) && ::ftruncate(fd, size) != 0 && err == 0) err = errno;
    return err;
}

void OldContent::keep_privileges() const noexcept {
    const int fd = file_.get();
    if (fd < 0) return;
    // Where the runner may not (not the owner, no CAP_SETFCAP or CAP_FSETID), the bits and the
    // capability stay cleared: there is no one to tell but the manual.
    if (capability_size_ > 0) (void)::fsetxattr(fd, CAPABILITY, capability_, capability_size_, 0);
    struct stat now {};
    if ((old_.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (old_.st_mode & 07777))
        (void)::fchmod(fd, old_.st_mode & 07777);
}

int OldContent::restore() const noexcept {
    const int fd = file_.get();
    if (fd < 0) return 0;
    const int err = put_back_content();
    keep_privileges();
    // The old modification time, where the runner may set it (the owner, CAP_FOWNER).
    const struct timespec times[2] = {{0, UTIME_OMIT}, old_.st_mtim};
    (void)::futimens(fd, times);
    return err;
}

} // namespace posix_out
