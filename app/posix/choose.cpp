// The kernel's answer to a plain open of the path, and the entry the run then finds to put the
// list at, which must be the file the kernel opened.
//
// Whether the path may be written is the kernel's to say: it is opened first as a plain open
// would open it, and the program's own look at it must find the file the kernel opened. Every
// step after that works relative to one open directory and one open old file: what is copied
// onto the new file is what the descriptor holds, and the rename replaces the entry that was
// looked at, however the names around it change meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/posix/internal.hpp"

namespace posix_out {
namespace {

// A plain open may create, and the kernel asks more of an open that may create an existing
// file only in a sticky directory (fs.protected_regular: another user's file there): there it
// is asked again with O_CREAT, at the entry found, whatever its settings. (Elsewhere O_CREAT
// asks nothing of an existing file that O_WRONLY did not.) The name held that file a moment
// ago; should it be gone now, the open made an empty file of mode 0 under it, which goes again.
int ask_with_create(Run& run, const struct stat& opened) {
    struct stat d {};
    if (run.place.through_kernel_link || ::fstat(run.place.dir.get(), &d) != 0 || (d.st_mode & S_ISVTX) == 0) return 0;
    Fd again(::openat(run.place.dir.get(), run.place.name.c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!again.valid()) return errno == ELOOP ? EAGAIN : errno; // ELOOP: it became a link
    struct stat st {}, named {};
    if (::fstat(again.get(), &st) != 0) return errno;
    if (same_file(st, opened)) return 0;
    if (st.st_size == 0 && (st.st_mode & 07777) == 0 && st.st_uid == ::geteuid() &&
        ::fstatat(run.place.dir.get(), run.place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st))
        (void)::unlinkat(run.place.dir.get(), run.place.name.c_str(), 0);
    return EAGAIN;
}

// The old file: asked, as the kernel opened it for writing, or the same file opened for
// reading too where the run may (to keep its content, should it be written in place).
int open_old(Run& run, Fd asked) {
    const int nofollow = run.place.through_kernel_link ? 0 : O_NOFOLLOW; // a link put there meanwhile
    run.old.reset(::openat(run.place.dir.get(), run.place.name.c_str(), O_RDWR | nofollow | O_CLOEXEC));
    if (!run.old.valid()) {
        if (errno == ELOOP || errno == ENOENT) return EAGAIN; // no longer that file, or a link now
        if (errno != EACCES && errno != EPERM) return errno;
        run.old = std::move(asked); // the run may write it, not read it
        const int flags = ::fcntl(run.old.get(), F_GETFL);
        if (flags < 0 || ::fcntl(run.old.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    }
    struct stat st {};
    if (::fstat(run.old.get(), &st) != 0) return errno;
    if (!same_file(st, run.place.st)) return EAGAIN;
    run.place.st = st;
    return 0;
}

// Writes to what is not a regular file (a device, a FIFO, a pipe) as it is: held, where the
// kernel's answer opened it already (a device), else opened as a plain open opens it (a FIFO
// waits for its reader, and the kernel's protection of FIFOs in sticky directories,
// fs.protected_fifos, decides). Nothing is truncated, as there is nothing to truncate; a
// regular file that took the name meanwhile is looked at again (EAGAIN).
int open_as_it_is(Run& run, const std::string& path, Fd held) {
    if (!held.valid()) held.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat st {};
    if (!held.valid() || ::fstat(held.get(), &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) return EAGAIN;
    const int flags = ::fcntl(held.get(), F_GETFL);
    if (flags < 0 || ::fcntl(held.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    run.file = std::move(held);
    run.mode = Mode::AsItIs;
    return 0;
}

} // namespace

// The kernel's answer to a plain open of path, and the entry the run found to put the list
// at, which must be the file the kernel opened (or, for a name that does not exist yet,
// none). 0, the kernel's refusal, or EAGAIN where the names changed meanwhile.
int look(Run& run, const std::string& path) {
    // For writing, not truncating; a FIFO without waiting for its reader; never taking a
    // terminal as the controlling one.
    constexpr int ASK = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd asked(::open(path.c_str(), ASK));
    int err = asked.valid() ? 0 : errno;
    if (err == EWOULDBLOCK) { // a lease being broken (a file server's): waited for, as a plain open does
        asked.reset(::open(path.c_str(), ASK & ~O_NONBLOCK));
        err = asked.valid() ? 0 : errno;
    }
    if (err == ENXIO) return open_as_it_is(run, path, Fd()); // a FIFO with no reader yet (or a socket)
    if (err != 0 && err != ENOENT) return err;
    struct stat opened {};
    if (asked.valid()) {
        if (::fstat(asked.get(), &opened) != 0) return errno;
        if (S_ISFIFO(opened.st_mode)) return open_as_it_is(run, path, Fd());
        if (!S_ISREG(opened.st_mode)) return open_as_it_is(run, path, std::move(asked));
    }
    // ENOENT: every link on the way may be followed and nothing is at its end; a plain open
    // would create the file there, which the temporary file's creation then asks about.
    run.place = Place();
    if (const int e = resolve(path, run.place); e != 0) return e;
    if (asked.valid() ? !run.place.exists || !same_file(run.place.st, opened) : run.place.exists) return EAGAIN;
    if (!asked.valid()) return 0;
    if (const int e = ask_with_create(run, opened); e != 0) return e;
    if (const int e = open_old(run, std::move(asked)); e != 0) return e;
    // O_TRUNC asks the kernel for truncation too (a security module may refuse it).
    return may_truncate(run.old.get(), run.place.st);
}

} // namespace posix_out
