// What the POSIX output tests share: running as another user or in a namespace, the fault
// library and its log, the machine's kernel settings (read only), file systems mounted for one
// test, and the fixture with its directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"

namespace posix_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testrun::Child;
using oracle::complete_list;
using testrun::Limit;
using testrun::names_in;
using testrun::Options;
using testrun::read_file;
using testrun::with_path;
using testrun::write_file;

constexpr uid_t NOBODY = 65534; // also the group nogroup
constexpr uid_t OTHER = 65533;  // a second user with no name

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// 30 days at 1 s: 2,592,000 lines, 41 MB, long enough to be caught writing.
inline const std::vector<std::string> MONTH = {"20101001", "20101030", "0", "1"};
inline const std::vector<std::string> DAY = {"20101022", "20101022", "0", "21600"};
inline const std::string ECHO_DAY = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\n";
// Four days at 1 s: 345,600 lines, about 5 MB, long enough to be caught writing.
inline const std::vector<std::string> FOUR_DAYS = {"20101001", "20101004", "0", "1"};
// A modification time long past, to see it come back.
constexpr time_t OLD_TIME = 1000000000;

inline bool can_act_as_another_user() {
    return geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
}

inline struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The raw bytes of an extended attribute, or nothing.
inline std::optional<std::string> attribute(const std::string& path, const char* name) {
    const ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

inline std::string describe(int raw) {
    if (WIFEXITED(raw)) return "exit " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return std::string("signal ") + strsignal(WTERMSIG(raw));
    return "raw " + std::to_string(raw);
}

// A copy of file from, named name, where any user may read and run it (the build tree may sit in
// a directory that only its owner may enter); it goes with the test program.
inline std::string copy_for_anyone(const std::string& from, const std::string& name) {
    static const testrun::TempDir place;
    chmod(place.path().c_str(), 0755);
    const std::string copy = place / name;
    fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return copy;
}

// The fault library (tests/fail_close.cpp), copied where any user may read it.
inline const std::string& fault_library() {
    static const std::string path = copy_for_anyone(EPOCHLIST_FAIL_CLOSE_LIB, "libepochlist-faults.so");
    return path;
}

// Whether nobody may load the fault library where it was copied.
inline bool nobody_can_load_faults() {
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -r " +
                        testrun::shell_quote(fault_library()) + " 2>/dev/null").c_str()) == 0;
}

// A file that the fault library logs each fault it puts to, one line each.
class FaultLog {
public:
    FaultLog() { chmod(dir_.path().c_str(), 0777); }
    // The environment of a run that gets fault variable=match.
    std::vector<std::string> env(const std::string& variable, const std::string& match) const {
        return {"LD_PRELOAD=" + fault_library(),
                // The sanitizers' runtime wants to come first; the library does not disturb it.
                "ASAN_OPTIONS=verify_asan_link_order=0", variable + "=" + match, "EPOCHLIST_FAULT_LOG=" + path()};
    }
    std::string text() const { return read_file(path()); }
    // The paths the fault named fired on, in order ("<fault> <path>" lines of the log).
    std::vector<std::string> fired(const std::string& fault) const {
        std::vector<std::string> paths;
        std::istringstream lines(text());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(fault + " ", 0) == 0) paths.push_back(line.substr(fault.size() + 1));
        return paths;
    }

private:
    std::string path() const { return dir_ / "log"; }
    testrun::TempDir dir_;
};

// Waits until the run stops itself (EPOCHLIST_STOP_AT_WRITE) and keeps it stopped; false when
// it ended, or did not stop within a deadline.
inline bool wait_for_self_stop(Child& child) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid())
            return info.si_code == CLD_STOPPED && child.stop();
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
}

// Whether process pid holds a file in dir other than name open (a temporary file, unnamed or not).
inline bool holds_other_file(pid_t pid, const std::string& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind(dir + "/", 0) == 0 && target != dir + "/" + name) return true;
    }
    return false;
}

// Whether the fault fired on path.
inline bool fired_on(const FaultLog& faults, const std::string& fault, const std::string& path) {
    const auto paths = faults.fired(fault);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Whether path (as /proc/self/fd shows it) is a file in dir other than name: a temporary file,
// named or not ("/dir/#1234 (deleted)").
inline bool is_beside(const std::string& path, const fs::path& dir, const std::string& name) {
    const std::string prefix = dir.string() + "/";
    return path.rfind(prefix, 0) == 0 && path != prefix + name && path != prefix + name + " (deleted)";
}

// What shell command cmd prints.
inline std::string shell_output(const std::string& cmd) {
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
    }
    return text;
}

