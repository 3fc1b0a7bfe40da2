// The process runner on POSIX systems: fork and exec with the run's limits set in between (see
// runner.hpp, which includes this header and declares what it defines).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testrun {

using Pid = pid_t;

// Splits PATH at each colon and returns the first name/dir candidate that access() finds
// executable, or empty. An empty entry stands for the current directory, so PATH "/a::/b" tries
// /a/setpriv, ./setpriv, then /b/setpriv. Without PATH it searches /usr/bin:/bin.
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

// Only running as nobody has preconditions here: the effective user must be root and setpriv must
// be found on PATH. Every other Options value counts as runnable.
inline std::optional<std::string> cannot_run(const Options& opt) {
    if (opt.as_nobody && geteuid() != 0) return "runs as nobody only as root";
    if (opt.as_nobody && find_program("setpriv").empty()) return "needs setpriv to run as nobody";
    return std::nullopt;
}

// s quoted for /bin/sh, for tests that set the scene with a shell command.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so it's comes
    // out as 'it'\''s'.
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace detail {

inline std::filesystem::path make_private_dir(const std::filesystem::path& base) {
    std::string name = (base / "epochlist-test-XXXXXX").string();
    // mkdtemp replaces the six X's with a name of its own choice and creates the directory with
    // mode 0700.
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << base << ": " << std::strerror(errno);
        return {};
    }
    // umask cannot be read without being set, so it is set to 0 and restored at once. The chmod
    // then gives what mkdir would: with umask 022, 0777 & ~022 = 0755.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(name.c_str(), 0777 & ~mask);
    return name;
}

// What cannot be removed is left to CI, which checks the temporary directory after the tests.
inline std::string remove_tree(const std::filesystem::path& dir) {
    // Errors are dropped and the result is always empty, so on this system TempDir never reports a
    // directory it could not remove.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return {};
}

inline std::vector<std::string> list_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // directory_iterator skips . and .., and throws if dir cannot be opened.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(u8string(e.path().filename()));
    return names;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
