// Handles and sharing on Windows: reading and writing through a handle, the deletion mark and
// the rename, who else holds a file, and whether two handles are one file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "app/windows/console.hpp"
#include "app/windows/units.hpp"

namespace win_out {

namespace {

// The information classes of the rename and the deletion that follow POSIX semantics (Windows
// 10 1709 and later); older systems and Wine refuse them, and the plain classes are used.
constexpr auto FILE_DISPOSITION_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto FILE_RENAME_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD DISPOSITION_DELETE = 0x1, DISPOSITION_POSIX = 0x2;
constexpr DWORD RENAME_REPLACE = 0x1, RENAME_POSIX = 0x2;

// A file's number within its volume and the volume's serial, each 0 where the system cannot
// give it: one file has one number, so different known numbers are different files, and equal
// numbers are one file only on one volume that both serials name.
Same by_number(const void* x, const void* y, std::size_t size, std::uint64_t x_volume, std::uint64_t y_volume) {
    static constexpr unsigned char unknown[16] = {};
    if (std::memcmp(x, unknown, size) == 0 || std::memcmp(y, unknown, size) == 0) return Same::unknown;
    if (std::memcmp(x, y, size) != 0) return Same::no;
    if (x_volume == 0 || y_volume == 0) return Same::unknown;
    return x_volume == y_volume ? Same::yes : Same::no;
}

// The file IDs of a and b (FileIdInfo, which asks no access right of the handle). Wine leaves
// the volume 0 where it cannot tell it (a handle a host shell handed down, a tmpfs).
Same by_file_id(HANDLE a, HANDLE b) {
    FILE_ID_INFO x{}, y{};
    if (!GetFileInformationByHandleEx(a, FileIdInfo, &x, sizeof x) ||
        !GetFileInformationByHandleEx(b, FileIdInfo, &y, sizeof y))
        return Same::unknown;
    return by_number(&x.FileId, &y.FileId, sizeof x.FileId, x.VolumeSerialNumber, y.VolumeSerialNumber);
}

// The volume and index of each (GetFileInformationByHandle, which needs FILE_READ_ATTRIBUTES).
Same by_file_index(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y)) return Same::unknown;
    const std::uint64_t x_index = (std::uint64_t{x.nFileIndexHigh} << 32) | x.nFileIndexLow;
    const std::uint64_t y_index = (std::uint64_t{y.nFileIndexHigh} << 32) | y.nFileIndexLow;
    return by_number(&x_index, &y_index, sizeof x_index, x.dwVolumeSerialNumber, y.dwVolumeSerialNumber);
}

// One byte far past any content, where a lock stops nobody's reading or writing: one for the
// identity probe, another for a run writing in place.
constexpr std::uint64_t PROBE_BYTE = 0x7FFFFFFFFFFFFFFEu, IN_PLACE_BYTE = 0x7FFFFFFFFFFFFFFDu;

bool lock(HANDLE h, std::uint64_t byte, std::uint64_t count = 1) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(byte);
    at.OffsetHigh = static_cast<DWORD>(byte >> 32);
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(count),
                      static_cast<DWORD>(count >> 32), &at) != 0;
}

void unlock(HANDLE h, std::uint64_t byte, std::uint64_t count = 1) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(byte);
    at.OffsetHigh = static_cast<DWORD>(byte >> 32);
    UnlockFileEx(h, 0, static_cast<DWORD>(count), static_cast<DWORD>(count >> 32), &at);
}

// A lock taken through a: only a handle of the same file is refused it, through b. Needs the
// right to read or write data through both.
Same by_lock(HANDLE a, HANDLE b) {
    const auto lock = [](HANDLE h) { return win_out::lock(h, PROBE_BYTE); };
    const auto unlock = [](HANDLE h) { win_out::unlock(h, PROBE_BYTE); };
    if (!lock(a)) return Same::unknown;
    const bool b_locked = lock(b);
    const DWORD err = GetLastError();
    unlock(a);
    if (b_locked) {
        unlock(b);
        return Same::no;
    }
    // Refused by a's lock, or by another process's at that moment: without a's, b gets it.
    if (err != ERROR_LOCK_VIOLATION || !lock(b)) return Same::unknown;
    unlock(b);
    return Same::yes;
}

} // namespace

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

bool set_delete(HANDLE handle, bool yes) {
    DWORD flags = yes ? DISPOSITION_DELETE | DISPOSITION_POSIX : 0; // FILE_DISPOSITION_INFO_EX
    if (SetFileInformationByHandle(handle, FILE_DISPOSITION_INFO_EX_CLASS, &flags, sizeof flags)) return true;
    FILE_DISPOSITION_INFO plain{static_cast<BOOLEAN>(yes)};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain) != 0;
}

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

bool lock_in_place(HANDLE handle) {
    // Where the system has no locks, nothing else could have one either.
    return lock(handle, IN_PLACE_BYTE) || GetLastError() != ERROR_LOCK_VIOLATION;
}

bool range_is_free(HANDLE handle, std::uint64_t size) {
    // Only another handle's lock refuses this one; where the system has no locks, there are none.
    const std::uint64_t count = std::max<std::uint64_t>(size, 1);
    if (!lock(handle, 0, count)) return GetLastError() != ERROR_LOCK_VIOLATION;
    unlock(handle, 0, count);
    return true;
}

bool is_momentary(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

bool is_held(const std::wstring& path) {
    const HANDLE probe =
        CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(probe);
    return false;
}

bool names_the_file(const std::wstring& path, HANDLE handle, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE other = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool same = same_file(other, handle) == Same::yes;
    CloseHandle(other);
    return same;
}

Same same_file(HANDLE a, HANDLE b) {
    // Two files of different sizes at one moment are two files, whatever else they show.
    LARGE_INTEGER x{}, y{};
    if (GetFileSizeEx(a, &x) && GetFileSizeEx(b, &y) && x.QuadPart != y.QuadPart) return Same::no;
    for (const auto way : {by_file_id, by_file_index, by_lock}) {
        const Same same = way(a, b);
        if (same != Same::unknown) return same;
    }
    return Same::unknown;
}

bool may_be_standard_output(HANDLE handle) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK) return false;
    // The messages so far are in the file, so that its size is the size it has now.
    show_console_messages();
    // A handle handed down with write access only may show no identity (GetFileInformationByHandle
    // needs read access); where nothing tells them apart, they are taken for one file: the list
    // then goes to standard output at its position, and nothing written there is lost.
    return same_file(handle, out) != Same::no;
}

} // namespace win_out
