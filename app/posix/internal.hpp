// The units of the POSIX epoch file, which output.cpp puts together into OutputFile. Those
// that return an int return 0 or the errno of what failed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/posix/fd.hpp"

namespace posix_out {

// The extended attribute of a file capability, which writing to the file removes.
inline constexpr const char* CAPABILITY = "security.capability";

inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether err means "this run may not do that here" (a permission, a file system that keeps no
// such thing), as against a fault (a full disk, an I/O error) that must fail the run.
bool is_not_allowed(int err);
// Whether err from making an unnamed file, changing an owner, reserving space or cloning means
// that this way is not available here (a file system without it, a seccomp filter's answer), so
// that the run takes the next way.
inline bool is_unavailable(int err) {
    return err == EPERM || err == EACCES || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL ||
           err == ENOTTY;
}

// ---- Link resolution (links.cpp) ---------------------------------------------------

// Where a path leads: the directory that holds the last name, the name there, and what it is.
struct Place {
    Fd dir;
    std::string name;
    bool exists = false;
    bool through_kernel_link = false; // a kernel's link to a file out of sight: written through
    struct stat st {};
};

// Follows path to the entry that gets the list, reading each symbolic link of the last name
// once, in full, and only where the kernel follows it too: its refusal (EACCES, a link another
// user planted in a sticky directory) is returned. EAGAIN where a link changed meanwhile.
int resolve(const std::string& path, Place& place);

// Whether the file at fd is a mount point of its own, which no rename can replace.
bool is_mount_point(int fd);
// Whether directory dir takes new names but never lets one go (chattr +a).
bool is_append_only(int dir);

// ---- Identity: what the new file keeps of the old (identity.cpp) --------------------

// Gives the new, still empty file at to what it may get before its content without letting
// anyone else read it: owner and group, extended attributes but the ACL, the project ID, the
// file flags but synchronous writes; and tries the set-ID bits. A refusal here
// (is_not_allowed) means the old file is written in place.
int prepare_identity(int from, const struct stat& st, int to);
// After the content, which clears set-ID bits and security.capability: the capability, the ACL,
// the permission bits and the file flags; then checks that the new file has them all.
int finish_identity(int from, const struct stat& st, int to);
// Gives to the ACL (where from has one) and the permission bits of from.
int give_access_of(int from, int to);

// ---- The temporary file (temp.cpp) ---------------------------------------------------

// A file in the target's directory that no other user can open while the list is written:
// unnamed (O_TMPFILE) where the file system has it and the run may link it in by its
// descriptor, else a new name created 0600.
struct TempFile {
    Fd fd;
    std::string name; // its name in the directory, while it has one
    bool unnamed = false;
};

// for_new_name: the file becomes a new one, which gets what open(name, O_CREAT, 0666) gives it
// (unnamed, at once; named, from give_plain_mode before it is put in place); for an unnamed one
// the kernel is asked first whether the name may be made there (without making it); for a named
// one, whether its name may go again. A refusal after the named file was made leaves it in temp,
// for the caller to remove.
int create_temp(int dir, const std::string& target, bool for_new_name, TempFile& temp);
// Whether the run may put a file in place of target in dir by renaming, which needs the rights to
// make and to remove names there: asked with a rename of target onto itself, which the kernel
// and security modules judge as any rename and which changes nothing.
int may_replace(int dir, const std::string& target);
// Gives a named temporary file for a new name target in dir the mode (or the ACL) a plain open
// would give it there.
int give_plain_mode(int dir, const std::string& target, int fd);
// Puts the file at target in dir: an unnamed one is linked in (straight at target where it is
// new, else under a name of its own first), and renamed over target. Call with every signal
// blocked: the file may have a name of its own for a moment.
int put_in_place(int dir, TempFile& temp, const std::string& target, bool replacing);

// ---- Writing in place without loss (in_place.cpp) ---------------------------------------

// Whether the kernel lets the run truncate the regular file st at fd, as open(O_TRUNC) would:
// asked with a truncation to its present size. That moves the modification time and may clear
// set-ID bits and the capability, which are put back where the runner may set them.
int may_truncate(int fd, const struct stat& st);
// Whether a list of size bytes fits under the file size limit (EFBIG) and, as a new file in the
// directory dir, into the free space there (ENOSPC); 0 where it does, or where the file system
// tells no free space.
int fits(int dir, off_t size);

// How long a run waits for another run writing the same file in place before it is refused as
// in use.
constexpr int LOCK_WAIT_SECONDS = 5;
// errno of a file still locked after LOCK_WAIT_SECONDS.
constexpr int IN_USE = EWOULDBLOCK;

// Takes the lock of a run writing the file at fd in place: an open-file-description lock on one
// byte far past any content, which only these runs take, so that no other program's lock (flock,
// or a reader's lock on the content) ever meets it. Another run's is waited for, polling, at most
// LOCK_WAIT_SECONDS (IN_USE): no signal, no timer. A lock of another program's that covers the
// byte too (a lock of the whole file) is not waited for, nor is there a lock on a file system that
// keeps none. 0, IN_USE, or the errno of a failure.
int lock_in_place(int fd);

// The old content of a file written in place, kept to put back, and what writing clears (the
// set-ID bits, the file capability). restore() and keep_privileges() use only async-signal-safe
// calls, so the signal handler may run them.
class OldContent {
public:
    // The steps before the file is touched, in this order, each 0 or an errno, none changing the
    // file. lock: holds a descriptor of its own for the file at fd and locks it against other
    // runs (lock_in_place: IN_USE). check_limits: the old content and the list of list_size
    // bytes against RLIMIT_FSIZE (EFBIG). keep: the old content, where putting it back needs no
    // space it may not get (a shared-extent clone in dir where the file system offers one; else
    // in memory or in an unnamed file elsewhere). reserve: the list's space (ENOSPC), and on a
    // file system that copies every write without a clone, room to write the old content back.
    int lock(int fd);
    int check_limits(off_t list_size);
    int keep(int dir);
    int reserve(off_t list_size);
    // Puts the old content back through the descriptor held (never by name), with its holes, its
    // set-ID bits, capability and modification time where the runner may set them. Returns 0,
    // or the errno of what failed to go back.
    int restore() const noexcept;
    // After the list is written: the set-ID bits and capability that writing cleared, where the
    // runner may set them.
    void keep_privileges() const noexcept;

    struct Range {
        off_t begin, end;
    };

private:
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    int copy_content(int fd, int dir);
    void punch_holes() const noexcept;
    int put_back_content() const noexcept;

    Fd file_;                              // a descriptor of its own for the file written in place
    struct stat old_ {};                   // the old file's mode, size and times
    std::unique_ptr<char[], Free> memory_; // the old content, when small
    Fd copy_;                              // ... else a copy in an unnamed file
    Fd clone_;                             // ... or a clone sharing its extents
    std::unique_ptr<Range[], Free> data_;  // the old content's data, between its holes
    std::size_t data_count_ = 0;
    char capability_[64] = {};             // security.capability, when it had one
    std::size_t capability_size_ = 0;
};

// ---- A run (choose.cpp, output.cpp) -----------------------------------------------------------

// The states of output_file.hpp's table.
enum class Mode {
    None,           // nothing open
    NewFile,        // a temporary file, put in place at commit under a name that did not exist
    Replace,        // a temporary file, renamed over the old file at commit
    InPlace,        // the target itself, its old content kept to put back
    AsItIs,         // what is not a regular file (a device, a FIFO), written as it is
    StandardOutput, // the program's own standard output, written at its position
};

// What a run holds between its steps.
struct Run {
    Mode mode = Mode::None;
    Place place;         // the target
    Fd old;              // the old file, opened as a plain open would open it
    TempFile temp;       // NewFile, Replace: where the lines go
    Fd file;             // InPlace, AsItIs: where the lines go
    OldContent kept;     // InPlace: the old content
    off_t written = 0;
    off_t list_size = 0; // the whole list's bytes, known before the first line
};

// The kernel's answer to a plain open of path (O_WRONLY, and truncation asked), and the entry
// found for the list, which must be the file the kernel opened (or none, for a new name); a path
// that is not a regular file is opened as it is (Mode::AsItIs). EAGAIN where the names changed
// meanwhile.
int look(Run& run, const std::string& path);

// ---- Signals (signals.cpp) -----------------------------------------------------------

// Takes every terminating signal that still has its default action, once; SIGXFSZ ignored, so
// that a size limit fails a write with EFBIG.
void take_signals();
// What the handler cleans up before the process dies: a temporary file's name in dir, and a
// file written in place. Call with every signal blocked.
void guard(int dir, const char* temp_name, const OldContent* in_place);
void unguard();
// Cleans up what the handler would, for a run that must end at once (no memory left).
void clean_up_now();

// Blocks every signal for its lifetime, so that the handler never sees a half-made change.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

} // namespace posix_out
