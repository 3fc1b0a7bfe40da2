// The epoch file on POSIX systems: the choice of how a file is written (output_file.hpp has the
// table of the states), and OutputFile as one flow through the units of output_posix.hpp.
//
// Every step after the path is resolved works relative to one open directory and one open old
// file: what is copied onto the new file is what the descriptor holds, and the rename replaces
// the entry that was looked at, however the names around it change meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "app/output_file.hpp"
#include "app/output_posix.hpp"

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

struct OutputFile::State {
    Mode mode = Mode::None;
    Place place;       // the target
    Fd old;            // the old file, opened as a plain open would open it
    TempFile temp;     // Replace: where the lines go
    Fd file;           // InPlace, Direct: where the lines go
    OldContent kept;   // InPlace: the old content
    off_t written = 0;
    off_t list_size = 0; // the whole list's bytes, known before the first line
    std::string reason;

    bool fail(int err) {
        reason = std::strerror(err);
        return false;
    }

    // The old file, for writing, and for reading too where the run may (to keep its content).
    bool open_old() {
        const int nofollow = place.through_kernel_link ? 0 : O_NOFOLLOW; // a link put there meanwhile
        for (const int access : {O_RDWR, O_WRONLY}) {
            old.reset(::openat(place.dir.get(), place.name.c_str(), access | nofollow | O_CLOEXEC));
            if (old.valid() || errno != EACCES) break;
        }
        if (!old.valid() || ::fstat(old.get(), &place.st) != 0) return fail(errno);
        return true;
    }

    // Writes to what is there as a plain open would: a device, a FIFO.
    bool open_as_it_is() {
        old.reset();
        file.reset(::openat(place.dir.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.valid()) return fail(errno);
        mode = Mode::AsItIs;
        return true;
    }

    // Writes the list over the old file, whose content is kept to put back.
    bool open_in_place() {
        if (!old.valid()) { // a new name in a directory that lets no name go
            old.reset(::openat(place.dir.get(), place.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!old.valid()) return fail(errno);
        }
        bool copying = false;
        if (const int err = kept.keep(old.get(), place.dir.get(), list_size, copying); err != 0) {
            if (err == IN_USE) {
                reason = "in use: another program has held a lock on it for " + std::to_string(LOCK_WAIT_SECONDS) +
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
        {
            const SignalsBlocked blocked;
            err = create_temp(place.dir.get(), place.name, !place.exists, temp);
            if (err != 0) return false;
            guard(place.dir.get(), temp.name.empty() ? nullptr : temp.name.c_str(), nullptr);
        }
        if (place.exists && (err = prepare_identity(old.get(), place.st, temp.fd.get())) != 0) {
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
                                            : give_plain_mode(place.dir.get(), temp.fd.get());
            err != 0)
            return err;
        return put_in_place(place.dir.get(), temp, place.name, place.exists);
    }

    int commit_in_place() {
        if (::ftruncate(file.get(), written) != 0) return errno;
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

    if (const int err = resolve(path, s.place); err != 0) return s.fail(err);
    Place& p = s.place;
    if (p.exists && !S_ISREG(p.st.st_mode)) return s.open_as_it_is();
    if (p.exists && !s.open_old()) return false;
    if (p.exists && !S_ISREG(p.st.st_mode)) return s.open_as_it_is(); // it became a FIFO meanwhile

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
    int err = 0;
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
    if ((s.mode == Mode::NewFile || s.mode == Mode::Replace) && !s.temp.name.empty()) (void)::unlinkat(s.place.dir.get(), s.temp.name.c_str(), 0);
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
