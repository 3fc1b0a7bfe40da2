// epochlist on Windows: the command line arrives as wide characters and is used as UTF-8.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"

namespace {

std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// A console shows the UTF-8 messages as text while the run lasts; its own code page returns
// afterwards.
UINT g_console_page = 0;

void restore_console_page() { SetConsoleOutputCP(g_console_page); }

BOOL WINAPI restore_on_interrupt(DWORD) {
    restore_console_page();
    return FALSE; // the next handler, then the default one, ends the process
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    DWORD console_mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &console_mode)) {
        g_console_page = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(restore_console_page);
        SetConsoleCtrlHandler(restore_on_interrupt, TRUE);
    }
    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) texts.push_back(narrow(argv[i]));
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    return run_epochlist(args, stdout);
}
