// Starts the built epochlist binary, one way for every test on POSIX systems and Windows: run()
// to its end, capturing what it prints byte for byte, or a Child in the background. Options say
// how: working directory, environment additions, limits, user, standard output, signals ignored
// at the start. Every wait has a deadline. A run that this system cannot make is never a silent
// failure: the test skips it first (TESTRUN_SKIP_UNLESS_RUNNABLE) or fails saying why.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "list_oracle.hpp"


namespace testrun {

using oracle::LINE_BREAK;

// Messages as the program prints them on this system: a text-mode stream on Windows ends each
// line with CR LF.
inline std::string printed(std::string_view text) {
    std::string s;
    for (const char c : text) {
        if (c == '\n') s += LINE_BREAK;
        else s += c;
    }
    return s;
}

struct Result {
    int status;      // the exit status, or 128 + the signal that ended the run
    std::string out; // standard output, byte for byte
    std::string err; // standard error, byte for byte
};

// Builds a path from UTF-8 text, the encoding the command takes its arguments in.
inline std::filesystem::path u8path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string u8string(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

// A fresh directory for one test, removed with everything in it afterwards. It is made anew
// under a name nobody else chose (mkdtemp; on Windows a directory that did not exist before), so
// that nothing another user planted in the temporary directory is taken for it; it gets the mode
// a plain mkdir gives it, as the tests that hand it to other users expect.
class TempDir {
public:
    TempDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
        std::random_device rd;
        do path_ = base / ("epochlist-test-" + std::to_string(rd()) + std::to_string(rd()));
        while (!std::filesystem::create_directory(path_));
#else
        std::string name = (base / "epochlist-test-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp in " << base << ": " << std::strerror(errno);
            return;
        }
        path_ = name;
        const mode_t mask = umask(0);
        umask(mask);
        chmod(name.c_str(), 0777 & ~mask);
#endif
    }
    ~TempDir() {
        if (path_.empty()) return;
#ifdef _WIN32
        // Nothing is left in the system's temporary folder (under Wine, the prefix's): what the
        // system cannot remove (a host's dangling link under Wine, which Windows does not list),
        // the test that made it removes. On POSIX systems CI checks the temporary directory.
        if (!remove_tree(L"\\\\?\\" + path_.native()))
            ADD_FAILURE() << "the test's directory " << path_ << " could not be removed: error " << GetLastError();
#else
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
#endif
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A path in the directory, as UTF-8 text.
    std::string operator/(const std::string& name) const { return u8string(path_ / u8path(name)); }

private:
#ifdef _WIN32
    // Removes the folder at path (a \\?\ path, which reaches names past 260 characters too) and
    // all it holds, read-only files included, links themselves rather than what they name;
    // whether it is gone.
    static bool remove_tree(const std::wstring& path) {
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring child = path + L"\\" + name;
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) DeleteFileW(child.c_str());
                else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) RemoveDirectoryW(child.c_str());
                else remove_tree(child);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        return RemoveDirectoryW(path.c_str()) != 0;
    }
#endif

    std::filesystem::path path_;
};

// The seed of a randomised test: EPOCHLIST_TEST_SEED when set (to replay a failure), else a
// fresh one. It is printed and kept in the test's XML report (--gtest_output=xml); the test
// names it in every failure too (SCOPED_TRACE).
inline std::uint32_t test_seed() {
    const char* given = std::getenv("EPOCHLIST_TEST_SEED");
    const std::uint32_t seed = given != nullptr && *given != '\0' ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                                                                  : std::random_device{}();
    testing::Test::RecordProperty("seed", std::to_string(seed));
    std::printf("seed %lu: EPOCHLIST_TEST_SEED=%lu replays it\n", static_cast<unsigned long>(seed),
                static_cast<unsigned long>(seed));
    return seed;
}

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

// What a run may be limited in, in bytes (the shell's ulimit -f and -v).
enum class Limit { file_size, address_space };

