// The epoch file on POSIX systems: the choice of how a file is written (output_file.hpp has the
// table of the states), and OutputFile as one flow through the units of internal.hpp.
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
#include <cstring>
#include <limits>
#include <string>

#include "app/output_file.hpp"
#include "app/posix/internal.hpp"

using namespace posix_out;

const std::string_view LINE_BREAK = "\n";

namespace {

// The states of output_file.hpp's table.
enum class Mode {
    None,           // nothing open
    NewFile,        // a temporary file, put in place at commit under a name that did not exist
    Replace,        // a temporary file, renamed over the old file at commit
    InPlace,        // the target itself, its old content kept to put back
    AsItIs,         // what is not a regular file (a device, a FIFO), written as it is
    StandardOutput, // the program's own standard output, written at its position
};

} // namespace

struct OutputFile::State {
    Mode mode = Mode::None;
    Place place;       // the target
    Fd old;            // the old file, opened as a plain open would open it
    TempFile temp;     // Replace: where the lines go
    Fd file;           // InPlace, AsItIs: where the lines go
    OldContent kept;   // InPlace: the old content
    off_t written = 0;
    off_t list_size = 0; // the whole list's bytes, known before the first line
    std::string reason;

    bool fail(int err) {
        reason = std::strerror(err);
        return false;
    }

    // The kernel's answer to a plain open of path, and the entry the run found to put the list
    // at, which must be the file the kernel opened (or, for a name that does not exist yet,
    // none). 0, the kernel's refusal, or EAGAIN where the names changed meanwhile.
    int try_open(const std::string& path) {
        // For writing, not truncating; a FIFO without waiting for its reader; never taking a
        // terminal as the controlling one.
        constexpr int ASK = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        Fd asked(::open(path.c_str(), ASK));
        int err = asked.valid() ? 0 : errno;
        if (err == EWOULDBLOCK) { // a lease being broken (a file server's): waited for, as a plain open does
            asked.reset(::open(path.c_str(), ASK & ~O_NONBLOCK));
            err = asked.valid() ? 0 : errno;
        }
        if (err == ENXIO) return open_as_it_is(path, Fd()); // a FIFO with no reader yet (or a socket)
        if (err != 0 && err != ENOENT) return err;
        struct stat opened {};
        if (asked.valid()) {
            if (::fstat(asked.get(), &opened) != 0) return errno;
            if (S_ISFIFO(opened.st_mode)) return open_as_it_is(path, Fd());
            if (!S_ISREG(opened.st_mode)) return open_as_it_is(path, std::move(asked));
        }
        // ENOENT: every link on the way may be followed and nothing is at its end; a plain open
        // would create the file there, which the temporary file's creation then asks about.
        place = Place();
        if (const int e = resolve(path, place); e != 0) return e;
        if (asked.valid() ? !place.exists || !same_file(place.st, opened) : place.exists) return EAGAIN;
        if (!asked.valid()) return 0;
        if (const int e = ask_with_create(opened); e != 0) return e;
        if (const int e = open_old(std::move(asked)); e != 0) return e;
        // O_TRUNC asks the kernel for truncation too (a security module may refuse it).
        return may_truncate(old.get(), place.st);
    }

