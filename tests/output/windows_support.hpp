// Under Wine, the host system seen from a Windows test: whether it runs under Wine, the host's
// name for a path, and host programs run through the host's sh (Wine starts host programs).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "runner.hpp"

namespace wine_host {

namespace fs = std::filesystem;
using testrun::read_file;

inline bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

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

} // namespace wine_host