// The level of one of the kernel's protections of sticky directories as this machine has it
// (fs.protected_symlinks, fs.protected_regular, fs.protected_fifos), or -1 where it cannot be
// read. Tests only read them: a setting of the whole machine is not a test's to change, so what
// depends on them is tested at the machine's own level, as the kernel decides there.
inline int protection_level(const char* name) {
    const std::string text = read_file(std::string("/proc/sys/fs/") + name);
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// The kernel's answer to root's own open(path, O_WRONLY | O_CREAT | O_NONBLOCK) of a name that
// exists: 0 when it opens, else the error. Nothing is truncated or written; a FIFO without a
// reader (ENXIO) counts as opened.
inline int kernel_answer_to_open(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    const int err = fd < 0 && errno != ENXIO ? errno : 0;
    if (fd >= 0) close(fd);
    return err;
}

// The file flags of path (FS_IOC_GETFLAGS), or -1.
inline long file_flags(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, _IOR('f', 1, long), &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}

// What a run of DAY prints when it cannot open path for error.
inline std::string cannot_open(const std::string& path, int error) {
    return ECHO_DAY + "epochlist: cannot open '" + path + "': " + std::strerror(error) + "\n";
}

inline bool set_old_time(const std::string& path) {
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Bytes of pattern: lines a list never holds, so that any mixture shows.
inline std::string pattern(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "old content, line " + std::to_string(s.size()) + "\n";
    s.resize(size);
    return s;
}

// The environment of a run with library preloaded (a copy anyone may read, for nobody's runs).
inline std::vector<std::string> preloading(const char* library, const char* copy_name, std::vector<std::string> env) {
    env.push_back("LD_PRELOAD=" + copy_for_anyone(library, copy_name));
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

// The environment that makes a run take the named temporary file: no unnamed file in dir.
inline std::vector<std::string> without_tmpfile(const FaultLog& faults, const fs::path& dir) {
    return faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.string());
}

// How a run in a namespace ended: its status and what it printed, on standard output and on
// standard error (where the program itself prints nothing).
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The program, copied where any user may run it.
inline const std::string& program_anyone_may_run() {
    static const std::string path = copy_for_anyone(EPOCHLIST_EXE, "epochlist");
    return path;
}

// Runs the program with args from cwd, through prefix (unshare and its options), after the shell
// command setup has run inside: as nobody where asked.
inline Outcome run_inside(const std::string& prefix, const std::string& setup, const std::vector<std::string>& args,
                          const std::string& cwd, bool as_nobody) {
    const testrun::TempDir logs;
    std::vector<std::string> words = {"cd", cwd, "&&"};
    words.insert(words.end(), {prefix, "sh", "-c", setup + " && exec \"$@\"", "sh"});
    // chroot to / changes only the user: setpriv before util-linux 2.38 cannot drop root's
    // capabilities without /proc. The user it becomes runs a copy of the program it may reach.
    if (as_nobody) words.insert(words.end(), {"chroot", "--userspec=65534:65534", "--skip-chdir", "/"});
    words.push_back(as_nobody ? program_anyone_may_run() : EPOCHLIST_EXE);
    words.insert(words.end(), args.begin(), args.end());
    std::string command;
    for (const auto& w : words) command.append(w == "&&" || w == prefix ? w : testrun::shell_quote(w)).append(" ");
    const std::string out = logs / "out", err = logs / "err";
    command.append(">").append(testrun::shell_quote(out)).append(" 2>").append(testrun::shell_quote(err));
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

inline bool can_unshare() {
    return can_act_as_another_user() &&
           std::system("command -v mount >/dev/null && unshare -m true 2>/dev/null && unshare -r true 2>/dev/null") == 0;
}


// A file system of its own, mounted by the test (root only) and unmounted after.
class Mount {
public:
    Mount(const char* type, const char* options) {
        chmod(dir_.path().c_str(), 0755);
        mounted_ = mount(type, dir_.path().c_str(), type, 0, options) == 0;
    }
    ~Mount() {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    const fs::path& path() const { return dir_.path(); }

private:
    testrun::TempDir dir_;
    bool mounted_ = false;
};

// A run under a seccomp filter (the preload library seccomp_refuse) that answers one call with an
// error, as the kernel or a security module would on some machines only.
class SeccompFilter {
public:
    testrun::Options options(const std::string& call, int error) const {
        return testrun::Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_SECCOMP_REFUSE_LIB,
                                        "ASAN_OPTIONS=verify_asan_link_order=0", "EPOCHLIST_SECCOMP_REFUSE=" + call,
                                        "EPOCHLIST_SECCOMP_ERRNO=" + std::to_string(error), "EPOCHLIST_SECCOMP_LOG=" + log_});
    }
    // Whether the last run was under the filter.
    bool filtered() const { return testrun::read_file(log_) == "filtered\n"; }
    // Forgets the last run, for another.
    void forget() const { std::filesystem::remove(log_); }

private:
    testrun::TempDir logs_;
    std::string log_ = logs_ / "seccomp";
};

class PosixOutput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // No core files from the signals that dump one.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";

    void let_nobody_write_dir() const { ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); }
};

} // namespace posix_test
