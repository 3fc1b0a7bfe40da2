// The epoch file on Windows: a temporary file beside the target, held open from its creation
// until it has been renamed over the target (or deleted), so that no other process can come
// between the two.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cwctype>
#include <random>
#include <string>
#include <vector>

#include "app/console_windows.hpp"
#include "app/output_file.hpp"
#include "app/wtf8_windows.hpp"

const std::string_view LINE_BREAK = "\r\n";

namespace {

// The information classes of the rename and the deletion that follow POSIX semantics (Windows
// 10 1709 and later); older systems and Wine refuse them, and the plain classes are used.
constexpr auto FILE_DISPOSITION_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto FILE_RENAME_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD DISPOSITION_DELETE = 0x1, DISPOSITION_POSIX = 0x2;
constexpr DWORD RENAME_REPLACE = 0x1, RENAME_POSIX = 0x2;

// A temporary name is ".<name>.epochlist-XXXXXX": <name> is cut so that the whole stays within
// 255 UTF-16 units (NTFS) and 255 UTF-8 bytes (ext4 and most other file systems under Wine).
constexpr std::size_t NAME_LIMIT = 255 - std::char_traits<wchar_t>::length(L"..epochlist-XXXXXX");

// From this length on, paths go to the system as \\?\ paths, which have no 260-unit limit.
constexpr std::size_t LONG_PATH = MAX_PATH - 12;

// The system's message for a Win32 error code, as UTF-8 without the closing period.
std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n > 0 ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text != nullptr) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    return wtf8_from_wide(w);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::size_t last_separator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

// Whether name (the last part of a path) is one of the device names that Windows finds in
// every folder: CON, NUL, AUX, PRN, COM0-9, LPT0-9 (also with a superscript 1, 2 or 3),
// CONIN$, CONOUT$, in any case, with or without an extension, spaces or a colon after them.
bool is_device_name(std::wstring name) {
    if (const std::size_t stop = name.find_first_of(L".:"); stop != std::wstring::npos) name.resize(stop);
    while (!name.empty() && name.back() == L' ') name.pop_back();
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    if (name == L"CON" || name == L"NUL" || name == L"AUX" || name == L"PRN" || name == L"CONIN$" || name == L"CONOUT$")
        return true;
    if (name.size() != 4 || (name.compare(0, 3, L"COM") != 0 && name.compare(0, 3, L"LPT") != 0)) return false;
    const wchar_t n = name[3];
    return (n >= L'0' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3';
}

// Whether path names a device rather than a file on disk: \\.\pipe\name, \\.\COM12, a device
// name, or a \\?\ path that is neither a drive nor a share (\\?\GLOBALROOT\...).
bool names_a_device(const std::wstring& path) {
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && is_separator(path[3])) {
        if (path[2] == L'.') return true;
        if (path[2] == L'?') {
            const std::wstring rest = path.substr(4);
            const bool drive = rest.size() >= 2 && rest[1] == L':';
            const bool unc = rest.size() >= 4 && (rest.compare(0, 3, L"UNC") == 0 || rest.compare(0, 3, L"unc") == 0) &&
                             is_separator(rest[3]);
            return !drive && !unc;
        }
    }
    const std::size_t sep = last_separator(path);
    std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    if (sep == std::wstring::npos && name.size() >= 2 && name[1] == L':') name.erase(0, 2); // "C:CON"
    return is_device_name(name);
}

// The absolute form of path (drive-relative names such as C:file.txt included), or path itself
// when the system cannot make one.
std::wstring full_path_of(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return path;
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);
    }
}