// How a run is started.
struct Options {
    std::string cwd;                 // its working directory (the test's own when empty)
    bool as_nobody = false;          // through setpriv, as user and group 65534
    bool ignore_hup = false;         // SIGHUP ignored from the start, as under nohup
    std::string stdout_path;         // standard output to this file (run captures it, a Child logs it, when empty)
    bool append = false;             // ... opened for appending, as >> does
    std::vector<std::string> env;    // NAME=value added to the environment
    std::vector<std::pair<Limit, std::uint64_t>> limits; // soft and hard, as ulimit sets them
    std::chrono::seconds deadline{60}; // a run still going then is killed, and the test fails
    // Every run is also bounded by limits of its own (POSIX), so that a fault that makes it run
    // away fails the test quickly and harms nothing else, even when the test itself is killed:
    // processor time (the deadline and a little more) and, unless a sanitizer reserves more
    // address space than any bound allows, RUN_ADDRESS_SPACE bytes (unless limits says less).

    Options& in(const std::string& dir) { cwd = dir; return *this; }
    Options& nobody() { as_nobody = true; return *this; }
    Options& hup_ignored() { ignore_hup = true; return *this; }
    Options& output(const std::string& path, bool appending) { stdout_path = path; append = appending; return *this; }
    Options& with(std::vector<std::string> vars) { env = std::move(vars); return *this; }
    Options& limit(Limit what, std::uint64_t bytes) { limits.emplace_back(what, bytes); return *this; }
};

#ifndef _WIN32
// The program's path found through PATH, or empty.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}
#endif

// Why a run with opt cannot be made on this system, or nothing.
inline std::optional<std::string> cannot_run(const Options& opt) {
#ifdef _WIN32
    if (opt.as_nobody) return "runs as another user only on POSIX systems";
    if (opt.ignore_hup) return "SIGHUP is POSIX's";
    if (!opt.limits.empty()) return "resource limits are POSIX's";
#else
    if (opt.as_nobody && geteuid() != 0) return "runs as nobody only as root";
    if (opt.as_nobody && find_program("setpriv").empty()) return "needs setpriv to run as nobody";
#endif
    return std::nullopt;
}

// Skips the test, saying why, where a run with opt cannot be made on this system.
#define TESTRUN_SKIP_UNLESS_RUNNABLE(opt)                                                                              \
    if (const auto testrun_why_not = ::testrun::cannot_run(opt)) GTEST_SKIP() << *testrun_why_not

// Whether the build runs under AddressSanitizer, whose runtime reserves terabytes of address
// space at the start of every process.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZER = true;
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZER = false;
#endif

// The address space every run of the program may take: a list is written through a buffer of at
// most 1 MiB, so a run that reaches this has run away.
inline constexpr std::uint64_t RUN_ADDRESS_SPACE = std::uint64_t{2} << 30;

