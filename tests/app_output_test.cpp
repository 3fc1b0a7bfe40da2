// What the named file holds when a run replaces it, fails, is killed or races another run: its
// old content or the complete new list, never a part of one.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using testrun::names_in;
using testrun::read_file;
using testrun::run;
using testrun::write_file;

// Eight days of one-second samples: 691,200 lines, 11 MB, written in about 10 ms.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};

std::vector<std::string> with_path(std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    return args;
}

class SafeOutput : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";

    // The complete list a run of args writes, from a run in a directory of its own.
    static std::string complete_list(const std::vector<std::string>& args) {
        const testrun::TempDir elsewhere;
        const std::string path = elsewhere / "epochs.txt";
        EXPECT_EQ(run(with_path(args, path)).status, 0);
        return read_file(path);
    }
};

#ifndef _WIN32

unsigned mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

#endif

TEST_F(SafeOutput, AKilledRunLeavesTheOldOrTheCompleteNewList) {
    const std::string new_list = complete_list(WEEK);
    // How each run ends: by a catchable signal, or at once (SIGKILL, TerminateProcess), at a
    // random moment of a run that takes about 10 ms (and Wine some tens of milliseconds more to start it).
#ifdef _WIN32
    const std::vector<int> endings = {0};
    std::uniform_int_distribution<int> delay_us(0, 60000);
#else
    const std::vector<int> endings = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, 0};
    std::uniform_int_distribution<int> delay_us(0, 15000);
#endif
    std::mt19937 random(std::random_device{}());
    int killed_midway = 0;
    for (const int sig : endings) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            SCOPED_TRACE(testing::Message() << "signal " << sig << " (0: at once), attempt " << attempt);
            write_file(out, "20101001,0\n");
#ifndef _WIN32
            chmod(out.c_str(), 0640);
#endif
            const testrun::Process p = testrun::start(with_path(WEEK, out));
            ASSERT_TRUE(testrun::started(p));
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
#ifndef _WIN32
            if (sig != 0) kill(p.pid, sig);
            else
#endif
                testrun::terminate(p);
            const int status = testrun::wait(p);
            // Ended with the shell's 128 + n, or done before the end came.
            EXPECT_TRUE(status == 128 + (sig != 0 ? sig : 9) || status == 0) << status;
            const std::string now = read_file(out);
            EXPECT_TRUE(now == "20101001,0\n" || now == new_list) << now.size() << " bytes";
#ifndef _WIN32
            EXPECT_EQ(mode_of(out), 0640u);
#endif
            if (status != 0) ++killed_midway;
            // Only an end at once can leave the temporary file, under its own name beside the target.
            for (const auto& name : names_in(dir.path())) {
                if (name == "epochs.txt") continue;
                EXPECT_EQ(sig, 0) << name;
                EXPECT_EQ(name.rfind(".epochs.txt.epochlist-", 0), 0u) << name;
                fs::remove(dir.path() / name);
            }
        }
    }
    EXPECT_GT(killed_midway, 0) << "no run was interrupted: the delays are too long";
}

TEST_F(SafeOutput, TwoRunsAtOnceLeaveOneCompleteList) {
    const std::vector<std::string> other = {"20101001", "20101008", "1", "2"};
    const std::string lists[2] = {complete_list(WEEK), complete_list(other)};
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        const testrun::Process a = testrun::start(with_path(WEEK, out));
        const testrun::Process b = testrun::start(with_path(other, out));
        ASSERT_TRUE(testrun::started(a) && testrun::started(b));
        EXPECT_EQ(testrun::wait(a), 0);
        EXPECT_EQ(testrun::wait(b), 0);
        const std::string now = read_file(out);
        EXPECT_TRUE(now == lists[0] || now == lists[1]) << now.size() << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

TEST_F(SafeOutput, ReplacesTheFileTheNameLeadsTo) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links, hard links and permission bits are POSIX's";
#else
    const std::vector<std::string> day = {"20101022", "20101022", "0", "21600"};
    const std::string new_list = complete_list(day);
    const std::string real = dir / "real.txt";
    const std::string other = dir / "other.txt";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string path;                 // what the run names
        std::function<void()> check;      // beyond the new list in real.txt
    };
    const auto keeps_mode = [&] { EXPECT_EQ(mode_of(real), 0604u); };
    std::vector<Case> cases = {
        {"a plain file keeps its mode", [&] { write_file(real, "old\n"); chmod(real.c_str(), 0604); },
         real, keeps_mode},
        {"a symbolic link stays a link", [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0604);
             fs::create_symlink("real.txt", out);
         }, out, [&] {
             EXPECT_TRUE(fs::is_symlink(out));
             keeps_mode();
         }},
        {"a hard link keeps the old list", [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0604);
             fs::create_hard_link(real, other);
         }, real, [&] {
             EXPECT_EQ(read_file(other), "old\n");
             keeps_mode();
         }},
        {"a new file takes the umask", [] {}, real, [&] {
             const mode_t mask = umask(0);
             umask(mask);
             EXPECT_EQ(mode_of(real), 0666u & ~mask);
         }},
    };
    if (geteuid() == 0) {
        cases.push_back({"the owner and group are kept", [&] {
                             write_file(real, "old\n");
                             ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
                         }, real, [&] {
                             struct stat st {};
                             stat(real.c_str(), &st);
                             EXPECT_EQ(st.st_uid, 65534u);
                             EXPECT_EQ(st.st_gid, 65534u);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names_in(dir.path())) fs::remove(dir.path() / name);
        c.prepare();
        const auto r = run(with_path(day, c.path));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(real), new_list);
        c.check();
    }
#endif
}

