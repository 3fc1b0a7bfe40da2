// The choice of state on Windows. Which state a name is in, the system says: the name is opened
// first and its handle asked (GetFileType), and GetFullPathNameW turns only the names it takes
// for devices into \\.\ paths.
#include "app/windows/console.hpp"
#include "app/windows/units.hpp"
#include "app/windows/wtf8.hpp"

namespace win_out {

namespace {

void fail(Choice& c, DWORD err) {
    c.kind = Choice::Fail;
    c.err = err;
}

void as_it_is(Choice& c, HANDLE handle) {
    c.kind = Choice::AsItIs;
    c.handle = handle;
}

// A device of the system's namespace, opened once as it is.
void open_device(const std::wstring& path, Choice& c) {
    // Which may be the console: the messages so far come first.
    show_console_messages();
    const HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return fail(c, GetLastError());
    as_it_is(c, device);
}

// How the target lets itself be opened for writing.
enum class Access {
    all,       // written and replaced
    held,      // written: another process holds it sharing writing, not deletion
    no_delete, // written: its access list lets the runner write it, not delete it
};

// Opens path once as a plain open would open it for writing (so a file we may not write is
// refused), without truncating it; with the right to delete it where that is shared and
// allowed, which the new file needs to take its place.
HANDLE open_for_writing(const std::wstring& path, DWORD& err, Access& access) {
    HANDLE old = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    err = old == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    access = err == ERROR_SHARING_VIOLATION ? Access::held : err == ERROR_ACCESS_DENIED ? Access::no_delete : Access::all;
    if (access != Access::all) {
        old = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        err = old == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    return old;
}

// Whether the file at path, which may not be opened for writing, is the one standard output
// is redirected to (cmd's redirection holds it so under Wine).
bool is_standard_output_at(const std::wstring& path) {
    // With the right to read data where it is shared, which lets a lock tell the two apart.
    HANDLE look = CreateFileW(path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (look == INVALID_HANDLE_VALUE)
        look = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look == INVALID_HANDLE_VALUE) return false;
    const bool same = GetFileType(look) == FILE_TYPE_DISK && may_be_standard_output(look);
    CloseHandle(look);
    return same;
}

// An existing disk file open as old: standard output itself, refused, written in place or
// replaced.
void choose_existing(HANDLE old, Access access, Choice& c) {
    if (may_be_standard_output(old)) {
        CloseHandle(old);
        c.kind = Choice::StandardOutput;
        return;
    }
    read_identity(old, c.id);
    FILE_BASIC_INFO basic{};
    // Marked read-only (the file a link leads to, not the link): refused as a plain open is.
    if (GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(old);
        return fail(c, ERROR_ACCESS_DENIED);
    }
    // The file a link leads to, where the system's name for it still names this file (a name
    // it normalised, "q." as "q", would name another).
    std::wstring final_path = final_path_of(old);
    const bool found = !final_path.empty() && names_the_file(final_path, old);
    if (found) c.target = std::move(final_path);
    // A link whose file has no name the system gives (on a volume without a drive letter):
    // renamed over, the link itself would go.
    const bool link_only = !found && !names_the_file(c.target, old, false);
    CloseHandle(old);
    // A plain open would write it where no rename can replace it: it is written in place,
    // shared for writing with the process that holds it.
    c.kind = access == Access::all && !link_only ? Choice::Replace : Choice::InPlace;
    c.held = access == Access::held;
}

// A name that does not exist: a new file, or a dangling link, whose target is created for a
// moment to learn where it is.
void choose_new(Choice& c) {
    c.kind = Choice::NewFile;
    if (!listed_but_missing(c.target)) return;
    // Not CREATE_NEW, which a host's link refuses as an existing name.
    const HANDLE named = CreateFileW(c.target.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return fail(c, GetLastError());
    // Made by this run, unless the system says it was there; Wine says so of any name a host's
    // link has, and the file it made is then empty.
    FILE_STANDARD_INFO standard{};
    const bool made_here = GetLastError() != ERROR_ALREADY_EXISTS ||
                           (GetFileInformationByHandleEx(named, FileStandardInfo, &standard, sizeof standard) &&
                            standard.EndOfFile.QuadPart == 0);
    std::wstring final_path = final_path_of(named);
    if (made_here) set_delete(named, true);
    CloseHandle(named);
    if (!final_path.empty()) c.target = std::move(final_path);
}

} // namespace

void choose(const std::string& path_text, Choice& c) {
    // The name exactly as the command line gave it, lone surrogates included. A \\?\ path goes
    // to the system as it is (a trailing dot or space stays); any other is made absolute as the
    // system makes it, which turns the names it takes for devices into \\.\ paths.
    const std::wstring given = wide_from_wtf8(path_text);
    if (given.empty()) return fail(c, ERROR_PATH_NOT_FOUND);
    const bool exact = given.rfind(L"\\\\?\\", 0) == 0;
    std::wstring path = exact ? given : full_path_of(given);
    drop_data_stream(path);
    if (!exact && in_device_namespace(path)) return open_device(path, c);
    c.target = path;
    // A stream of a file is written in place, created where it is not there; no rename can put
    // one in its place.
    if (names_a_stream(path)) {
        c.kind = Choice::InPlace;
        return;
    }
    if (!exact && path.size() >= LONG_PATH) c.target = path = long_form(path);
    Access access = Access::all;
    const HANDLE old = open_for_writing(path, c.err, access);
    if (c.err == ERROR_FILE_NOT_FOUND) return choose_new(c);
    if ((c.err == ERROR_SHARING_VIOLATION || c.err == ERROR_ACCESS_DENIED) && is_standard_output_at(path)) {
        c.kind = Choice::StandardOutput;
        return;
    }
    if (c.err != ERROR_SUCCESS) return fail(c, c.err);
    if (GetFileType(old) != FILE_TYPE_DISK) return as_it_is(c, old);
    c.exists = true;
    choose_existing(old, access, c);
}

} // namespace win_out
