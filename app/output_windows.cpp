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
    std::wstring target;  // replace: where the list ends up, the file a link names, absolute
    Backup backup;        // in place: the old content
    bool touched = false; // in place: the file no longer holds its old content
    bool created = false; // in place: made by this run (a new stream), removed after a failure
    std::uint64_t written = 0;
    std::string reason;

    bool fail(DWORD code) {
        reason = error_text(code);
        return false;
    }

    // No temporary file, and the old content of a file written in place.
    void undo() override {
        if (mode == Mode::NewFile || mode == Mode::Replace) set_delete(file, true);
        if (mode == Mode::InPlace && touched && backup.restore(file)) touched = false;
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

    bool use(HANDLE handle, Mode m) {
        file = handle;
        mode = m;
        return true;
    }

    bool open_in_place(const std::wstring& path, bool create, bool held = false);
    bool open_replacement(std::wstring target_path, bool exists, const Identity& id);
    bool rename_over_target(DWORD& failure);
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
    // A second run writing it in place too is refused as in use.
    const bool locked = lock_in_place(file);
    DWORD err = locked ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
    if (locked && (!backup.take(file, err) || !seek(file, 0)) && err == ERROR_SUCCESS) err = GetLastError();
    if (err != ERROR_SUCCESS) {
        if (created) set_delete(file, true);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        reason = (locked ? "no copy of its old content can be kept: " : "") + error_text(err);
        return false;
    }
    mode = Mode::InPlace;
    guard(*this);
    return true;
}

// Creates the temporary file beside target; falls back to writing in place where the folder
// takes no new file, or lets none go, or the new file could not carry the old one's
// compression or encryption.
bool OutputFile::State::open_replacement(std::wstring target_path, bool exists, const Identity& id) {
    TempNames names(target_path);
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        // Not shared for deletion or writing: no other process can rename, delete or hold it in
        // a way that keeps it from being renamed. It is marked for deletion at once, so that it
        // goes when the process ends however it ends; the mark is taken back only during each
        // rename.
        file = CreateFileW(names.next().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, id.created_attributes(), nullptr);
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
    if (exists) take_identity(file, id);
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

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->mode != Mode::None) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path, std::uint64_t /*list_size*/) {
    State& s = *state_;
    take_console_events();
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
    return s.open_replacement(std::move(c.target), c.kind == Choice::Replace, c.id);
}

bool OutputFile::write(const char* data, std::size_t size) {
    State& s = *state_;
    const Locked locked;
    if (s.mode == Mode::InPlace) s.touched = true;
    if (!write_all(s.file, data, size)) return s.fail(GetLastError());
    s.written += size;
    return true;
}

bool OutputFile::commit() {
    State& s = *state_;
    DWORD failure = ERROR_SUCCESS;
    if (s.mode == Mode::NewFile || s.mode == Mode::Replace) {
        if (s.rename_over_target(failure)) return true;
        abandon();
        return s.fail(failure);
    }
    const Locked locked;
    // In place: cut after the new list; as it is: what the device or pipe keeps is its own.
    if (s.mode == Mode::InPlace && (!seek(s.file, s.written) || !SetEndOfFile(s.file))) {
        failure = GetLastError();
        s.undo();
        s.close();
        return s.fail(failure);
    }
    const HANDLE file = s.mode == Mode::StandardOutput ? INVALID_HANDLE_VALUE : s.file;
    s.file = INVALID_HANDLE_VALUE;
    s.close();
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) return s.fail(GetLastError());
    return true;
}

void OutputFile::abandon() {
    State& s = *state_;
    const Locked locked;
    if (s.mode == Mode::None) return;
    s.undo();
    s.close();
}
