// Starts the built epochlist binary, one way for every test on POSIX systems and Windows: run()
// to its end, capturing what it prints byte for byte, or a Child in the background that can be
// looked at, stopped, resumed and ended at once. Options say how: working directory, environment
// additions, limits, user, standard output, signals ignored at the start. Every run is bounded in
// time and memory by its runner, and every wait has a deadline. A run that this system cannot make
// is never a silent failure: the test skips it first (TESTRUN_SKIP_UNLESS_RUNNABLE) or fails
// saying why.
//
// This header is the interface and what both platforms share; each platform's runner is in a
// header of its own (runner_posix.hpp, runner_windows.hpp), included here and nowhere else, which
// defines what is declared here and adds what only that platform has.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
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

// args with the epoch file's path after them.
inline std::vector<std::string> with_path(std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    return args;
}

// What a run may be limited in, in bytes (the shell's ulimit -f and -v; Windows has only the
// second, as the memory a run may commit, which its job object bounds).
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
    std::chrono::seconds deadline{60}; // a run still going then is ended at once, and the test fails
    // Every run is also bounded by limits of its own, so that a fault that makes it run away fails
    // the test quickly and harms nothing else, even when the test itself is killed: processor
    // time (the deadline and a little more) and, unless a sanitizer reserves more address space
    // than any bound allows, RUN_ADDRESS_SPACE bytes of memory (unless limits says otherwise). On
    // Windows a job object holds them, and ends the run with the test.

    Options& in(const std::string& dir) { cwd = dir; return *this; }
    Options& nobody() { as_nobody = true; return *this; }
    Options& hup_ignored() { ignore_hup = true; return *this; }
    Options& output(const std::string& path, bool appending) { stdout_path = path; append = appending; return *this; }
    Options& with(std::vector<std::string> vars) { env = std::move(vars); return *this; }
    Options& limit(Limit what, std::uint64_t bytes) { limits.emplace_back(what, bytes); return *this; }
};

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

// The processor time every run may take: its deadline and a little more.
inline std::chrono::seconds run_cpu_time(const Options& opt) { return opt.deadline + std::chrono::seconds(30); }

// The memory bound of a run as opt says: the last it asks for, else RUN_ADDRESS_SPACE; nothing
// under AddressSanitizer unless opt asks.
inline std::optional<std::uint64_t> run_memory(const Options& opt) {
    std::optional<std::uint64_t> bound;
    if (!ADDRESS_SANITIZER) bound = RUN_ADDRESS_SPACE;
    for (const auto& [what, bytes] : opt.limits)
        if (what == Limit::address_space) bound = bytes;
    return bound;
}

inline std::string describe_deadline(std::chrono::seconds deadline) {
    return "the run did not end within " + std::to_string(deadline.count()) + " s: killed";
}

// What each platform's runner defines.

// Why a run with opt cannot be made on this system, or nothing.
inline std::optional<std::string> cannot_run(const Options& opt);

// Runs the binary with args (UTF-8) and no shell, as opt says, to the end, capturing its
// standard output (unless opt sends it to a file) and standard error apart.
inline Result run(const std::vector<std::string>& args, const Options& opt = {});

// The program's path found through PATH, or empty.
inline std::string find_program(const std::string& name);

// One started run of the binary, bare (Child adds its logs, its deadline and its status):
//   bool start(args, opt, out, err, why)  started as opt says, standard output to the file out
//                                         (appended to when opt.append), standard error to err;
//                                         false with the reason in why
//   bool started() const
//   std::optional<int> ended()            its raw status once it has ended, not waiting
//   std::optional<int> wait_until(t)      ... waiting until t at most (time_point::max(): no end)
//   bool stop(std::optional<int>& ended)  stopped, once it is (true), or ended first (false,
//                                         its raw status in ended)
//   void resume()                         goes on after stop()
//   void end_at_once()                    ended at once (SIGKILL; TerminateProcess with 137)
//   Pid pid() const                       its process ID (Pid: pid_t, or Windows' DWORD)
class Process;

