// Runs the built epochlist binary, on POSIX systems and Windows: to the end, capturing what it
// prints, or in the background.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testrun {

// The line break of the epoch file on this system.
#ifdef _WIN32
inline const std::string LINE_BREAK = "\r\n";
#else
inline const std::string LINE_BREAK = "\n";
#endif

struct Result {
    int status;      // the exit status, or 128 + the signal that ended the run
    std::string out; // standard output
    std::string err; // standard error
};

// Builds a path from UTF-8 text, the encoding the command takes its arguments in.
inline std::filesystem::path u8path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string u8string(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

#ifdef _WIN32

inline std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
inline std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (auto it = a.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != a.end() && *it == L'\\') ++it, ++backslashes;
        if (it == a.end()) {
            q.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') q.append(backslashes * 2 + 1, L'\\');
        else q.append(backslashes, L'\\');
        q += *it;
    }
    return q + L"\"";
}

inline std::wstring command_line(const std::vector<std::string>& args) {
    std::wstring cmd = quote_arg(widen(EPOCHLIST_EXE));
    for (const auto& a : args) cmd += L" " + quote_arg(widen(a));
    return cmd;
}

// A run in the background.
struct Process {
    HANDLE handle = nullptr;
};

// Starts the binary with the exact wide command line cmd (the program's name first), from
// directory cwd (the test's own when empty), its standard output to output and its standard
// error to error (to output when null); flags are CreateProcessW's (DETACHED_PROCESS: no
// console at all).
inline Process start_exact(std::wstring cmd, HANDLE output, const std::wstring& cwd = L"", DWORD flags = 0,
                           HANDLE error = nullptr) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = error != nullptr ? error : output;
    PROCESS_INFORMATION pi{};
    Process p;
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                       &si, &pi)) {
        CloseHandle(pi.hThread);
        p.handle = pi.hProcess;
    }
    return p;
}

// Starts the binary with args (UTF-8) and no shell, its standard output to output and its
// standard error to error (to output when null).
inline Process start_to(const std::vector<std::string>& args, HANDLE output, HANDLE error = nullptr) {
    return start_exact(command_line(args), output, L"", 0, error);
}

// A run in the background, its output discarded.
inline Process start(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    const Process p = start_to(args, null);
    CloseHandle(null);
    return p;
}

inline bool started(const Process& p) { return p.handle != nullptr; }

// Ends the run at once, as SIGKILL would; the status becomes 128 + 9.
inline void terminate(const Process& p) { TerminateProcess(p.handle, 137); }

inline int wait(const Process& p) {
    WaitForSingleObject(p.handle, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(p.handle, &code);
    CloseHandle(p.handle);
    return static_cast<int>(code);
}

// Reads a pipe to its end.
inline std::string read_pipe(HANDLE read_end) {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    // Messages come through a text-mode stream: compare them with plain line feeds.
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') plain += text[i];
    }
    return plain;
}

// Runs the binary with the exact wide text args after its name, as start_exact does, to the
// end, capturing its standard output and standard error apart.
inline Result run_exact(const std::wstring& args, const std::wstring& cwd = L"", DWORD flags = 0) {
    Result r{-1, {}, {}};
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) return r;
    if (!CreatePipe(&err_read, &err_write, &sa, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return r;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    const Process p = start_exact(quote_arg(widen(EPOCHLIST_EXE)) + L" " + args, out_write, cwd, flags, err_write);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (started(p)) {
        // Both pipes are drained at once, so that a full one never stops the run.
        std::thread err_reader([&] { r.err = read_pipe(err_read); });
        r.out = read_pipe(out_read);
        err_reader.join();
        r.status = wait(p);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return r;
}

// Runs the binary with args (UTF-8) and no shell. A prelude is for POSIX shells only.
inline Result run(const std::vector<std::string>& args, const std::string& prelude = "") {
    if (!prelude.empty()) return Result{-1, {}, {}};
    std::wstring text;
    for (const auto& a : args) text += (text.empty() ? L"" : L" ") + quote_arg(widen(a));
    return run_exact(text);
}

#else

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

// A pipe whose ends are not passed on to the programs started.
inline bool make_pipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

// Runs the binary with args through the shell; prelude is shell text run first in the same
// shell (ulimit, trap), and may end in a command that runs the binary (setpriv ...).
inline Result run(const std::vector<std::string>& args, const std::string& prelude = "") {
    std::string cmd = prelude;
    if (cmd.empty() || cmd.back() == ';') cmd += " exec";
    cmd += ' ';
    cmd += shell_quote(EPOCHLIST_EXE);
    for (const auto& a : args) {
        cmd += ' ';
        cmd += shell_quote(a);
    }
    Result r{-1, {}, {}};
    int out_pipe[2], err_pipe[2];
    if (!make_pipe(out_pipe)) return r;
    if (!make_pipe(err_pipe)) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::string sh = "sh", dash_c = "-c";
    char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both pipes are drained at once, so that a full one never stops the run.
    pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    for (int open_ends = 2; open_ends > 0;) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(ends[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(ends[i].fd);
                ends[i].fd = -1;  // poll passes over it from now on
                --open_ends;
            }
        }
    }
    for (const pollfd& e : ends)
        if (e.fd >= 0) close(e.fd);
    if (!spawned) return r;
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return r;
}


// A run in the background, its output discarded.
struct Process {
    pid_t pid = -1;
};

inline Process start(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {EPOCHLIST_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Process p;
    if (posix_spawn(&p.pid, EPOCHLIST_EXE, &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

inline bool started(const Process& p) { return p.pid > 0; }

inline void terminate(const Process& p) { kill(p.pid, SIGKILL); }

inline int wait(const Process& p) {
    int raw = 0;
    waitpid(p.pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

#endif

inline std::string read_file(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Whatever more a device or a growing file holds.
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
    return text;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The names in a directory, for checking that nothing was left beside the epoch file.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
#ifdef _WIN32
    // The C runtime's directory calls stop at 260 characters; FindFirstFileW takes the \\?\ form.
    std::wstring pattern = std::filesystem::absolute(dir).make_preferred().native();
    if (pattern.rfind(L"\\\\", 0) != 0) pattern = L"\\\\?\\" + pattern;
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found) != 0) {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(u8string(std::filesystem::path(name)));
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
#else
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(u8string(e.path().filename()));
#endif
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("epochlist-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A path in the directory, as UTF-8 text.
    std::string operator/(const std::string& name) const { return u8string(path_ / u8path(name)); }

private:
    std::filesystem::path path_;
};

// args with the epoch file's path after them.
inline std::vector<std::string> with_path(std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    return args;
}

// The complete list that a run of args writes, from a run in a directory of its own; empty when
// that run fails.
inline std::string complete_list(const std::vector<std::string>& args) {
    const TempDir elsewhere;
    const std::string path = elsewhere / "epochs.txt";
    return run(with_path(args, path)).status == 0 ? read_file(path) : std::string();
}

} // namespace testrun