TEST_F(SafeOutput, AFailedWriteKeepsTheOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "file size limits are POSIX's; a full disk is tested under Windows below";
#else
    // With SIGXFSZ at its default action a size limit would kill the run without a word.
    fs::create_symlink("epochs.txt", dir / "link");
    for (const std::string& path : {out, dir / "link"}) {
        SCOPED_TRACE(path);
        write_file(out, "old\n");
        const auto r = run(with_path(WEEK, path), "ulimit -f 64;");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': File too large\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("List created."), std::string::npos);
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"epochs.txt", "link"}));
    }
#endif
}

TEST_F(SafeOutput, AFullDiskKeepsTheOldFile) {
    // A directory on a file system of a few hundred KiB, which .ci/run mounts.
    const char* small = std::getenv("EPOCHLIST_SMALL_DIR");
    if (small == nullptr || *small == '\0') GTEST_SKIP() << "EPOCHLIST_SMALL_DIR names no small file system";
    std::string base = small;
#ifdef _WIN32
    if (base.front() == '/') base = "Z:" + base; // the host's root under Wine
#endif
    const std::string path = testrun::u8string(testrun::u8path(base) / testrun::u8path("軌道-epochs.txt"));
    write_file(testrun::u8path(path), "old\n");
    const auto r = run(with_path(WEEK, path));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("List created."), std::string::npos);
    EXPECT_EQ(read_file(testrun::u8path(path)), "old\n");
    EXPECT_EQ(names_in(testrun::u8path(base)), std::vector<std::string>{"軌道-epochs.txt"});
    fs::remove(testrun::u8path(path));
}

TEST_F(SafeOutput, WritesWhatIsNotARegularFileAsItIs) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs, /dev/stdout and shells are POSIX's";
#else
    const std::vector<std::string> day = {"20101022", "20101022", "0", "21600"};
    const std::string list = complete_list(day);
    // A FIFO stays a FIFO, and its reader gets the list.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read_back;
    std::thread reader([&] { read_back = read_file(fifo); });
    EXPECT_EQ(run(with_path(day, fifo)).status, 0);
    reader.join();
    EXPECT_EQ(read_back, list);
    EXPECT_TRUE(fs::is_fifo(fifo));
    // /dev/stdout in a pipe: the echo line, the list, then the closing line, in that order.
    const auto r = run(with_path(day, "/dev/stdout"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\n" + list +
                         "List created.\n");
#endif
}

TEST_F(SafeOutput, WritesInPlaceWhereTheDirectoryTakesNoNewFile) {
#ifdef _WIN32
    GTEST_SKIP() << "acts as an unprivileged POSIX user";
#else
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
    // The user may write the file but not its directory.
    chmod(dir.path().c_str(), 0755);
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    const std::string as_nobody = "exec setpriv --reuid=65534 --regid=65534 --clear-groups";
    const auto ok = run(with_path({"20101022", "20101022", "0", "21600"}, out), as_nobody);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(read_file(out), complete_list({"20101022", "20101022", "0", "21600"}));
    // A failure can neither keep the old list nor remove the file: it empties it.
    const auto failed = run(with_path(WEEK, out), "ulimit -f 64; " + as_nobody);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("File too large"), std::string::npos) << failed.out;
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    // So does a signal while the lines are written; one before the open leaves the old list,
    // and one after the close (or none) the whole new one.
    const std::string week = complete_list(WEEK);
    for (const char* delay : {"0.002", "0.005", "0.01", "0.02", "0.05"}) {
        SCOPED_TRACE(delay);
        write_file(out, "20101001,0\n");
        const auto r = run(with_path(WEEK, out), "(sleep " + std::string(delay) + "; kill -TERM $$) & " + as_nobody);
        EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 0) << r.status;
        const std::string now = read_file(out);
        EXPECT_TRUE(now == week || (r.status != 0 && (now.empty() || now == "20101001,0\n")))
            << now.size() << " bytes, status " << r.status;
    }
#endif
}

} // namespace
