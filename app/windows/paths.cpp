// Names and paths on Windows: what the system makes of a name, and the temporary names.
#include <random>
#include <string>

#include "app/windows/units.hpp"
#include "app/windows/wtf8.hpp"

namespace win_out {

namespace {

// A temporary name is ".<name>.epochlist-XXXXXX": <name> is cut so that the whole stays within
// 255 UTF-16 units (NTFS) and 255 UTF-8 bytes (ext4 and most other file systems under Wine).
constexpr std::size_t NAME_LIMIT = 255 - std::char_traits<wchar_t>::length(L"..epochlist-XXXXXX");

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::size_t last_separator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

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

// Asks fill (a GetFullPathNameW-like call: the length written, or the size needed, or 0) with
// a growing buffer.
template <class Fill>
std::wstring grown(Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = fill(text.data(), static_cast<DWORD>(text.size()));
        if (n == 0) return {};
        if (n < text.size()) {
            text.resize(n);
            return text;
        }
        text.resize(n);
    }
}

} // namespace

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

std::wstring full_path_of(const std::wstring& path) {
    std::wstring full = grown([&path](wchar_t* to, DWORD size) { return GetFullPathNameW(path.c_str(), size, to, nullptr); });
    return full.empty() ? path : full;
}

std::wstring long_form(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring final_path_of(HANDLE handle) {
    return grown([handle](wchar_t* to, DWORD size) {
        return GetFinalPathNameByHandleW(handle, to, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
}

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

void drop_data_stream(std::wstring& path) {
    constexpr std::wstring_view suffix = L"::$DATA";
    if (path.size() > suffix.size() &&
        CompareStringOrdinal(path.c_str() + path.size() - suffix.size(), static_cast<int>(suffix.size()), suffix.data(),
                             static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL)
        path.resize(path.size() - suffix.size());
}

bool names_a_stream(const std::wstring& path) {
    const std::size_t sep = last_separator(path);
    return sep != std::wstring::npos && path.find(L':', sep) != std::wstring::npos;
}

bool listed_but_missing(const std::wstring& path) {
    const std::wstring last = path.substr(last_separator(path) + 1);
    // A pattern would list other names.
    if (last.find_first_of(L"*?<>\"") != std::wstring::npos) return false;
    WIN32_FIND_DATAW found;
    const HANDLE listed = FindFirstFileW(path.c_str(), &found);
    DWORD err = listed == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (listed != INVALID_HANDLE_VALUE) {
        FindClose(listed);
        // Only the name itself: the pattern "q." finds "q" too.
        if (CompareStringOrdinal(found.cFileName, -1, last.c_str(), -1, TRUE) != CSTR_EQUAL) err = ERROR_FILE_NOT_FOUND;
    }
    // Wine lists a host's dangling link with ERROR_NO_MORE_FILES.
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_INVALID_NAME;
}

TempNames::TempNames(std::wstring& target) {
    const std::size_t sep = last_separator(target);
    const std::wstring dir = sep == std::wstring::npos ? L"" : target.substr(0, sep + 1);
    const std::wstring name = cut_name(sep == std::wstring::npos ? target : target.substr(sep + 1));
    prefix_ = dir + L"." + name + L".epochlist-";
    if (prefix_.size() + 6 >= LONG_PATH && prefix_.rfind(L"\\\\?\\", 0) != 0) {
        prefix_ = long_form(prefix_);
        target = long_form(target);
    }
}

std::wstring TempNames::next() {
    static std::random_device random;
    wchar_t suffix[8];
    swprintf(suffix, 8, L"%06x", random() & 0xFFFFFFu);
    return prefix_ + suffix;
}

} // namespace win_out
