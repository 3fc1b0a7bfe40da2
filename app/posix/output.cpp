// The epoch file on POSIX systems: OutputFile as one flow through the steps of a run (the
// states are output_file.hpp's table), each step a function of the units of internal.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "app/output_file.hpp"
#include "app/posix/abandon.hpp"
#include "app/posix/internal.hpp"

using namespace posix_out;

const std::string_view LINE_BREAK = "\n";

namespace {

// The way of writing in place: the old file itself (created first, for a new name in a
// directory that lets no name go), its old content kept before it is touched. Each step returns
// 0 or the errno that refuses the run.
int create_in_place(Run& run) {
    if (run.old.valid()) return 0;
    if (const int err = fits(run.place.dir.get(), run.list_size); err != 0) return err;
    run.old.reset(::openat(run.place.dir.get(), run.place.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    return run.old.valid() ? 0 : errno;
}

void start_in_place(Run& run) {
    const SignalsBlocked blocked;
    run.file = std::move(run.old);
    run.mode = Mode::InPlace;
    guard(-1, nullptr, &run.kept);
}

// Drops the temporary file before anything was written to it.
void drop_temp(Run& run) {
    const SignalsBlocked blocked;
    if (!run.temp.name.empty()) (void)::unlinkat(run.place.dir.get(), run.temp.name.c_str(), 0);
    unguard();
    run.temp = TempFile();
}

// A temporary file beside the target. A new name must fit; a replacement must be allowed (else
// the old file is written in place, which needs room only for what the list adds), and must fit
// beside the old file until the rename.
int open_temp(Run& run) {
    const int dir = run.place.dir.get();
    if (const int err = run.place.exists ? may_replace(dir, run.place.name) : fits(dir, run.list_size); err != 0)
        return err;
    {
        const SignalsBlocked blocked;
        const int err = create_temp(dir, run.place.name, !run.place.exists, run.temp);
        if (err != 0 && run.temp.name.empty()) return err;
        guard(dir, run.temp.name.empty() ? nullptr : run.temp.name.c_str(), nullptr);
        if (err != 0) { // made, and then refused: abandoned as a failed run's
            run.mode = Mode::NewFile;
            return err;
        }
    }
    if (run.place.exists) {
        int err = prepare_identity(run.old.get(), run.place.st, run.temp.fd.get());
        if (err == 0) err = fits(dir, run.list_size);
        if (err != 0) {
            drop_temp(run);
            return err;
        }
    }
    run.mode = run.place.exists ? Mode::Replace : Mode::NewFile;
    return 0;
}

int commit_replace(Run& run) {
    TempFile& temp = run.temp;
    const Place& place = run.place;
    // Some file systems report a write error only at close; the duplicate links the file in.
    Fd kept_fd(::fcntl(temp.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept_fd.valid()) return errno;
    if (const int err = temp.fd.close_checked(); err != 0) return err;
    temp.fd = std::move(kept_fd);
    if (const int err = place.exists ? finish_identity(run.old.get(), place.st, temp.fd.get())
                        : temp.unnamed  ? 0
                                        : give_plain_mode(place.dir.get(), place.name, temp.fd.get());
        err != 0)
        return err;
    return put_in_place(place.dir.get(), temp, place.name, place.exists);
}

int commit_in_place(Run& run) {
    struct stat st {};
    if (::fstat(run.file.get(), &st) != 0) return errno;
    if (st.st_size != run.written && ::ftruncate(run.file.get(), run.written) != 0) return errno;
    run.kept.keep_privileges();
    return run.file.close_checked();
}

} // namespace

struct OutputFile::State : Run {
    std::string reason;

    bool fail(int err) {
        reason = std::strerror(err);
        return false;
    }

    // Writes the list over the old file, whose content is kept to put back, after every check
    // that can refuse it.
    bool open_in_place() {
        if (const int err = create_in_place(*this); err != 0) return fail(err);
        if (const int err = kept.lock(old.get()); err != 0) {
            if (err != IN_USE) return fail(err);
            reason = "in use: another run has been writing it in place for " + std::to_string(LOCK_WAIT_SECONDS) + " seconds";
            return false;
        }
        if (const int err = kept.check_limits(list_size); err != 0) return fail(err);
        if (const int err = kept.keep(place.dir.get()); err != 0) {
            reason = std::string("no copy of its old content can be kept: ") + std::strerror(err);
            return false;
        }
        if (const int err = kept.reserve(list_size); err != 0) return fail(err);
        start_in_place(*this);
        return true;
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
    for (int looks = 0; looks < LOOKS && err == EAGAIN; ++looks) err = look(s, path);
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
    if ((err = open_temp(s)) == 0) return true;
    if (s.mode != Mode::None) { // a temporary file was made: removed, or named where it could not be
        s.fail(err);
        abandon();
        return false;
    }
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
    case Mode::Replace: err = commit_replace(s); break;
    case Mode::InPlace: err = commit_in_place(s); break;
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