inline std::string describe_deadline(std::chrono::seconds deadline) {
    return "the run did not end within " + std::to_string(deadline.count()) + " s: killed";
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

namespace detail {

// The test's environment with NAME=value additions, as CreateProcessW takes it.
inline std::wstring environment_with(const std::vector<std::string>& additions) {
    std::vector<std::wstring> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
    for (const auto& a : additions) {
        const std::wstring var = widen(a);
        const std::wstring name = var.substr(0, var.find(L'=') + 1);
        std::erase_if(vars, [&](const std::wstring& v) { return _wcsnicmp(v.c_str(), name.c_str(), name.size()) == 0; });
        vars.push_back(var);
    }
    std::wstring text;
    for (const auto& v : vars) text += v + L'\0';
    return text + L'\0';
}

// The file a started program's standard output goes to, opened as > or >> would, inheritable.
inline HANDLE open_output(const std::string& path, bool append) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(u8path(path).c_str(), append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace detail

// A run in the background.
struct Process {
    HANDLE handle = nullptr;
};

// Starts the binary with the exact wide command line cmd (the program's name first), from
// directory cwd (the test's own when empty), its standard output to output and its standard
// error to error (to output when null), NAME=value env added to its environment; flags are
// CreateProcessW's (DETACHED_PROCESS: no console at all).
inline Process start_exact(std::wstring cmd, HANDLE output, const std::wstring& cwd = L"", DWORD flags = 0,
                           HANDLE error = nullptr, const std::vector<std::string>& env = {}) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = error != nullptr ? error : output;
    std::wstring environment;
    if (!env.empty()) {
        environment = detail::environment_with(env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION pi{};
    Process p;
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.empty() ? nullptr : environment.data(),
                       cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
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

// Its exit status. A run still going after the deadline is ended, and the test fails.
inline int wait(const Process& p, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (WaitForSingleObject(p.handle, static_cast<DWORD>(deadline.count() * 1000)) != WAIT_OBJECT_0) {
        ADD_FAILURE() << describe_deadline(deadline);
        TerminateProcess(p.handle, 137);
        WaitForSingleObject(p.handle, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(p.handle, &code);
    CloseHandle(p.handle);
    return static_cast<int>(code);
}

// Reads a pipe to its end, byte for byte.
inline std::string read_pipe(HANDLE read_end) {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

namespace detail {

// Runs the exact wide command line cmd from cwd as opt says, to the end, capturing its standard
// output (unless opt sends it to a file) and standard error apart.
inline Result run_command(const std::wstring& cmd, const std::wstring& cwd, DWORD flags, const Options& opt) {
    Result r{-1, {}, {}};
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0) || !CreatePipe(&err_read, &err_write, &sa, 0)) {
        ADD_FAILURE() << "cannot make pipes: error " << GetLastError();
        return r;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE output = out_write;
    if (!opt.stdout_path.empty()) output = open_output(opt.stdout_path, opt.append);
    const Process p = start_exact(cmd, output, cwd, flags, err_write, opt.env);
    if (output != out_write && output != INVALID_HANDLE_VALUE) CloseHandle(output);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (started(p)) {
        // Both pipes are drained at once, so that a full one never stops the run.
        std::thread err_reader([&] { r.err = read_pipe(err_read); });
        std::thread out_reader([&] { r.out = read_pipe(out_read); });
        r.status = wait(p, opt.deadline);
        out_reader.join();
        err_reader.join();
    } else {
        ADD_FAILURE() << "cannot start " << EPOCHLIST_EXE << ": error " << GetLastError();
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return r;
}

} // namespace detail

// Runs the binary with the exact wide text args after its name, as start_exact does, to the
// end, capturing its standard output and standard error apart.
inline Result run_exact(const std::wstring& args, const std::wstring& cwd = L"", DWORD flags = 0) {
    return detail::run_command(quote_arg(widen(EPOCHLIST_EXE)) + L" " + args, cwd, flags, Options());
}

// Runs the binary with args (UTF-8) and no shell, as opt says, to the end.
inline Result run(const std::vector<std::string>& args, const Options& opt = {}) {
    if (const auto why = cannot_run(opt)) {
        ADD_FAILURE() << "cannot run here (skip the case first): " << *why;
        return Result{-1, {}, {}};
    }
    return detail::run_command(command_line(args), opt.cwd.empty() ? L"" : u8path(opt.cwd).native(), 0, opt);
}

// A run of the binary in the background; standard output and error go to files.
class Child {
public:
    Child(const std::vector<std::string>& args, const Options& opt = {}) : deadline_(opt.deadline) {
        if (const auto why = cannot_run(opt)) {
            ADD_FAILURE() << "cannot run here (skip the case first): " << *why;
            return;
        }
        const HANDLE out = detail::open_output(opt.stdout_path.empty() ? logs_ / "out" : opt.stdout_path, opt.append);
        const HANDLE err = detail::open_output(logs_ / "err", false);
        if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE)
            process_ = start_exact(command_line(args), out, opt.cwd.empty() ? L"" : u8path(opt.cwd).native(), 0, err,
                                   opt.env);
        if (!testrun::started(process_)) ADD_FAILURE() << "cannot start " << EPOCHLIST_EXE << ": error " << GetLastError();
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    }
    ~Child() {
        if (!ended()) end_at_once();
        if (testrun::started(process_) && !status_) wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return testrun::started(process_); }

    // Whether the run has ended (looked at without waiting).
    bool ended() {
        if (status_ || !started()) return true;
        if (WaitForSingleObject(process_.handle, 0) == WAIT_OBJECT_0) status_ = testrun::wait(process_);
        return status_.has_value();
    }

    // Ends the run at once, as SIGKILL would; the status becomes 128 + 9.
    void end_at_once() {
        if (!ended()) terminate(process_);
    }

    // The exit status. A run still going after the deadline is ended, and the test fails.
    int wait() {
        if (!status_ && started()) status_ = testrun::wait(process_, deadline_);
        return status_.value_or(-1);
    }
    int status() { return wait(); }

    std::string out() const { return read_file(u8path(logs_ / "out")); }
    std::string err() const { return read_file(u8path(logs_ / "err")); }

private:
    TempDir logs_;
    std::chrono::seconds deadline_;
    Process process_;
    std::optional<int> status_;
};

#else

// s quoted for /bin/sh, for tests that set the scene with a shell command.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace detail {

// Starts the binary with args as opt says, its standard output to out_fd and its standard error
// to err_fd: its process ID, or -1 with the reason in why.
inline pid_t spawn(const std::vector<std::string>& args, const Options& opt, int out_fd, int err_fd, std::string& why) {
    if (const auto reason = cannot_run(opt)) {
        why = "cannot run here (skip the case first): " + *reason;
        return -1;
    }
    std::vector<std::string> argv_text;
    if (opt.as_nobody) argv_text = {find_program("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv_text.push_back(EPOCHLIST_EXE);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::pair<int, rlimit>> limits;
    const auto cpu = static_cast<rlim_t>(opt.deadline.count() + 30);
    limits.emplace_back(RLIMIT_CPU, rlimit{cpu, cpu + 10}); // SIGXCPU, then SIGKILL
    const bool own_address_space =
        std::any_of(opt.limits.begin(), opt.limits.end(), [](const auto& l) { return l.first == Limit::address_space; });
    if (!ADDRESS_SANITIZER && !own_address_space)
        limits.emplace_back(RLIMIT_AS, rlimit{static_cast<rlim_t>(RUN_ADDRESS_SPACE), static_cast<rlim_t>(RUN_ADDRESS_SPACE)});
    for (const auto& [what, bytes] : opt.limits) {
        const auto value = static_cast<rlim_t>(bytes);
        limits.emplace_back(what == Limit::file_size ? RLIMIT_FSIZE : RLIMIT_AS, rlimit{value, value});
    }
    // The child reports a failure before exec through this pipe; exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here on: another thread of the test may have held any lock.
        const auto fail = [&](int step) {
            const int error[2] = {step, errno};
            (void)!write(report[1], error, sizeof error);
            _exit(127);
        };
        if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail(0);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) fail(1);
        // Every signal at its default action, SIGHUP ignored when asked, none blocked.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            action.sa_handler = sig == SIGHUP && opt.ignore_hup ? SIG_IGN : SIG_DFL;
            sigaction(sig, &action, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const auto& [resource, limit] : limits)
            if (setrlimit(resource, &limit) != 0) fail(2);
        execve(argv[0], argv.data(), envp.data());
        fail(3);
    }
    close(report[1]);
    int error[2] = {0, 0};
    ssize_t n;
    while ((n = read(report[0], error, sizeof error)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        const char* steps[] = {"dup2", "chdir", "setrlimit", "exec"};
        why = std::string(steps[error[0]]) + ": " + std::strerror(error[1]);
        return -1;
    }
    return pid;
}

inline int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

} // namespace detail

// Runs the binary with args and no shell, as opt says, to the end, capturing its standard output
// (unless opt sends it to a file) and standard error apart.
inline Result run(const std::vector<std::string>& args, const Options& opt = {}) {
    Result r{-1, {}, {}};
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    int out_fd = out_pipe[1];
    if (!opt.stdout_path.empty())
        out_fd = open(opt.stdout_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opt.append ? O_APPEND : O_TRUNC), 0666);
    std::string why = out_fd < 0 ? std::string("cannot open ") + opt.stdout_path : "";
    const pid_t pid = out_fd < 0 ? -1 : detail::spawn(args, opt, out_fd, err_pipe[1], why);
    if (out_fd >= 0 && out_fd != out_pipe[1]) close(out_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) ADD_FAILURE() << "cannot start " << EPOCHLIST_EXE << ": " << why;
    // Both pipes are drained at once, so that a full one never stops the run.
    const auto deadline = std::chrono::steady_clock::now() + opt.deadline;
    bool killed = false;
    pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    for (int open_ends = 2; open_ends > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(ends, 2, killed ? -1 : static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && !killed && pid > 0) {
            ADD_FAILURE() << describe_deadline(opt.deadline);
            kill(pid, SIGKILL);
            killed = true;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(ends[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(ends[i].fd);
                ends[i].fd = -1; // poll passes over it from now on
                --open_ends;
            }
        }
    }
    for (const pollfd& e : ends)
        if (e.fd >= 0) close(e.fd);
    if (pid < 0) return r;
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    r.status = detail::status_of(raw);
    return r;
}

// A run of the binary in the background; standard output (unless opt sends it to a file) and
// standard error go to files of its own.
class Child {
public:
    Child(const std::vector<std::string>& args, const Options& opt = {}) : deadline_(opt.deadline) {
        const std::string out = opt.stdout_path.empty() ? logs_ / "out" : opt.stdout_path;
        const std::string err = logs_ / "err";
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opt.append ? O_APPEND : O_TRUNC), 0666);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
        std::string why = "cannot open its output: " + std::string(std::strerror(errno));
        if (out_fd >= 0 && err_fd >= 0) pid_ = detail::spawn(args, opt, out_fd, err_fd, why);
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << EPOCHLIST_EXE << ": " << why;
    }
    ~Child() {
        if (!ended()) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // Whether the run has ended (looked at without waiting).
    bool ended() {
        if (status_ || pid_ <= 0) return true;
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = raw;
        return status_.has_value();
    }

    // Stops the run; false when it ended first.
    bool stop() {
        kill(pid_, SIGSTOP);
        int raw = 0;
        if (waitpid(pid_, &raw, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(raw)) return true;
        status_ = raw;
        return false;
    }

    // Ends the run at once (SIGKILL); the status becomes 128 + 9.
    void end_at_once() {
        if (!ended()) kill(pid_, SIGKILL);
    }

    // The raw wait status. A run still going after the deadline is killed, and the test fails.
    int wait() {
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + deadline_;
        while (!ended()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << describe_deadline(deadline_);
                kill(pid_, SIGKILL);
                int raw = 0;
                while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
                status_ = raw;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return *status_;
    }

    // The exit status, or 128 + the signal that ended the run, as a shell reports it.
    int status() {
        const int raw = wait();
        return raw < 0 ? -1 : detail::status_of(raw);
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(logs_ / "out"); }
    std::string err() const { return read_file(logs_ / "err"); }

private:
    TempDir logs_;
    std::chrono::seconds deadline_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

#endif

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

// args with the epoch file's path after them.
inline std::vector<std::string> with_path(std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    return args;
}

} // namespace testrun