// The \\?\ form of an absolute path, which the system takes at any length as it is.
std::wstring long_form(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path of the file that handle has open, with every link followed (\\?\C:\..., or
// \\?\UNC\...), or nothing where the system has no name with a drive for it.
std::wstring final_path_of(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

// The first units of name that make at most NAME_LIMIT UTF-16 units and NAME_LIMIT UTF-8 bytes,
// ending on a whole character.
std::wstring cut_name(const std::wstring& name) {
    std::size_t units = 0, bytes = 0;
    while (units < name.size()) {
        const wchar_t c = name[units];
        const bool pair = IS_HIGH_SURROGATE(c) && units + 1 < name.size() && IS_LOW_SURROGATE(name[units + 1]);
        const std::size_t n_units = pair ? 2 : 1;
        const std::size_t n_bytes = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (units + n_units > NAME_LIMIT || bytes + n_bytes > NAME_LIMIT) break;
        units += n_units;
        bytes += n_bytes;
    }
    return name.substr(0, units);
}

// Marks the file that handle has open for deletion when its last handle closes (yes = true),
// or takes the mark back.
bool set_delete(HANDLE handle, bool yes) {
    DWORD flags = yes ? DISPOSITION_DELETE | DISPOSITION_POSIX : 0; // FILE_DISPOSITION_INFO_EX
    if (SetFileInformationByHandle(handle, FILE_DISPOSITION_INFO_EX_CLASS, &flags, sizeof flags)) return true;
    FILE_DISPOSITION_INFO plain{static_cast<BOOLEAN>(yes)};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain) != 0;
}

// Empties a file written in place, then marks it for deletion if the handle may delete it. The
// mark can still come to nothing (under Wine, the host may refuse the removal at the close), so
// the file is emptied first in any case.
void empty_and_delete(HANDLE handle, bool can_delete) {
    FILE_END_OF_FILE_INFO end{};
    SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
    if (can_delete) set_delete(handle, true);
}

// Renames the file that handle has open to the absolute path to, replacing what is there.
bool rename_to(HANDLE handle, const std::wstring& to) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(to.begin(), to.end(), info->FileName);
    const auto size = static_cast<DWORD>(buffer.size());
    // The first member is a BOOLEAN in FileRenameInfo and a flags word in FileRenameInfoEx.
    auto* flags = reinterpret_cast<DWORD*>(buffer.data());
    *flags = RENAME_REPLACE | RENAME_POSIX;
    if (SetFileInformationByHandle(handle, FILE_RENAME_INFO_EX_CLASS, info, size)) return true;
    const DWORD err = GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) return false;
    *flags = 0;
    info->ReplaceIfExists = TRUE;
    return SetFileInformationByHandle(handle, FileRenameInfo, info, size) != 0;
}

// Renames, retrying while another process has the target open for a moment (another run
// replacing it too, a virus scanner, an indexer): Windows then refuses the rename. The refusal
// counts after about a second.
bool replace_with(HANDLE handle, const std::wstring& to) {
    DWORD waited_ms = 0;
    for (DWORD wait_ms = 1;; wait_ms = std::min<DWORD>(wait_ms * 2, 64)) {
        if (rename_to(handle, to)) return true;
        const DWORD err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || waited_ms >= 1000) {
            SetLastError(err);
            return false;
        }
        Sleep(wait_ms);
        waited_ms += wait_ms;
    }
}

enum class Mode { Replace, InPlace, Direct };

// What the console control handler (Ctrl-C, Ctrl-Break, a closed window) cleans up. It runs on
// a thread of its own, so the lock keeps it and a rename or a removal apart.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_file = INVALID_HANDLE_VALUE; // the file being written
Mode g_mode = Mode::Direct;
bool g_can_delete = false;            // g_file was opened with the right to delete it

BOOL WINAPI end_on_interrupt(DWORD) {
    // The lock is kept: the process ends with this event, and nothing may rename after it.
    AcquireSRWLockExclusive(&g_lock);
    // A temporary file is marked for deletion from its creation; one written in place is
    // removed, or left empty where it cannot be removed. Its last handle closes as the process
    // ends.
    if (g_mode == Mode::Replace) set_delete(g_file, true);
    if (g_mode == Mode::InPlace) empty_and_delete(g_file, g_can_delete);
    // Windows' own status for a process that Ctrl-C or Ctrl-Break ended.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// What the replaced file was, for the new one to take over.
struct Identity {
    DWORD attributes = 0;      // hidden, system, archive, not indexed
    LARGE_INTEGER created{};
    PSECURITY_DESCRIPTOR security = nullptr; // its access list, when it could be read
    ~Identity() {
        if (security != nullptr) LocalFree(security);
    }
};

constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void read_identity(HANDLE file, Identity& id) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        id.attributes = basic.FileAttributes & KEPT_ATTRIBUTES;
        id.created = basic.CreationTime;
    }
    // Wine makes the access list up from the host's permission bits, and turns a copy of it into
    // wider ones (rw-r--r-- becomes rwxrwxr-x): there the new file keeps the bits of any new file.
    static const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (under_wine) return;
    PACL dacl = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &id.security) != ERROR_SUCCESS)
        id.security = nullptr;
}

