// The units of the POSIX epoch file, which output_posix.cpp puts together into OutputFile. Those
// that return an int return 0 or the errno of what failed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/posix_fd.hpp"

namespace posix_out {

// Whether err means "this run may not do that here" (a permission, a file system that keeps no
// such thing), as against a fault (a full disk, an I/O error) that must fail the run.
bool is_not_allowed(int err);

// ---- Link resolution (posix_links.cpp) ---------------------------------------------------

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

// ---- Identity: what the new file keeps of the old (posix_identity.cpp) --------------------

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

// ---- The temporary file (posix_temp.cpp) ---------------------------------------------------

// A file in the target's directory that no other user can open while the list is written:
// unnamed (O_TMPFILE) where the file system has it and the run may link it in by its
// descriptor, else a new name created 0600.
struct TempFile {
    Fd fd;
    std::string name; // its name in the directory, while it has one
    bool unnamed = false;
};

// for_new_name: the file becomes a new one, which gets what open(name, O_CREAT, 0666) gives it
// (unnamed, at once; named, from give_plain_mode before it is put in place).
int create_temp(int dir, const std::string& target, bool for_new_name, TempFile& temp);
// Gives a named temporary file for a new name target in dir the mode (or the ACL) a plain open
// would give it there.
int give_plain_mode(int dir, const std::string& target, int fd);
// Puts the file at target in dir: an unnamed one is linked in (straight at target where it is
// new, else under a name of its own first), and renamed over target. Call with every signal
// blocked: the file may have a name of its own for a moment.
int put_in_place(int dir, TempFile& temp, const std::string& target, bool replacing);

// ---- Writing in place without loss (posix_in_place.cpp) ---------------------------------------

// The old content of a file written in place, kept to put back. restore() uses only
// async-signal-safe calls, so the signal handler may run it.
class OldContent {
public:
    // Locks the file at fd against other runs (flock), checks that its content could be written
    // back under RLIMIT_FSIZE, and copies it: into memory when small, else into an unnamed file
    // elsewhere. Nothing of the file is changed yet.
    int keep(int fd);
    // Before the content up to end is written: checks it against RLIMIT_FSIZE (EFBIG) and
    // reserves its space (fallocate, where the file system has it), a step ahead at a time.
    int reserve(off_t end);
    // Puts the old content back through the descriptor held (never by name).
    void restore() const noexcept;

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    Fd file_;                              // a descriptor of its own for the file written in place
    off_t size_ = 0;                       // the old content's size
    std::unique_ptr<char[], Free> memory_; // the old content, when small
    Fd copy_;                              // ... else a copy in an unnamed file
    off_t reserved_ = 0;                   // the file's space reserved up to here
    bool can_reserve_ = true;
};

// ---- Signals (posix_signals.cpp) -----------------------------------------------------------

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
