// A file descriptor that closes itself: the one resource every POSIX output unit holds.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace posix_out {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what it holds (a failure there is the caller's to see only through close_checked).
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes what it holds; 0, or the errno of a failed close (a write error the file system
    // reports only there).
    int close_checked();

private:
    int fd_ = -1;
};

inline int Fd::close_checked() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

} // namespace posix_out
