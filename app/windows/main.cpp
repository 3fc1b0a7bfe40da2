// epochlist on Windows: the command line arrives as wide characters and is used as UTF-8, each
// argument exactly (a lone surrogate in a file name stays that surrogate).
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/windows/console.hpp"
#include "app/windows/wtf8.hpp"

namespace {

// Ctrl-C or Ctrl-Break before the epoch file is open, or after it is complete, ends the run as
// Windows would. While the file is open, its own handler cleans up first.
BOOL WINAPI end_on_interrupt(DWORD) {
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

int run(int argc, wchar_t** argv) {
    std::vector<std::string> texts;
    bool lone_surrogates = false;
    for (int i = 1; i < argc; ++i) {
        texts.push_back(wtf8_from_wide(argv[i]));
        // Only a surrogate without its partner takes ED A0..BF: a pair takes four bytes F0...
        for (std::size_t k = 0; k + 1 < texts.back().size(); ++k) {
            if (texts.back()[k] == '\xED' && (static_cast<unsigned char>(texts.back()[k + 1]) & 0xE0) == 0xA0)
                lone_surrogates = true;
        }
    }
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    ConsoleMessages messages(lone_surrogates);
    const int status = run_epochlist(args, messages.stream());
    messages.finish();
    return status;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleCtrlHandler(end_on_interrupt, TRUE);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("epochlist: out of memory\n", stdout);
        std::fflush(stdout);
        return 1;
    }
}