    // A plain open may create, and the kernel asks more of an open that may create an existing
    // file only in a sticky directory (fs.protected_regular: another user's file there): there it
    // is asked again with O_CREAT, at the entry found, whatever its settings. (Elsewhere O_CREAT
    // asks nothing of an existing file that O_WRONLY did not.) The name held that file a moment
    // ago; should it be gone now, the open made an empty file of mode 0 under it, which goes again.
    int ask_with_create(const struct stat& opened) {
        struct stat d {};
        if (place.through_kernel_link || ::fstat(place.dir.get(), &d) != 0 || (d.st_mode & S_ISVTX) == 0) return 0;
        Fd again(::openat(place.dir.get(), place.name.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
        if (!again.valid()) return errno == ELOOP ? EAGAIN : errno; // ELOOP: it became a link
        struct stat st {}, named {};
        if (::fstat(again.get(), &st) != 0) return errno;
        if (same_file(st, opened)) return 0;
        if (st.st_size == 0 && (st.st_mode & 07777) == 0 && st.st_uid == ::geteuid() &&
            ::fstatat(place.dir.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st))
            (void)::unlinkat(place.dir.get(), place.name.c_str(), 0);
        return EAGAIN;
    }

    // The old file: asked, as the kernel opened it for writing, or the same file opened for
    // reading too where the run may (to keep its content, should it be written in place).
    int open_old(Fd asked) {
        const int nofollow = place.through_kernel_link ? 0 : O_NOFOLLOW; // a link put there meanwhile
        old.reset(::openat(place.dir.get(), place.name.c_str(), O_RDWR | nofollow | O_CLOEXEC));
        if (!old.valid()) {
            if (errno == ELOOP || errno == ENOENT) return EAGAIN; // no longer that file, or a link now
            if (errno != EACCES && errno != EPERM) return errno;
            old = std::move(asked); // the run may write it, not read it
            const int flags = ::fcntl(old.get(), F_GETFL);
            if (flags < 0 || ::fcntl(old.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
        }
        struct stat st {};
        if (::fstat(old.get(), &st) != 0) return errno;
        if (!same_file(st, place.st)) return EAGAIN;
        place.st = st;
        return 0;
    }

    // Writes to what is not a regular file (a device, a FIFO, a pipe) as it is: held, where the
    // kernel's answer opened it already (a device), else opened as a plain open opens it (a FIFO
    // waits for its reader, and the kernel's protection of FIFOs in sticky directories,
    // fs.protected_fifos, decides). Nothing is truncated, as there is nothing to truncate; a
    // regular file that took the name meanwhile is looked at again (EAGAIN).
    int open_as_it_is(const std::string& path, Fd held) {
        if (!held.valid()) held.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
        struct stat st {};
        if (!held.valid() || ::fstat(held.get(), &st) != 0) return errno;
        if (S_ISREG(st.st_mode)) return EAGAIN;
        const int flags = ::fcntl(held.get(), F_GETFL);
        if (flags < 0 || ::fcntl(held.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
        file = std::move(held);
        mode = Mode::AsItIs;
        return 0;
    }

    // Writes the list over the old file, whose content is kept to put back.
    bool open_in_place() {
        if (!old.valid()) { // a new name in a directory that lets no name go
            if (const int err = fits(place.dir.get(), list_size); err != 0) return fail(err);
            old.reset(::openat(place.dir.get(), place.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!old.valid()) return fail(errno);
        }
        bool copying = false;
        if (const int err = kept.keep(old.get(), place.dir.get(), list_size, copying); err != 0) {
            if (err == IN_USE) {
                reason = "in use: another run has been writing it in place for " + std::to_string(LOCK_WAIT_SECONDS) +
                         " seconds";
                return false;
            }
            if (!copying) return fail(err);
            reason = std::string("no copy of its old content can be kept: ") + std::strerror(err);
            return false;
        }
        const SignalsBlocked blocked;
        file = std::move(old);
        mode = Mode::InPlace;
        guard(-1, nullptr, &kept);
        return true;
    }

    // Drops the temporary file before anything was written to it.
    void drop_temp() {
        const SignalsBlocked blocked;
        if (!temp.name.empty()) (void)::unlinkat(place.dir.get(), temp.name.c_str(), 0);
        unguard();
        temp = TempFile();
    }

    // A temporary file beside the target; false with err set where there is none to be had.
    bool open_temp(int& err) {
        // A new name must fit; a replacement must be allowed (else the old file is written in
        // place, which needs room only for what the list adds).
        if (!place.exists && (err = fits(place.dir.get(), list_size)) != 0) return false;
        if (place.exists && (err = may_replace(place.dir.get(), place.name)) != 0) return false;
        {
            const SignalsBlocked blocked;
            err = create_temp(place.dir.get(), place.name, !place.exists, temp);
            if (err != 0) return false;
            guard(place.dir.get(), temp.name.empty() ? nullptr : temp.name.c_str(), nullptr);
        }
        // A replacement must fit beside the old file until the rename.
        if (place.exists && ((err = prepare_identity(old.get(), place.st, temp.fd.get())) != 0 ||
                             (err = fits(place.dir.get(), list_size)) != 0)) {
            drop_temp();
            return false;
        }
        mode = place.exists ? Mode::Replace : Mode::NewFile;
        return true;
    }

    int commit_replace() {
        // Some file systems report a write error only at close; the duplicate links the file in.
        Fd kept_fd(::fcntl(temp.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!kept_fd.valid()) return errno;
        if (const int err = temp.fd.close_checked(); err != 0) return err;
        temp.fd = std::move(kept_fd);
        if (const int err = place.exists ? finish_identity(old.get(), place.st, temp.fd.get())
                            : temp.unnamed  ? 0
                                            : give_plain_mode(place.dir.get(), place.name, temp.fd.get());
            err != 0)
            return err;
        return put_in_place(place.dir.get(), temp, place.name, place.exists);
    }

    int commit_in_place() {
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return errno;
        if (st.st_size != written && ::ftruncate(file.get(), written) != 0) return errno;
        kept.keep_privileges();
        return file.close_checked();
    }
};

void abandon_output_now() { clean_up_now(); }

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->mode != Mode::None) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path, std::uint64_t list_size) {
    State& s = *state_;
    if (path.empty()) return s.fail(ENOENT);
    if (list_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return s.fail(EFBIG);
    s.list_size = static_cast<off_t>(list_size);

    // The program's own standard output (/dev/stdout, or the file it is redirected to) gets the
    // list at its position, between the echo line and the closing line.
    struct stat named {}, out {};
    if (::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && same_file(named, out)) {
        s.mode = Mode::StandardOutput;
        return true;
    }

    // What the kernel refuses to a plain open of the name, the run refuses, before anything is
    // made; what it allows, the run writes. Names that change under the run are looked at again.
    // A hundred looks, a few milliseconds, outlast any change but one made on purpose in a loop.
    constexpr int LOOKS = 100;
    int err = EAGAIN;
    for (int look = 0; look < LOOKS && err == EAGAIN; ++look) err = s.try_open(path);
    if (err != 0) return s.fail(err);
    if (s.mode == Mode::AsItIs) return true;
    Place& p = s.place;

    {
        // Blocked, so that a signal ignored at the start cannot meet the handler meanwhile.
        const SignalsBlocked blocked;
        take_signals();
    }
    // Written in place: a file known only through a kernel's link; a mount point of its own,
    // which no rename can replace; anything in a directory that never lets a name go, where a
    // temporary file could be neither renamed nor removed.
    if (p.through_kernel_link || (p.exists && is_mount_point(s.old.get())) || is_append_only(p.dir.get()))
        return s.open_in_place();
    if (s.open_temp(err)) return true;
    // Where the new file could not be made, or not have all the old one had (another owner, an
    // attribute the run may not set), the old file is written in place, as editors do. A fault
    // (a full disk) fails the run instead, and the old file stays as it was.
    if (p.exists && is_not_allowed(err)) return s.open_in_place();
    return s.fail(err);
}

bool OutputFile::write(const char* data, std::size_t size) {
    State& s = *state_;
    const bool temporary = s.mode == Mode::NewFile || s.mode == Mode::Replace;
    const int fd = s.mode == Mode::StandardOutput ? STDOUT_FILENO : temporary ? s.temp.fd.get() : s.file.get();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return s.fail(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        s.written += n;
    }
    return true;
}

bool OutputFile::commit() {
    State& s = *state_;
    const SignalsBlocked blocked;
    int err = 0;
    switch (s.mode) {
    case Mode::NewFile:
    case Mode::Replace: err = s.commit_replace(); break;
    case Mode::InPlace: err = s.commit_in_place(); break;
    case Mode::AsItIs: err = s.file.close_checked(); break;
    case Mode::StandardOutput:
    case Mode::None: break;
    }
    if (err != 0) {
        s.fail(err);
        abandon();
        return false;
    }
    s.mode = Mode::None;
    unguard();
    s.temp = TempFile();
    s.kept = OldContent();
    s.old.reset();
    s.place.dir.reset();
    return true;
}

void OutputFile::abandon() {
    State& s = *state_;
    const SignalsBlocked blocked;
    if ((s.mode == Mode::NewFile || s.mode == Mode::Replace) && !s.temp.name.empty() &&
        ::unlinkat(s.place.dir.get(), s.temp.name.c_str(), 0) != 0)
        s.reason += "; the temporary file '" + s.temp.name + "' could not be removed: " + std::strerror(errno);
    if (s.mode == Mode::InPlace) {
        if (const int err = s.kept.restore(); err != 0)
            s.reason += std::string("; the old content could not be put back: ") + std::strerror(err);
    }
    s.mode = Mode::None;
    unguard();
    s.temp = TempFile();
    s.file.reset();
    s.kept = OldContent();
    s.old.reset();
    s.place.dir.reset();
}