// Gives the new file the replaced file's creation time and access list. The attributes were
// given at its creation.
void take_identity(HANDLE file, const Identity& id) {
    FILE_BASIC_INFO basic{};
    basic.CreationTime = id.created;
    if (id.created.QuadPart != 0) SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    if (id.security == nullptr) return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(id.security, &present, &dacl, &defaulted) || !present ||
        !GetSecurityDescriptorControl(id.security, &control, &revision))
        return;
    // Inherited entries come from the folder again, as they did for the replaced file.
    const SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
}

} // namespace

struct OutputFile::State {
    HANDLE file = INVALID_HANDLE_VALUE;
    Mode mode = Mode::Direct;
    bool can_delete = false;
    std::wstring target; // where the list ends up: the file a link names, as an absolute path
    std::string reason;

    bool fail(DWORD code) {
        reason = error_text(code);
        return false;
    }

    // Hands the open file to the console control handler.
    void guard() {
        const Locked locked;
        g_file = file;
        g_mode = mode;
        g_can_delete = can_delete;
    }

    // Opens path as it is, through this one open: devices, pipes, streams.
    bool open_direct(const std::wstring& path, DWORD disposition) {
        // Which may be the console: the messages so far come first.
        show_console_messages();
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
        mode = Mode::Direct;
        return true;
    }

    // Writes an existing file in place, with the right to remove it after a failure if the
    // folder grants it.
    bool open_in_place(const std::wstring& path) {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        file = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, share, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        can_delete = file != INVALID_HANDLE_VALUE;
        if (!can_delete)
            file = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
        mode = Mode::InPlace;
        guard();
        return true;
    }
};

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->file != INVALID_HANDLE_VALUE) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path_text) {
    State& s = *state_;
    static const bool handler = SetConsoleCtrlHandler(end_on_interrupt, TRUE) != 0;
    (void)handler;
    // The name exactly as the command line gave it, lone surrogates included.
    const std::wstring path = wide_from_wtf8(path_text);
    if (path.empty()) return s.fail(ERROR_PATH_NOT_FOUND);
    if (names_a_device(path)) return s.open_direct(path, OPEN_EXISTING);

    std::wstring target = full_path_of(path);
    if (names_a_device(target)) return s.open_direct(path, OPEN_EXISTING);
    const std::size_t sep = last_separator(target);
    // A stream of a file (file.txt:stream) is written in place.
    if (sep != std::wstring::npos && target.find(L':', sep) != std::wstring::npos) return s.open_direct(target, CREATE_ALWAYS);
    if (target.size() >= LONG_PATH) target = long_form(target);

    Identity id;
    bool exists = false;
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        // What has no attributes yet exists (a FIFO under Wine) is opened as it is, once.
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return s.open_direct(target, OPEN_EXISTING);
        // A name that is listed in its folder but leads nowhere is a dangling link: the file it
        // names is created for a moment, to learn where it is, and becomes the target.
        WIN32_FIND_DATAW found;
        const HANDLE listed = target.find_first_of(L"*?<>\"", last_separator(target) + 1) == std::wstring::npos
                                  ? FindFirstFileW(target.c_str(), &found)
                                  : INVALID_HANDLE_VALUE;
        const DWORD list_err = listed == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (listed != INVALID_HANDLE_VALUE) FindClose(listed);
        if (err == ERROR_FILE_NOT_FOUND && list_err != ERROR_FILE_NOT_FOUND && list_err != ERROR_PATH_NOT_FOUND &&
            list_err != ERROR_INVALID_NAME) {
            const HANDLE named = CreateFileW(target.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (named == INVALID_HANDLE_VALUE) return s.fail(GetLastError());
            std::wstring final_path = final_path_of(named);
            LARGE_INTEGER size{};
            // Removed only while it is the empty file made here.
            if (GetFileSizeEx(named, &size) && size.QuadPart == 0) set_delete(named, true);
            else exists = true;
            CloseHandle(named);
            if (!final_path.empty()) target = std::move(final_path);
        }
    } else {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return s.open_direct(target, OPEN_EXISTING);
        // A file marked read-only stays as it is, as it would under a plain open.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return s.fail(ERROR_ACCESS_DENIED);
        exists = true;
        // Opened (links followed, as any link, even one made outside Windows, is) to learn the
        // file's own path and what the new file takes over from it.
        HANDLE named = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (named == INVALID_HANDLE_VALUE)
            named = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (named != INVALID_HANDLE_VALUE) {
            if (GetFileType(named) != FILE_TYPE_DISK) {
                CloseHandle(named);
                return s.open_direct(target, OPEN_EXISTING);
            }
            read_identity(named, id);
            std::wstring final_path = final_path_of(named);
            CloseHandle(named);
            if (!final_path.empty()) target = std::move(final_path);
        }
    }

    // ".<name>.epochlist-XXXXXX" beside the target.
    const std::size_t target_sep = last_separator(target);
    const std::wstring dir = target_sep == std::wstring::npos ? L"" : target.substr(0, target_sep + 1);
    const std::wstring name = cut_name(target_sep == std::wstring::npos ? target : target.substr(target_sep + 1));
    std::wstring prefix = dir + L"." + name + L".epochlist-";
    if (prefix.size() + 6 >= LONG_PATH && prefix.rfind(L"\\\\?\\", 0) != 0) {
        prefix = long_form(prefix);
        target = long_form(target);
    }
    std::random_device random;
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        wchar_t suffix[8];
        swprintf(suffix, 8, L"%06x", random() & 0xFFFFFFu);
        const std::wstring temp = prefix + suffix;
        // Not shared for deletion: no other process can rename, delete or hold it in a way that
        // keeps it from being renamed. It is marked for deletion at once, so that it goes when
        // the process ends however it ends, until the mark is taken back for the rename.
        s.file = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             id.attributes != 0 ? id.attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (s.file != INVALID_HANDLE_VALUE) {
            s.mode = Mode::Replace;
            s.can_delete = true;
            set_delete(s.file, true);
            s.guard();
            if (exists) take_identity(s.file, id);
            s.target = std::move(target);
            return true;
        }
        err = GetLastError();
    }
    // A folder that takes no new file: write an existing file in place.
    if (exists && err == ERROR_ACCESS_DENIED && s.open_in_place(target)) {
        s.target = std::move(target);
        return true;
    }
    return s.fail(err);
}

