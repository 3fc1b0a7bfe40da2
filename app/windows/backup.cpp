// The in-place backup on Windows: the old content of a file written in place, kept to put back.
#include <new>
#include <random>
#include <vector>

#include "app/windows/units.hpp"

namespace win_out {

namespace {

// Kept in memory up to this size, else in a temporary file of the system's temporary folder.
constexpr std::uint64_t IN_MEMORY = std::uint64_t{16} << 20;
constexpr DWORD COPY_CHUNK = DWORD{1} << 20;

} // namespace

Backup::~Backup() {
    if (spill_ != INVALID_HANDLE_VALUE) CloseHandle(spill_);
}

bool Backup::take(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || !seek(file, 0)) return false;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    if (size_ > IN_MEMORY) return spill(file);
    try {
        memory_.resize(static_cast<std::size_t>(size_));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return read_all(file, memory_.data(), static_cast<DWORD>(size_));
}

// The copy in the system's temporary folder, removed when the run ends however it ends.
bool Backup::spill(HANDLE file) {
    std::wstring dir(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
    if (n > dir.size()) SetLastError(ERROR_PATH_NOT_FOUND);
    if (n == 0 || n > dir.size()) return false;
    dir.resize(n);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && spill_ == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L"%08x.tmp", static_cast<unsigned>(random()));
        spill_ = CreateFileW((dir + L"epochlist-" + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (spill_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return spill_ != INVALID_HANDLE_VALUE && copy(file, spill_);
}

bool Backup::restore(HANDLE file) const {
    if (!seek(file, 0)) return false;
    if (spill_ == INVALID_HANDLE_VALUE) {
        if (!write_all(file, memory_.data(), memory_.size())) return false;
    } else if (!seek(spill_, 0) || !copy(spill_, file)) {
        return false;
    }
    return SetEndOfFile(file) != 0;
}

// Copies size_ bytes from the position of from to that of to.
bool Backup::copy(HANDLE from, HANDLE to) const {
    std::vector<char> chunk(COPY_CHUNK);
    for (std::uint64_t left = size_; left > 0;) {
        const DWORD part = left < COPY_CHUNK ? static_cast<DWORD>(left) : COPY_CHUNK;
        if (!read_all(from, chunk.data(), part) || !write_all(to, chunk.data(), part)) return false;
        left -= part;
    }
    return true;
}

} // namespace win_out
