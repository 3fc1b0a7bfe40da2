// Writing a file in place without losing it: the old content is kept (in memory when small, else
// in an unnamed file elsewhere) and put back through the descriptor held on any failure or
// catchable signal. The new list is written over the old content, never after truncating it,
// so the blocks that hold the old content stay the file's and putting it back needs no space.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/output_posix.hpp"

namespace posix_out {
namespace {

// Old content up to this size is kept in memory.
constexpr off_t IN_MEMORY = off_t{16} << 20;
// Space is reserved ahead of the writes in steps of this size.
constexpr off_t RESERVE_STEP = off_t{8} << 20;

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

// Copies size bytes of from into to, both from offset 0, through buf; async-signal-safe.
bool copy(int from, int to, off_t size, char* buf, std::size_t buf_size) noexcept {
    for (off_t at = 0; at < size;) {
        const ssize_t n = ::pread(from, buf, buf_size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !put(to, buf, n, at)) return false;
        at += n;
    }
    return true;
}

// An unnamed file for the copy, on another file system than the file's where one takes it.
int copy_elsewhere(int fd, off_t size, Fd& out) {
#ifdef O_TMPFILE
    struct stat own {};
    if (::fstat(fd, &own) != 0) return errno;
    const char* env = std::getenv("TMPDIR");
    const char* places[] = {env != nullptr && *env == '/' ? env : "/tmp", "/var/tmp", "/dev/shm"};
    int err = ENOSPC;
    for (const bool other_only : {true, false}) {
        for (const char* place : places) {
            struct stat st {};
            if (::stat(place, &st) != 0 || (other_only == (st.st_dev == own.st_dev))) continue;
            Fd kept(::open(place, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (!kept.valid()) continue;
            const std::unique_ptr<char[]> buf(new char[1 << 20]);
            if (copy(fd, kept.get(), size, buf.get(), 1 << 20)) {
                out = std::move(kept);
                return 0;
            }
            err = errno;
        }
    }
    return err;
#else
    (void)fd, (void)size, (void)out;
    return ENOTSUP;
#endif
}

} // namespace

int OldContent::keep(int fd) {
    file_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file_.valid()) return errno;
    // Another run writing it in place finishes first.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) break; // no locks there
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    size_ = st.st_size;
    reserved_ = size_;
    // Putting the old content back must not meet the size limit.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size_) > limit.rlim_cur)
        return EFBIG;
    if (size_ == 0) return 0;
    // Opened for writing only (the run may not read it): no copy can be made.
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) return EACCES;
    if (size_ <= IN_MEMORY) {
        // malloc, not a nothrow new: that throws and catches inside, which needs memory too.
        memory_.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(size_))));
        if (memory_) {
            for (off_t at = 0; at < size_;) {
                const ssize_t n = ::pread(fd, memory_.get() + at, static_cast<std::size_t>(size_ - at), at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n == 0 ? EIO : errno;
                at += n;
            }
            return 0;
        }
    }
    return copy_elsewhere(fd, size_, copy_);
}

int OldContent::reserve(off_t end) {
    if (end <= reserved_) return 0;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(end) > limit.rlim_cur)
        return EFBIG;
    if (!can_reserve_) return 0;
    const off_t to = end + RESERVE_STEP;
#ifdef __linux__
    if (::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, reserved_, to - reserved_) == 0) {
        reserved_ = to;
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
#endif
    can_reserve_ = false;
    return 0;
}

void OldContent::restore() const noexcept {
    const int fd = file_.get();
    if (fd < 0) return;
    if (memory_) {
        (void)put(fd, memory_.get(), size_, 0);
    } else if (copy_.valid()) {
        char buf[16384];
        (void)copy(copy_.get(), fd, size_, buf, sizeof buf);
    }
    // A failure here has no one left to tell.
    [[maybe_unused]] const int cut = ::ftruncate(fd, size_);
}

} // namespace posix_out
