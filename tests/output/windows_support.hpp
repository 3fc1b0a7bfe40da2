// What the Windows tests of the output file share: under Wine, the host system seen from a test
// (its name for a path, host programs run through the host's sh, which Wine starts), and the
// lists, waits, file looks and scene-setters that several of the tests use.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runner.hpp"

namespace wine_host {

namespace fs = std::filesystem;
using testrun::read_file;
using testrun::under_wine;

// The host system's name for a Windows path, under Wine.
inline std::string host_path(const fs::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return {};
    char* unix_path = to_unix(path.native().c_str());
    if (unix_path == nullptr) return {};
    std::string text = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return text;
}

// Starts the host's sh (Wine starts host programs) on script in dir. Wine gives no handle to
// wait on for a host program: the script says when it is done.
inline bool start_host_shell(const std::string& script, const fs::path& dir) {
    fs::remove(dir / "said");
    const std::string in_dir = "cd '" + host_path(dir) + "' && " + script;
    std::wstring cmd = L"sh -c " + testrun::quote_arg(testrun::widen(in_dir));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hThread != nullptr) CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
    return true;
}

// What a script started by start_host_shell wrote to the file "said" as its last step (one
// line, whether its work succeeded or not), once it is there; at most 40 s.
inline std::string said(const fs::path& dir) {
    for (int waited_ms = 0; waited_ms < 40000; waited_ms += 10) {
        const std::string text = read_file(dir / "said");
        if (!text.empty() && text.back() == '\n') return text;
        Sleep(10);
    }
    return {};
}

// Runs script in dir to its end; what it said.
inline std::string host_shell(const std::string& script, const testrun::TempDir& dir) {
    EXPECT_TRUE(start_host_shell(script, dir.path()));
    return said(dir.path());
}

// The host's command that runs the binary with args under Wine, for a host shell to start (on
// a pseudo-terminal of its own, a console that takes Ctrl-C from it; or redirected as a host
// shell redirects).
inline std::string wine_command(const std::vector<std::string>& args) {
    std::string run = "wine '" + host_path(testrun::widen(EPOCHLIST_EXE)) + "'";
    for (const auto& a : args) run += " '" + a + "'";
    return run;
}

// A file or folder of the test directory given a host file attribute (chattr +i, +a) for the
// test, and lifted again before the directory goes. Needs root and a file system that has it.
struct HostAttribute {
    const testrun::TempDir& dir;
    std::string folder, flag;
    bool set = false;
    HostAttribute(const testrun::TempDir& d, std::string f, std::string fl) : dir(d), folder(std::move(f)), flag(std::move(fl)) {}
    bool apply() {
        set = host_shell("chattr +" + flag + " " + folder + " && echo set > said || echo failed > said", dir) == "set\n";
        return set;
    }
    ~HostAttribute() {
        if (set) host_shell("chattr -" + flag + " " + folder + "; echo gone > said", dir);
    }
    HostAttribute(const HostAttribute&) = delete;
    HostAttribute& operator=(const HostAttribute&) = delete;
};

} // namespace wine_host

namespace windows_support {

namespace fs = std::filesystem;
// What every test of the output file uses, and the host under Wine.
using namespace wine_host;
using oracle::complete_list;
using testrun::names_in;
using testrun::read_file;
using testrun::run;
using testrun::with_path;
using testrun::write_file;

inline const std::vector<std::string> DAY = {"20101022", "20101022", "0", "21600"};
// Eight days of one-second samples: 691,200 lines, 12 MB.
inline const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};
// A year of one-second samples: 31,536,000 lines, 530 MB; long enough to be stopped midway.
inline const std::vector<std::string> YEAR = {"20100101", "20101231", "0", "1"};

// A test directory and the epoch file's path in it.
class OutputTest : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

// Waits until ready() holds, at most 60 s; whether it did.
template <class Ready>
bool wait_until(Ready ready) {
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 5) {
        if (ready()) return true;
        Sleep(5);
    }
    return ready();
}

// The size of the file at path (wide, any form), or -1 where there is none.
inline long long size_of(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The temporary file a run has made in dir, or nothing yet.
inline std::wstring temporary_file(const fs::path& dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir.native() + L"\\.*.epochlist-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return {};
    FindClose(find);
    return dir.native() + L"\\" + found.cFileName;
}

// The system's message for a Win32 error code, as the program shows it (UTF-8, no period).
inline std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w(text, n);
    LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    return testrun::u8string(fs::path(w));
}

// Old content of size bytes, in lines that no list has.
inline std::string old_content(std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() + 10 <= size) text += "old line\r\n";
    text.append(size - text.size(), 'o');
    return text;
}

} // namespace windows_support
