// The epoch file on Windows: a temporary file beside the target, held open from its creation
// until it has been renamed over the target (or deleted), so that no other process can come
// between the two. Which of the states above the seam a name is in, the system says: the name is
// opened first and its handle asked (GetFileType), and GetFullPathNameW turns only the names it
// takes for devices into \\.\ paths.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <new>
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

// Renames the file that handle has open to the absolute path to, replacing what is there when
// replace is set.
bool rename_to(HANDLE handle, const std::wstring& to, bool replace) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(to.begin(), to.end(), info->FileName);
    const auto size = static_cast<DWORD>(buffer.size());
    // The first member is a BOOLEAN in FileRenameInfo and a flags word in FileRenameInfoEx.
    auto* flags = reinterpret_cast<DWORD*>(buffer.data());
    *flags = (replace ? RENAME_REPLACE : 0) | RENAME_POSIX;
    if (SetFileInformationByHandle(handle, FILE_RENAME_INFO_EX_CLASS, info, size)) return true;
    const DWORD err = GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) return false;
    *flags = 0;
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileRenameInfo, info, size) != 0;
}

// Renames and removals wait while another process has the target open for a moment (another run
// replacing it too, a virus scanner, an indexer): Windows then refuses them. The refusal counts
// after about a second.
constexpr DWORD PATIENCE_MS = 1000;

bool is_momentary(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

// The old content of a file written in place is kept in memory up to this size, else in a
// temporary file of the system's temporary folder.
constexpr std::uint64_t IN_MEMORY = std::uint64_t{16} << 20;
constexpr DWORD COPY_CHUNK = DWORD{1} << 20;

bool seek(HANDLE file, std::uint64_t to) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(to);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

bool write_all(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD part = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, part, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Reads exactly size bytes.
bool read_all(HANDLE file, char* data, DWORD size) {
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(file, data, size, &got, nullptr)) return false;
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        data += got;
        size -= got;
    }
    return true;
}

// A copy of the old content of a file written in place, put back after a failure or a console
// event. Writing it back never needs more room on the disk: it goes over the file's own
// clusters, and the file is then cut to its old size.
class Backup {
public:
    Backup() = default;
    ~Backup() {
        if (spill_ != INVALID_HANDLE_VALUE) CloseHandle(spill_);
    }
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Copies what file holds; false with the system's error code where no copy can be kept.
    bool take(HANDLE file, DWORD& err) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size) || !seek(file, 0)) return (err = GetLastError()), false;
        size_ = static_cast<std::uint64_t>(size.QuadPart);
        if (size_ <= IN_MEMORY) {
            try {
                memory_.resize(static_cast<std::size_t>(size_));
            } catch (const std::bad_alloc&) {
                return (err = ERROR_NOT_ENOUGH_MEMORY), false;
            }
            if (!read_all(file, memory_.data(), static_cast<DWORD>(size_))) return (err = GetLastError()), false;
            return true;
        }
        // Elsewhere: the system's temporary folder, removed when the run ends however it ends.
        std::wstring dir(MAX_PATH + 1, L'\0');
        const DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
        if (n == 0 || n > dir.size()) return (err = n == 0 ? GetLastError() : ERROR_PATH_NOT_FOUND), false;
        dir.resize(n);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && spill_ == INVALID_HANDLE_VALUE; ++attempt) {
            wchar_t suffix[16];
            swprintf(suffix, 16, L"%08x.tmp", static_cast<unsigned>(random()));
            spill_ = CreateFileW((dir + L"epochlist-" + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (spill_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
        }
        if (spill_ == INVALID_HANDLE_VALUE) return (err = GetLastError()), false;
        if (!copy(file, spill_)) return (err = GetLastError()), false;
        return true;
    }

    // Writes the copy back over file from its start and cuts file there.
    bool restore(HANDLE file) const {
        if (!seek(file, 0)) return false;
        if (spill_ == INVALID_HANDLE_VALUE) {
            if (!write_all(file, memory_.data(), memory_.size())) return false;
        } else if (!seek(spill_, 0) || !copy(spill_, file)) {
            return false;
        }
        return SetEndOfFile(file) != 0;
    }

private:
    // Copies size_ bytes from the position of from to that of to.
    bool copy(HANDLE from, HANDLE to) const {
        std::vector<char> chunk(COPY_CHUNK);
        for (std::uint64_t left = size_; left > 0;) {
            const DWORD part = left < COPY_CHUNK ? static_cast<DWORD>(left) : COPY_CHUNK;
            if (!read_all(from, chunk.data(), part) || !write_all(to, chunk.data(), part)) return false;
            left -= part;
        }
        return true;
    }

    std::string memory_;
    HANDLE spill_ = INVALID_HANDLE_VALUE;
    std::uint64_t size_ = 0;
};

// Where the lines go (the states above the seam): a temporary file that replaces the target, the
// target itself written in place, a device, pipe or console written as it is, or the program's
// own standard output at its position.
enum class Mode { None, Replace, InPlace, Direct, Stdout };

// write(), commit(), abandon() and the console control handler (Ctrl-C, Ctrl-Break, a closed
// window), which runs on a thread of its own, take this lock: the handler acts only between two
// writes, and after it nothing writes or renames.
SRWLOCK g_lock = SRWLOCK_INIT;

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// What the replaced file was, for the new one to take over.
struct Identity {
    DWORD attributes = 0;      // hidden, system, archive, not indexed, encrypted, compressed
    LARGE_INTEGER created{};
    PSECURITY_DESCRIPTOR security = nullptr; // its access list, when it could be read
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        if (security != nullptr) LocalFree(security);
    }
};

constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED |
                                  FILE_ATTRIBUTE_COMPRESSED;

// The attributes that CreateFileW gives a new file (compression is set afterwards).
constexpr DWORD CREATED_ATTRIBUTES = KEPT_ATTRIBUTES & ~FILE_ATTRIBUTE_COMPRESSED;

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

// Whether the temporary file can carry what the replaced file has that CreateFileW alone does
// not give: compression, and encryption where the folder refused it.
bool carries(HANDLE temp, const Identity& id) {
    if ((id.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD got = 0;
        if (!DeviceIoControl(temp, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &got, nullptr))
            return false;
    }
    if ((id.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(temp, FileBasicInfo, &basic, sizeof basic) ||
            (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
            return false;
    }
    return true;
}

// Whether path is in the system's device namespace (\\.\COM1, \\.\pipe\name, \\.\PhysicalDrive0)
// rather than a file's path written with \\.\ (\\.\C:\dir\file, \\.\UNC\..., \\.\Volume{...}\...).
bool in_device_namespace(const std::wstring& path) {
    if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[1]) || path[2] != L'.' ||
        !is_separator(path[3]))
        return false;
    const std::wstring rest = path.substr(4);
    const bool drive_path = rest.size() >= 3 && rest[1] == L':' && is_separator(rest[2]);
    const auto starts = [&rest](const wchar_t* word) {
        const std::size_t n = std::char_traits<wchar_t>::length(word);
        return rest.size() > n && CompareStringOrdinal(rest.c_str(), static_cast<int>(n), word, static_cast<int>(n), TRUE) == CSTR_EQUAL;
    };
    return !drive_path && !starts(L"UNC\\") && !starts(L"Volume{");
}

// The unnamed stream written out ("file.txt::$DATA") is the file itself.
void drop_data_stream(std::wstring& path) {
    constexpr std::wstring_view suffix = L"::$DATA";
    if (path.size() > suffix.size() &&
        CompareStringOrdinal(path.c_str() + path.size() - suffix.size(), static_cast<int>(suffix.size()), suffix.data(),
                             static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL)
        path.resize(path.size() - suffix.size());
}

// Whether the last part of path names a stream of a file (file.txt:stream).
bool names_a_stream(const std::wstring& path) {
    const std::size_t sep = last_separator(path);
    return sep != std::wstring::npos && path.find(L':', sep) != std::wstring::npos;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// Whether path leads to the file that handle has open.
bool names_the_file(const std::wstring& path, HANDLE handle) {
    const HANDLE other = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool same = same_file(other, handle);
    CloseHandle(other);
    return same;
}

// Whether another process has the file at path open without sharing its deletion, so that no
// rename can replace it.
bool is_held(const std::wstring& path) {
    const HANDLE probe =
        CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(probe);
    return false;
}

// Whether handle has the very file open that standard output is redirected to.
bool is_standard_output(HANDLE handle) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK && same_file(handle, out);
}

// What the console control handler puts right before the process ends.
class Guarded {
public:
    // Leaves what a failure or a console event leaves. Called with the lock held.
    virtual void undo() = 0;

protected:
    ~Guarded() = default;
};

Guarded* g_guarded = nullptr;

BOOL WINAPI end_on_interrupt(DWORD) {
    // The lock is kept: the process ends with this event, and nothing may write or rename after.
    AcquireSRWLockExclusive(&g_lock);
    if (g_guarded != nullptr) g_guarded->undo();
    // Windows' own status for a process that Ctrl-C or Ctrl-Break ended.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

} // namespace

struct OutputFile::State final : Guarded {
    HANDLE file = INVALID_HANDLE_VALUE;
    Mode mode = Mode::None;
    std::wstring target; // Replace: where the list ends up, the file a link names, absolute
    Backup backup;       // InPlace: the old content
    bool touched = false; // InPlace: the file no longer holds its old content
    std::uint64_t written = 0;
    std::string reason;

    bool fail(DWORD code) {
        reason = error_text(code);
        return false;
    }

    // No temporary file, and the old content of a file written in place.
    void undo() override {
        if (mode == Mode::Replace) set_delete(file, true);
        if (mode == Mode::InPlace && touched && backup.restore(file)) touched = false;
    }

    // Closes the file (standard output stays open) and forgets it. Called with the lock held.
    void close();

    // Hands the open file to the console control handler.
    void guard();

    // Writes through handle as it is: a device, a pipe, a console.
    bool as_it_is(HANDLE handle) {
        // Which may be the console: the messages so far come first.
        show_console_messages();
        file = handle;
        mode = Mode::Direct;
        return true;
    }

    // Writes path in place, with a copy of its old content kept first; creates it where create.
    bool open_in_place(const std::wstring& path, bool create) {
        // Not shared for writing: no other writer comes between, and no second run.
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
        DWORD err = ERROR_SUCCESS;
        if (!backup.take(file, err) || !seek(file, 0)) {
            if (err == ERROR_SUCCESS) err = GetLastError();
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
            reason = "no copy of its old content can be kept: " + error_text(err);
            return false;
        }
        mode = Mode::InPlace;
        guard();
        return true;
    }

    bool open_replacement(std::wstring target_path, bool exists, const Identity& id);
};

void OutputFile::State::guard() {
    const Locked locked;
    g_guarded = this;
}

void OutputFile::State::close() {
    if (mode != Mode::Stdout && file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    mode = Mode::None;
    if (g_guarded == this) g_guarded = nullptr;
}

// Creates the temporary file ".<name>.epochlist-XXXXXX" beside target; falls back to writing in
// place where the folder takes no new file, or lets none go, or the new file could not carry the
// old one's compression or encryption.
bool OutputFile::State::open_replacement(std::wstring target_path, bool exists, const Identity& id) {
    const std::size_t sep = last_separator(target_path);
    const std::wstring dir = sep == std::wstring::npos ? L"" : target_path.substr(0, sep + 1);
    const std::wstring name = cut_name(sep == std::wstring::npos ? target_path : target_path.substr(sep + 1));
    std::wstring prefix = dir + L"." + name + L".epochlist-";
    if (prefix.size() + 6 >= LONG_PATH && prefix.rfind(L"\\\\?\\", 0) != 0) {
        prefix = long_form(prefix);
        target_path = long_form(target_path);
    }
    std::random_device random;
    const auto temp_name = [&] {
        wchar_t suffix[8];
        swprintf(suffix, 8, L"%06x", random() & 0xFFFFFFu);
        return prefix + suffix;
    };
    DWORD err = ERROR_FILE_EXISTS;
    const DWORD attributes = (id.attributes & CREATED_ATTRIBUTES) != 0 ? id.attributes & CREATED_ATTRIBUTES
                                                                        : FILE_ATTRIBUTE_NORMAL;
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        // Not shared for deletion or writing: no other process can rename, delete or hold it in
        // a way that keeps it from being renamed. It is marked for deletion at once, so that it
        // goes when the process ends however it ends; the mark is taken back only during each
        // rename.
        file = CreateFileW(temp_name().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ,
                           nullptr, CREATE_NEW, attributes, nullptr);
        err = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (file == INVALID_HANDLE_VALUE) {
        // A folder that takes no new file: an existing file is written in place.
        if (exists && err == ERROR_ACCESS_DENIED) return open_in_place(target_path, false);
        return fail(err);
    }
    mode = Mode::Replace;
    set_delete(file, true);
    guard();
    // A folder that takes new names and lets none go (append-only) refuses the first rename of
    // the new, empty file: nothing more is made there, and the list is written in place.
    bool lets_go = true;
    {
        const Locked locked;
        set_delete(file, false);
        lets_go = rename_to(file, temp_name(), false) || GetLastError() != ERROR_ACCESS_DENIED;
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

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->mode != Mode::None) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path_text, std::uint64_t /*list_size*/) {
    State& s = *state_;
    static const bool handler = SetConsoleCtrlHandler(end_on_interrupt, TRUE) != 0;
    (void)handler;
    // The name exactly as the command line gave it, lone surrogates included. A \\?\ path goes
    // to the system as it is (a trailing dot or space stays); any other is made absolute as the
    // system makes it, which turns the names it takes for devices into \\.\ paths.
    const std::wstring given = wide_from_wtf8(path_text);
    if (given.empty()) return s.fail(ERROR_PATH_NOT_FOUND);
    const bool exact = given.rfind(L"\\\\?\\", 0) == 0;
    std::wstring path = exact ? given : full_path_of(given);
    drop_data_stream(path);
    if (!exact && in_device_namespace(path)) {
        show_console_messages();
        const HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE) return s.fail(GetLastError());
        return s.as_it_is(device);
    }
    // A stream of a file is written in place; no rename can put one in its place.
    if (names_a_stream(path)) return s.open_in_place(path, true);
    if (!exact && path.size() >= LONG_PATH) path = long_form(path);

    // Opened first, once, as a plain open would open it for writing (so a file we may not write
    // is refused), without truncating it; the handle says what it is. With the right to delete
    // it where that is shared: a process holding it without sharing its deletion would keep the
    // new file from taking its place.
    HANDLE old = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD err = old == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    const bool held = err == ERROR_SHARING_VIOLATION;
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) {
        old = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        err = old == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return s.fail(err);

    Identity id;
    std::wstring target = path;
    const bool exists = err == ERROR_SUCCESS;
    if (exists) {
        if (GetFileType(old) != FILE_TYPE_DISK) return s.as_it_is(old);
        if (is_standard_output(old)) {
            CloseHandle(old);
            // The messages so far come first, then the list at the position they end at.
            show_console_messages();
            s.file = GetStdHandle(STD_OUTPUT_HANDLE);
            s.mode = Mode::Stdout;
            return true;
        }
        read_identity(old, id);
        FILE_BASIC_INFO basic{};
        // Marked read-only (the file a link leads to, not the link): refused as a plain open is.
        if (GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            CloseHandle(old);
            return s.fail(ERROR_ACCESS_DENIED);
        }
        // The file a link leads to, where the system's name for it still names this file (a
        // name it normalised, "q." as "q", would name another).
        std::wstring final_path = final_path_of(old);
        if (!final_path.empty() && names_the_file(final_path, old)) target = std::move(final_path);
        CloseHandle(old);
        // Held by a process that does not share its deletion: in use, unless it lets go soon.
        for (DWORD waited_ms = 0, wait_ms = 1; held && is_held(target); wait_ms = std::min<DWORD>(wait_ms * 2, 64)) {
            if (waited_ms >= PATIENCE_MS) return s.fail(ERROR_SHARING_VIOLATION);
            Sleep(wait_ms);
            waited_ms += wait_ms;
        }
    } else {
        // A name that is listed in its folder but leads nowhere is a dangling link: the file it
        // names is created for a moment, to learn where it is, and becomes the target.
        WIN32_FIND_DATAW found;
        const HANDLE listed = path.find_first_of(L"*?<>\"", last_separator(path) + 1) == std::wstring::npos
                                  ? FindFirstFileW(path.c_str(), &found)
                                  : INVALID_HANDLE_VALUE;
        DWORD list_err = listed == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (listed != INVALID_HANDLE_VALUE) {
            FindClose(listed);
            // Only the name itself: the pattern "q." finds "q" too.
            const std::wstring last = path.substr(last_separator(path) + 1);
            if (CompareStringOrdinal(found.cFileName, -1, last.c_str(), -1, TRUE) != CSTR_EQUAL)
                list_err = ERROR_FILE_NOT_FOUND;
        }
        // Wine lists a host's dangling link with ERROR_NO_MORE_FILES.
        if (list_err != ERROR_FILE_NOT_FOUND && list_err != ERROR_PATH_NOT_FOUND && list_err != ERROR_INVALID_NAME) {
            // Not CREATE_NEW, which a host's link refuses as an existing name.
            const HANDLE named = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            if (named == INVALID_HANDLE_VALUE) return s.fail(GetLastError());
            const bool made_here = GetLastError() != ERROR_ALREADY_EXISTS;
            std::wstring final_path = final_path_of(named);
            if (made_here) set_delete(named, true);
            CloseHandle(named);
            if (!final_path.empty()) target = std::move(final_path);
        }
    }
    return s.open_replacement(std::move(target), exists, id);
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
    if (s.mode == Mode::Replace) {
        // Renamed through the handle that wrote it, retried while the target is held for a
        // moment; the deletion mark is off only during each attempt.
        for (DWORD waited_ms = 0, wait_ms = 1;; wait_ms = std::min<DWORD>(wait_ms * 2, 64)) {
            // While it is held, the mark stays and no rename is tried.
            if (is_held(s.target)) {
                failure = ERROR_SHARING_VIOLATION;
            } else {
                const Locked locked;
                if (!set_delete(s.file, false)) {
                    failure = GetLastError();
                    break;
                }
                const bool renamed = rename_to(s.file, s.target, true);
                failure = renamed ? ERROR_SUCCESS : GetLastError();
                if (renamed) {
                    s.close();
                    return true;
                }
                set_delete(s.file, true);
            }
            if (!is_momentary(failure) || waited_ms >= PATIENCE_MS) break;
            Sleep(wait_ms);
            waited_ms += wait_ms;
        }
    } else {
        const Locked locked;
        // In place: cut after the new list; Direct: what the device or pipe keeps is its own.
        if (s.mode == Mode::InPlace && (!seek(s.file, s.written) || !SetEndOfFile(s.file))) failure = GetLastError();
        if (failure == ERROR_SUCCESS) {
            const HANDLE file = s.mode == Mode::Stdout ? INVALID_HANDLE_VALUE : s.file;
            s.file = INVALID_HANDLE_VALUE;
            s.close();
            if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) failure = GetLastError();
            return failure == ERROR_SUCCESS || s.fail(failure);
        }
    }
    abandon();
    return s.fail(failure);
}

void OutputFile::abandon() {
    State& s = *state_;
    const Locked locked;
    if (s.mode == Mode::None) return;
    s.undo();
    s.close();
}