inline int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Starts the binary with args as opt says, its standard output to out_fd and its standard error
// to err_fd: its process ID, or -1 with the reason in why.
inline pid_t spawn(const std::vector<std::string>& args, const Options& opt, int out_fd, int err_fd, std::string& why) {
    // Checked again because both run and Process::start come here.
    if (const auto reason = cannot_run(opt)) {
        why = "cannot run here (skip the case first): " + *reason;
        return -1;
    }
    std::vector<std::string> argv_text;
    // setpriv's full path comes first so that execve, which searches no PATH, can find it; the
    // binary then follows as the command setpriv runs.
    if (opt.as_nobody) argv_text = {find_program("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv_text.push_back(EPOCHLIST_EXE);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    // The additions go after the inherited entries rather than replacing them.
    env_text.insert(env_text.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::pair<int, rlimit>> limits;
    const auto cpu = static_cast<rlim_t>(run_cpu_time(opt).count());
    // With the default deadline of 60 s this is a soft limit of 90 s and a hard limit of 100 s.
    limits.emplace_back(RLIMIT_CPU, rlimit{cpu, cpu + 10}); // SIGXCPU, then SIGKILL
    if (const auto memory = run_memory(opt))
        limits.emplace_back(RLIMIT_AS, rlimit{static_cast<rlim_t>(*memory), static_cast<rlim_t>(*memory)});
    // Address-space entries are already folded into run_memory above; only file-size limits are
    // added here.
    for (const auto& [what, bytes] : opt.limits) {
        const auto value = static_cast<rlim_t>(bytes);
        if (what == Limit::file_size) limits.emplace_back(RLIMIT_FSIZE, rlimit{value, value});
    }
    // The child reports a failure before exec through this pipe; exec closes it.
    int report[2];
    // Close-on-exec means a successful execve closes the write end, so the parent's read returns
    // 0. A failure writes to it instead.
    if (pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here on: another thread of the test may have held any lock.
        const auto fail = [&](int step) {
            // The failing step's index and errno travel as two ints; the child then exits with
            // 127.
            const int error[2] = {step, errno};
            (void)!write(report[1], error, sizeof error);
            _exit(127);
        };
        // The copies dup2 makes do not keep close-on-exec, so 1 and 2 survive exec while out_fd
        // and err_fd themselves close.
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
        // argv[0] is used as the path, so EPOCHLIST_EXE must be a path execve can open directly.
        execve(argv[0], argv.data(), envp.data());
        fail(3);
    }
    // The parent's write end must close, or the read below would never see end of file.
    close(report[1]);
    int error[2] = {0, 0};
    ssize_t n;
    // Blocks until the child reports a failure or exec closes the pipe; when fork failed no child
    // holds it and the read returns 0 at once.
    while ((n = read(report[0], error, sizeof error)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    // A report means the child has already _exited; it is reaped before the step index is turned
    // into a name.
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        const char* steps[] = {"dup2", "chdir", "setrlimit", "exec"};
        why = std::string(steps[error[0]]) + ": " + std::strerror(error[1]);
        return -1;
    }
    return pid;
}

} // namespace detail

inline Result run(const std::vector<std::string>& args, const Options& opt) {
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
    // The file is opened by the parent, so its mode 0666 is reduced by the test's umask. When it
    // is used, the stdout pipe simply reaches end of file once the parent closes its write end.
    if (!opt.stdout_path.empty())
        out_fd = open(opt.stdout_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opt.append ? O_APPEND : O_TRUNC), 0666);
    std::string why = out_fd < 0 ? std::string("cannot open ") + opt.stdout_path : "";
    const pid_t pid = out_fd < 0 ? -1 : detail::spawn(args, opt, out_fd, err_pipe[1], why);
    // The parent drops every write end it holds so that the pipes reach end of file when the child
    // exits; if the start failed, they do so at once and the loop ends.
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
        // The timeout is the milliseconds left until the deadline, never below 0. After the kill,
        // poll waits without limit until the dead child's ends close.
        const int ready = poll(ends, 2, killed ? -1 : static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A return of 0 is a timeout: the child is killed once, and reading goes on to collect
        // what it wrote.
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
    // The child is reaped after both ends close, retrying on EINTR.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    r.status = detail::status_of(raw);
    return r;
}

// Holds only the process ID. It neither reaps nor kills the child when destroyed; Child does both.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool start(const std::vector<std::string>& args, const Options& opt, const std::string& out, const std::string& err,
               std::string& why) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (opt.append ? O_APPEND : O_TRUNC), 0666);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
        // why is filled in before spawn, which replaces it only when it fails; on success it is
        // not read.
        why = "cannot open its output: " + std::string(std::strerror(errno));
        if (out_fd >= 0 && err_fd >= 0) pid_ = detail::spawn(args, opt, out_fd, err_fd, why);
        // The child has its own copies by now, so the parent's are closed whether or not it
        // started.
        if (out_fd >= 0) close(out_fd);
        if (err_fd >= 0) close(err_fd);
        return started();
    }

    bool started() const { return pid_ > 0; }

    std::optional<int> ended() {
        int raw = 0;
        // WNOHANG returns the pid only once the child has ended, and that call reaps it. Child
        // keeps the status because a later waitpid on the same pid would fail.
        if (waitpid(pid_, &raw, WNOHANG) == pid_) return raw;
        return std::nullopt;
    }

    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline) {
        // time_point::max() means a blocking wait; any other deadline is polled every 200
        // microseconds.
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            int raw = 0;
            while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
            return raw;
        }
        for (;;) {
            if (const auto raw = ended()) return raw;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    bool stop(std::optional<int>& ended_status) {
        kill(pid_, SIGSTOP);
        int raw = 0;
        // WUNTRACED makes waitpid report either the stop or the end. An end is handed back in
        // ended_status because the pid is already reaped.
        if (waitpid(pid_, &raw, WUNTRACED) != pid_) return false;
        if (WIFSTOPPED(raw)) return true;
        ended_status = raw;
        return false;
    }

    void resume() { kill(pid_, SIGCONT); }
    // SIGKILL ends the run at once; the caller still has to reap it through wait_until or ended.
    void end_at_once() { kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace testrun