namespace detail {
// A directory made anew under base, under a name nobody else chose, with the mode a plain mkdir
// gives; empty, the test failed, where none can be made.
inline std::filesystem::path make_private_dir(const std::filesystem::path& base);
// Removes the directory and all it holds; why it could not, or empty.
inline std::string remove_tree(const std::filesystem::path& dir);
// The names in a directory, in no order.
inline std::vector<std::string> list_names(const std::filesystem::path& dir);
// The exit status, or 128 + the signal that ended the run, as a shell reports it, from a raw
// status.
inline int status_of(int raw);
// Waits for p to end, at most deadline: its raw status. A run still going then is ended at once,
// and the test fails. (Shared, below.)
inline int wait_within(Process& p, std::chrono::seconds deadline);
} // namespace detail

} // namespace testrun

#ifdef _WIN32
#include "runner_windows.hpp"
#else
#include "runner_posix.hpp"
#endif

namespace testrun {

// Skips the test, saying why, where a run with opt cannot be made on this system.
#define TESTRUN_SKIP_UNLESS_RUNNABLE(opt)                                                                              \
    if (const auto testrun_why_not = ::testrun::cannot_run(opt)) GTEST_SKIP() << *testrun_why_not

// A fresh directory for one test, removed with everything in it afterwards. It is made anew
// under a name nobody else chose, so that nothing another user planted in the temporary directory
// is taken for it; it gets the mode a plain mkdir gives it, as the tests that hand it to other
// users expect.
class TempDir {
public:
    TempDir() : path_(detail::make_private_dir(std::filesystem::temp_directory_path())) {}
    ~TempDir() {
        if (path_.empty()) return;
        const std::string why = detail::remove_tree(path_);
        if (!why.empty()) ADD_FAILURE() << "the test's directory " << path_ << " could not be removed: " << why;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // A path in the directory, as UTF-8 text.
    std::string operator/(const std::string& name) const { return u8string(path_ / u8path(name)); }

private:
    std::filesystem::path path_;
};

// The names in a directory, for checking that nothing was left beside the epoch file.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names = detail::list_names(dir);
    std::sort(names.begin(), names.end());
    return names;
}

namespace detail {
inline int wait_within(Process& p, std::chrono::seconds deadline) {
    if (const auto raw = p.wait_until(std::chrono::steady_clock::now() + deadline)) return *raw;
    ADD_FAILURE() << describe_deadline(deadline);
    p.end_at_once();
    return p.wait_until(std::chrono::steady_clock::time_point::max()).value_or(-1);
}
} // namespace detail

// A run of the binary in the background; standard output (unless opt sends it to a file) and
// standard error go to files of its own.
class Child {
public:
    Child(const std::vector<std::string>& args, const Options& opt = {}) : deadline_(opt.deadline) {
        std::string why;
        if (const auto reason = cannot_run(opt)) why = "cannot run here (skip the case first): " + *reason;
        else if (!logs_.path().empty())
            process_.start(args, opt, opt.stdout_path.empty() ? logs_ / "out" : opt.stdout_path, logs_ / "err", why);
        if (!started()) ADD_FAILURE() << "cannot start " << EPOCHLIST_EXE << ": " << why;
    }
    ~Child() {
        if (!ended()) {
            process_.end_at_once();
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return process_.started(); }

    // Whether the run has ended (looked at without waiting).
    bool ended() {
        if (!status_ && started()) status_ = process_.ended();
        return status_.has_value() || !started();
    }

    // Stops the run until resume(); true once it is stopped, false when it ended first.
    bool stop() { return !ended() && process_.stop(status_); }

    // Lets a stopped run go on.
    void resume() {
        if (!ended()) process_.resume();
    }

    // Ends the run at once (SIGKILL, TerminateProcess); the status becomes 128 + 9.
    void end_at_once() {
        if (!ended()) process_.end_at_once();
    }

    // The raw status (POSIX: as waitpid gives it; Windows: the exit code). A run still going
    // after the deadline is ended at once, and the test fails.
    int wait() {
        if (!started()) return -1;
        if (!status_) status_ = detail::wait_within(process_, deadline_);
        return *status_;
    }

    // The exit status, or 128 + the signal that ended the run, as a shell reports it.
    int status() {
        const int raw = wait();
        return raw < 0 ? -1 : detail::status_of(raw);
    }

    Pid pid() const { return process_.pid(); }
    std::string out() const { return read_file(logs_.path() / "out"); }
    std::string err() const { return read_file(logs_.path() / "err"); }

private:
    TempDir logs_;
    std::chrono::seconds deadline_;
    Process process_;
    std::optional<int> status_;
};

} // namespace testrun
