// The epoch file on Windows: wide-character paths, a temporary file beside the target, replaced
// by a rename that overwrites.
#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

#include "app/output_file.hpp"

const std::string_view LINE_BREAK = "\r\n";

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The system's message for a Win32 error code, as UTF-8 without the closing period.
std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n > 0 ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text != nullptr) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    const int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), size, nullptr, nullptr);
    return s;
}

// A path the wide-character calls take at any length: long ones are made absolute and
// prefixed with \\?\ (which turns off the 260-character limit).
std::wstring full_path(const std::wstring& path) {
    if (path.size() < 240 || path.rfind(L"\\\\?\\", 0) == 0) return path;
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(written);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::size_t last_separator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

enum class Mode { Replace, InPlace, Direct };

// What the console control handler (Ctrl-C, Ctrl-Break, a closed window) deletes. It runs on a
// thread of its own, so the lock keeps it and a rename or a removal apart.
SRWLOCK g_lock = SRWLOCK_INIT;
const std::wstring* g_remove_path = nullptr;

BOOL WINAPI remove_on_interrupt(DWORD) {
    // The lock is kept: the process ends with this event, and nothing may rename after it.
    AcquireSRWLockExclusive(&g_lock);
    if (g_remove_path != nullptr) DeleteFileW(g_remove_path->c_str());
    return FALSE; // the default handler ends the process
}

// Renames from over to, replacing it. While another process has the target open for a moment
// (another run replacing it too, a virus scanner, an indexer), Windows refuses the rename;
// it is tried again for about a second before the refusal counts.
bool replace(const std::wstring& from, const std::wstring& to) {
    DWORD waited_ms = 0;
    for (DWORD wait_ms = 1;; wait_ms = std::min<DWORD>(wait_ms * 2, 64)) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        const DWORD err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || waited_ms >= 1000) {
            SetLastError(err);
            return false;
        }
        Sleep(wait_ms);
        waited_ms += wait_ms;
    }
}

class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&g_lock); }
    ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

} // namespace

struct OutputFile::State {
    HANDLE file = INVALID_HANDLE_VALUE;
    Mode mode = Mode::Direct;
    std::wstring target;
    std::wstring temp;
    std::string reason;

    bool fail(DWORD code) {
        reason = error_text(code);
        return false;
    }

    bool open_as_is(const std::wstring& path, DWORD disposition, Mode how) {
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
        mode = how;
        target = path;
        return true;
    }
};

OutputFile::OutputFile() : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() {
    if (state_->file != INVALID_HANDLE_VALUE || state_->mode != Mode::Direct) abandon();
}

const std::string& OutputFile::reason() const { return state_->reason; }

bool OutputFile::open(const std::string& path_text) {
    State& s = *state_;
    static const bool handler = SetConsoleCtrlHandler(remove_on_interrupt, TRUE) != 0;
    (void)handler;
    std::wstring target = full_path(widen(path_text));

    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return s.fail(ERROR_ACCESS_DENIED);
    if (exists) {
        // What is not a file on disk (NUL, CON, a pipe), or a directory, is opened as it is.
        HANDLE probe = CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        bool as_is = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (probe != INVALID_HANDLE_VALUE) {
            as_is = as_is || GetFileType(probe) != FILE_TYPE_DISK;
            // A symbolic link is followed to the file it names, and the link stays.
            if (!as_is && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                const DWORD n = GetFinalPathNameByHandleW(probe, nullptr, 0, FILE_NAME_NORMALIZED);
                std::wstring final_path(n, L'\0');
                const DWORD written = GetFinalPathNameByHandleW(probe, final_path.data(), n, FILE_NAME_NORMALIZED);
                if (written > 0 && written < n) {
                    final_path.resize(written);
                    target = final_path;
                }
            }
            CloseHandle(probe);
        }
        if (as_is) return s.open_as_is(target, CREATE_ALWAYS, Mode::Direct);
    }

    // ".<name>.epochlist-XXXXXX" beside the target.
    const std::size_t sep = last_separator(target);
    const std::wstring dir = sep == std::wstring::npos ? L"" : target.substr(0, sep + 1);
    std::wstring name = sep == std::wstring::npos ? target : target.substr(sep + 1);
    if (name.size() > 200) {
        name.resize(200);
        if (IS_HIGH_SURROGATE(name.back())) name.pop_back();
    }
    std::random_device random;
    const Locked locked;
    DWORD err = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        wchar_t suffix[8];
        swprintf(suffix, 8, L"%06x", random() & 0xFFFFFFu);
        std::wstring temp = dir + L"." + name + L".epochlist-" + suffix;
        s.file = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (s.file != INVALID_HANDLE_VALUE) {
            s.mode = Mode::Replace;
            s.target = std::move(target);
            s.temp = std::move(temp);
            g_remove_path = &s.temp;
            return true;
        }
        err = GetLastError();
    }
    // A directory that takes no new file: write an existing file in place.
    if (exists && err == ERROR_ACCESS_DENIED) {
        if (!s.open_as_is(target, TRUNCATE_EXISTING, Mode::InPlace)) return false;
        g_remove_path = &s.target;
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
    const HANDLE file = s.file;
    s.file = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file)) {
        const DWORD err = GetLastError();
        abandon();
        return s.fail(err);
    }
    const Locked locked;
    bool ok = true;
    if (s.mode == Mode::Replace && !replace(s.temp, s.target)) {
        ok = s.fail(GetLastError());
        DeleteFileW(s.temp.c_str());
    }
    s.mode = Mode::Direct;
    g_remove_path = nullptr;
    return ok;
}

void OutputFile::abandon() {
    State& s = *state_;
    const Locked locked;
    if (s.mode == Mode::InPlace && s.file != INVALID_HANDLE_VALUE && !DeleteFileW(s.target.c_str())) {
        // Emptied where it cannot be removed.
        FILE_END_OF_FILE_INFO end{};
        SetFileInformationByHandle(s.file, FileEndOfFileInfo, &end, sizeof end);
    }
    if (s.file != INVALID_HANDLE_VALUE) CloseHandle(s.file);
    s.file = INVALID_HANDLE_VALUE;
    if (s.mode == Mode::Replace) DeleteFileW(s.temp.c_str());
    s.mode = Mode::Direct;
    g_remove_path = nullptr;
}