bool OutputFile::write(const char* data, std::size_t size) {
    State& s = *state_;
    while (size > 0) {
        const DWORD part = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(s.file, data, part, &written, nullptr)) return s.fail(GetLastError());
        if (written == 0) return s.fail(ERROR_DISK_FULL);
        data += written;
        size -= written;
    }
    return true;
}

bool OutputFile::commit() {
    State& s = *state_;
    DWORD failure = ERROR_SUCCESS;
    {
        const Locked locked;
        if (s.mode == Mode::Replace) {
            // Renamed through the handle that wrote it, with the deletion mark taken back first.
            if (!set_delete(s.file, false) || !replace_with(s.file, s.target)) {
                failure = GetLastError();
                set_delete(s.file, true);
            }
        }
        s.mode = Mode::Direct; // nothing left to clean up
        g_file = INVALID_HANDLE_VALUE;
        g_mode = Mode::Direct;
    }
    const HANDLE file = s.file;
    s.file = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file) && failure == ERROR_SUCCESS) failure = GetLastError();
    return failure == ERROR_SUCCESS || s.fail(failure);
}

void OutputFile::abandon() {
    State& s = *state_;
    const Locked locked;
    if (s.file == INVALID_HANDLE_VALUE) return;
    // A file written in place is removed, or emptied where it cannot be removed.
    if (s.mode == Mode::Replace) set_delete(s.file, true);
    if (s.mode == Mode::InPlace) empty_and_delete(s.file, s.can_delete);
    CloseHandle(s.file);
    s.file = INVALID_HANDLE_VALUE;
    s.mode = Mode::Direct;
    g_file = INVALID_HANDLE_VALUE;
    g_mode = Mode::Direct;
}
