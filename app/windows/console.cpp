#include "app/windows/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <string>
#include <string_view>

#include "app/windows/wtf8.hpp"

namespace {

// A byte that UTF-8 never holds: written into the pipe, it asks the writer to signal once all
// before it is shown.
constexpr char SHOWN_MARK = '\xFF';

struct Writer {
    HANDLE console; // or the redirected standard output
    bool is_console;
    HANDLE read_end;
    HANDLE write_end;
    HANDLE shown; // set each time the writer reaches a mark
    HANDLE thread = nullptr;
};

Writer* g_writer = nullptr;

// The length of the UTF-8 sequence that starts with lead, or 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Writes text to the console as UTF-16, or to the redirected output as UTF-8 (a lone surrogate
// as U+FFFD) with the CR LF line ends of a text-mode stream.
void show(const Writer& w, std::string_view text) {
    const std::wstring wide = wide_from_wtf8(text);
    if (!w.is_console) {
        std::wstring lines;
        for (const wchar_t c : wide) {
            if (c == L'\n') lines += L'\r';
            lines += c;
        }
        const int size = WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), nullptr, 0,
                                             nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), bytes.data(), size, nullptr,
                            nullptr);
        for (std::size_t done = 0; done < bytes.size();) {
            DWORD written = 0;
            const auto part = static_cast<DWORD>(bytes.size() - done);
            if (!WriteFile(w.console, bytes.data() + done, part, &written, nullptr) || written == 0) return;
            done += written;
        }
        return;
    }
    for (std::size_t done = 0; done < wide.size();) {
        DWORD written = 0;
        const auto part = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
        if (!WriteConsoleW(w.console, wide.data() + done, part, &written, nullptr) || written == 0) return;
        done += written;
    }
}

DWORD WINAPI write_to_console(void* param) {
    auto& w = *static_cast<Writer*>(param);
    std::string pending;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(w.read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        pending.append(buffer, n);
        for (std::size_t mark; (mark = pending.find(SHOWN_MARK)) != std::string::npos;) {
            show(w, std::string_view(pending).substr(0, mark));
            pending.erase(0, mark + 1);
            SetEvent(w.shown);
        }
        // Shown up to the last whole character; the rest waits for its other bytes.
        std::size_t whole = pending.size();
        for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
            const auto byte = static_cast<unsigned char>(pending[pending.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            if (sequence_length(byte) > back) whole = pending.size() - back;
            break;
        }
        show(w, std::string_view(pending).substr(0, whole));
        pending.erase(0, whole);
    }
    show(w, pending);
    return 0;
}

} // namespace

ConsoleMessages::ConsoleMessages(bool lone_surrogates) : stream_(stdout) {
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console == nullptr || console == INVALID_HANDLE_VALUE) return;
    const bool is_console = GetConsoleMode(console, &mode) != 0;
    // Redirected output takes the messages' bytes as they are, unless they may hold a lone
    // surrogate, which UTF-8 has no bytes for.
    if (!is_console && !lone_surrogates) return;
    std::fflush(stdout);
    auto* w = new Writer{console, is_console, nullptr, nullptr, nullptr};
    if (!CreatePipe(&w->read_end, &w->write_end, nullptr, 0)) {
        delete w;
        return;
    }
    w->shown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The stream owns the pipe's write end; closing it ends the writer.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(w->write_end), _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (stream != nullptr) w->thread = CreateThread(nullptr, 0, write_to_console, w, 0, nullptr);
    if (w->thread == nullptr) {
        if (stream != nullptr) std::fclose(stream);
        else if (fd >= 0) _close(fd);
        else CloseHandle(w->write_end);
        CloseHandle(w->read_end);
        CloseHandle(w->shown);
        delete w;
        return;
    }
    stream_ = stream;
    writer_ = w;
    g_writer = w;
}

ConsoleMessages::~ConsoleMessages() { finish(); }

void ConsoleMessages::finish() {
    auto* w = static_cast<Writer*>(writer_);
    if (w == nullptr) return;
    g_writer = nullptr;
    writer_ = nullptr;
    std::fclose(stream_);
    stream_ = stdout;
    WaitForSingleObject(w->thread, INFINITE);
    CloseHandle(w->thread);
    CloseHandle(w->read_end);
    CloseHandle(w->shown);
    delete w;
}

void show_console_messages() {
    Writer* w = g_writer;
    if (w == nullptr) return;
    DWORD written = 0;
    if (WriteFile(w->write_end, &SHOWN_MARK, 1, &written, nullptr) && written == 1) WaitForSingleObject(w->shown, INFINITE);
}
