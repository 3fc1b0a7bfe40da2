// The epoch file on Windows: a temporary file beside the target, held open from its creation
// until it has been renamed over the target (or deleted), so that no other process can come
// between the two; or the target itself, written in place with its old content kept. The units
// are declared in windows/units.hpp; this file puts them together.
#include <algorithm>
#include <cstdint>
#include <string>

#include "app/windows/console.hpp"
#include "app/output_file.hpp"
#include "app/windows/units.hpp"

using namespace win_out;

const std::string_view LINE_BREAK = "\r\n";

namespace {

// The states of output_file.hpp's table.
enum class Mode {
    None,           // nothing open
    NewFile,        // a temporary file, renamed at commit to a name that did not exist
    Replace,        // a temporary file, renamed over the old file at commit
    InPlace,        // the target itself, its old content kept to put back
    AsItIs,         // a device, a pipe or a console, written as it is
    StandardOutput, // the program's own standard output, written at its position
};

} // namespace

struct OutputFile::State final : Guarded {
    HANDLE file = INVALID_HANDLE_VALUE;
    Mode mode = Mode::None;
    std::wstring target;  // replace, in place: the file, every link followed
    Identity id;          // replace: what the old file was, given to the new one once complete
    Backup backup;        // in place: the old content
    bool touched = false; // in place: the file no longer holds its old content
    bool created = false; // in place: made by this run (a new stream), removed after a failure
    DWORD not_put_back = ERROR_SUCCESS; // in place: why the old content could not be put back
    std::uint64_t size = 0; // the list's exact size
    std::uint64_t written = 0;
    std::string reason;

    bool fail(DWORD code) {
        reason = error_text(code);
        return false;
    }

    // No temporary file, and the old content of a file written in place.
    void undo() override {
        if (mode == Mode::NewFile || mode == Mode::Replace) set_delete(file, true);
        if (mode == Mode::InPlace && touched) {
            if (backup.restore(file)) touched = false;
            else not_put_back = GetLastError();
        }
        // Where the folder lets no name go, the deletion is refused and the empty file stays.
        if (mode == Mode::InPlace && created) set_delete(file, true);
    }

    // Closes the file (standard output stays open) and forgets it. Called with the lock held.
    void close() {
        if (mode != Mode::StandardOutput && file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        mode = Mode::None;
        unguard(*this);
    }

    // Leaves the name as a failure does, and says why the old content could not be put back
    // where it could not. Called with the lock held.
    void leave() {
        if (mode == Mode::None) return;
        undo();
        if (not_put_back != ERROR_SUCCESS) reason += "; the old content could not be put back: " + error_text(not_put_back);
        not_put_back = ERROR_SUCCESS;
        close();
    }

    bool use(HANDLE handle, Mode m) {
        file = handle;
        mode = m;
        return true;
    }

    bool put(const char* data, std::size_t length) {
        const Locked locked;
        if (mode == Mode::InPlace) touched = true;
        if (!write_all(file, data, length)) return fail(GetLastError());
        written += length;
        return true;
    }

    bool open_in_place(const std::wstring& path, bool create, bool held = false);
    bool open_replacement(std::wstring target_path, bool exists);
    bool rename_over_target(DWORD& failure);
    bool write_over_held_target();
    bool finish_in_place();
};

// Writes path in place, with a copy of its old content kept first; creates it where create.
// Not shared for writing, so that no other writer comes between, unless held: another process
// holds it sharing writing, as a plain open shares it. Where it may be created, with the right
// to delete what this run creates.
bool OutputFile::State::open_in_place(const std::wstring& path, bool create, bool held) {
    const DWORD share = held ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    const auto open_with = [&](DWORD more) {
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | more, share, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    file = open_with(create ? DELETE : 0);
    if (file == INVALID_HANDLE_VALUE && create && is_momentary(GetLastError())) file = open_with(0);
    if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
    created = create && GetLastError() != ERROR_ALREADY_EXISTS;
    // A second run writing it in place too is refused as in use; another process's byte-range
    // lock over the old content or the list would refuse the writes and the put-back alike.
    LARGE_INTEGER old{};
    const char* step = "";
    bool ready = lock_in_place(file);
    if (!ready) SetLastError(ERROR_SHARING_VIOLATION);
    if (ready) ready = GetFileSizeEx(file, &old) &&
                       range_is_free(file, std::max(static_cast<std::uint64_t>(old.QuadPart), size));
    if (ready) {
        step = "no copy of its old content can be kept: ";
        ready = backup.take(file) && seek(file, 0);
    }
    if (!ready) {
        const DWORD err = GetLastError();
        if (created) set_delete(file, true);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        reason = step + error_text(err);
        return false;
    }
    target = path;
    mode = Mode::InPlace;
    guard(*this);
    return true;
}

// Creates the temporary file beside target; falls back to writing in place where the folder
// takes no new file, or lets none go, or the new file could not carry the old one's
// compression or encryption.
bool OutputFile::State::open_replacement(std::wstring target_path, bool exists) {
    TempNames names(target_path);
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        // Shared with no one: no other process can read a partial list, nor rename, delete or
        // hold it in a way that keeps it from being renamed. It is marked for deletion at once,
        // so that it goes when the process ends however it ends; the mark is taken back only
        // during each rename.
        file = CreateFileW(names.next().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, 0, nullptr,
                           CREATE_NEW, id.created_attributes(), nullptr);
        err = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (file == INVALID_HANDLE_VALUE) {
        // A folder that takes no new file: an existing file is written in place.
        if (exists && err == ERROR_ACCESS_DENIED) return open_in_place(target_path, false);
        return fail(err);
    }
    mode = exists ? Mode::Replace : Mode::NewFile;
    set_delete(file, true);
    guard(*this);
    // A folder that takes new names and lets none go (append-only) refuses the first rename of
    // the new, empty file: nothing more is made there, and the list is written in place.
    bool lets_go = true;
    {
        const Locked locked;
        set_delete(file, false);
        lets_go = rename_to(file, names.next(), false) || GetLastError() != ERROR_ACCESS_DENIED;
        set_delete(file, true);
    }
    if (!lets_go || (exists && !carries(file, id))) {
        {
            const Locked locked;
            close();
        }
        return open_in_place(target_path, !exists);
    }
    target = std::move(target_path);
    return true;
}

// Renames the temporary file through the handle that wrote it, retried while the target is
// held for a moment; the deletion mark is off only during each attempt, and stays while the
// target is held.
bool OutputFile::State::rename_over_target(DWORD& failure) {
    for (DWORD waited_ms = 0, wait_ms = 1;; wait_ms = std::min<DWORD>(wait_ms * 2, 64)) {
        if (is_held(target)) {
            failure = ERROR_SHARING_VIOLATION;
        } else {
            const Locked locked;
            if (!set_delete(file, false)) {
                failure = GetLastError();
                return false;
            }
            if (rename_to(file, target, true)) {
                close();
                return true;
            }
            failure = GetLastError();
            set_delete(file, true);
        }
        if (!is_momentary(failure) || waited_ms >= PATIENCE_MS) return false;
        Sleep(wait_ms);
        waited_ms += wait_ms;
    }
}

// The complete list, which no rename can put in place while another process holds the target
// sharing writing, goes into the target itself, as if the holder had been there at the start:
// its old content kept first and put back on a failure. The temporary file keeps its deletion
// mark and goes when it is closed. Where the holder shares no writing, the target is refused
// as in use, untouched.
bool OutputFile::State::write_over_held_target() {
    HANDLE complete = INVALID_HANDLE_VALUE;
    {
        const Locked locked;
        complete = file;
        file = INVALID_HANDLE_VALUE;
        mode = Mode::None;
        unguard(*this);
    }
    const std::uint64_t length = written;
    written = 0;
    bool ok = seek(complete, 0);
    if (!ok) fail(GetLastError());
    else ok = open_in_place(target, false, true);
    std::string chunk(std::min<std::uint64_t>(length, std::uint64_t{1} << 20), '\0');
    for (std::uint64_t left = length; ok && left > 0;) {
        const auto part = static_cast<DWORD>(std::min<std::uint64_t>(left, chunk.size()));
        ok = read_all(complete, chunk.data(), part) ? put(chunk.data(), part) : fail(GetLastError());
        left -= part;
    }
    CloseHandle(complete);
    if (ok) return finish_in_place();
    const Locked locked;
    leave();
    return false;
}

// Cuts the file after the new list and closes it; on a failure, the close's included, the old
// content is put back (through the name again after a failed close).
bool OutputFile::State::finish_in_place() {
    const Locked locked;
    if (!seek(file, written) || !SetEndOfFile(file)) {
        fail(GetLastError());
        leave();
        return false;
    }
    const HANDLE closing = file;
    file = INVALID_HANDLE_VALUE;
    close();
    if (CloseHandle(closing)) return true;
    fail(GetLastError());
    file = CreateFileW(target.c_str(), GENERIC_WRITE | (created ? DELETE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason += "; the old content could not be put back: " + error_text(GetLastError());
        return false;
    }
    mode = Mode::InPlace;
    leave();
    return false;
}

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->mode != Mode::None) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path, std::uint64_t list_size) {
    State& s = *state_;
    take_console_events();
    s.size = list_size;
    Choice c;
    choose(path, c);
    switch (c.kind) {
    case Choice::Fail:
        return s.fail(c.err);
    case Choice::AsItIs:
        // Which may be the console: the messages so far come first.
        show_console_messages();
        return s.use(c.handle, Mode::AsItIs);
    case Choice::StandardOutput:
        // The messages so far come first, then the list at the position they end at.
        show_console_messages();
        return s.use(GetStdHandle(STD_OUTPUT_HANDLE), Mode::StandardOutput);
    case Choice::InPlace:
        return s.open_in_place(c.target, !c.exists, c.held);
    case Choice::NewFile:
    case Choice::Replace:
        break;
    }
    s.id = std::move(c.id);
    return s.open_replacement(std::move(c.target), c.kind == Choice::Replace);
}

bool OutputFile::write(const char* data, std::size_t size) { return state_->put(data, size); }

bool OutputFile::commit() {
    State& s = *state_;
    if (s.mode == Mode::NewFile || s.mode == Mode::Replace) {
        // The old file's identity only now that the content is complete.
        DWORD failure = ERROR_SUCCESS;
        if (s.mode == Mode::Replace && !take_identity(s.file, s.id)) failure = GetLastError();
        else if (s.rename_over_target(failure)) return true;
        else if (s.mode == Mode::Replace && is_held(s.target)) return s.write_over_held_target();
        s.fail(failure);
        const Locked locked;
        s.leave();
        return false;
    }
    if (s.mode == Mode::InPlace) return s.finish_in_place();
    // As it is: what the device or pipe keeps is its own.
    const Locked locked;
    const HANDLE file = s.mode == Mode::StandardOutput ? INVALID_HANDLE_VALUE : s.file;
    s.file = INVALID_HANDLE_VALUE;
    s.close();
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) return s.fail(GetLastError());
    return true;
}

void OutputFile::abandon() {
    const Locked locked;
    state_->leave();
}
