// The run has no machinery a plain open(name, O_WRONLY|O_CREAT|O_TRUNC, 0666) lacks, so what
// such an open and `>` allow the run does too, and what they refuse it refuses, before anything
// is made (a security module's rights are in app_output_kernel_test.cpp): a seccomp filter that
// refuses an unnamed file, a change of owner or a reservation; other programs' locks and the
// signal state the run inherits; a list that does not fit. What the run makes it removes, and a
// failure it cannot report on standard output fails it on standard error.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/syscall.h>

#include "output/posix_support.hpp"

namespace {

using namespace posix_test;

// Four days at 1 s: 345,600 lines, about 5 MB, long enough to be caught writing.
const std::vector<std::string> FOUR_DAYS = {"20101001", "20101004", "0", "1"};
constexpr time_t OLD_TIME = 1000000000;

bool set_old_time(const std::string& path) {
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The environment of a run with library preloaded (a copy anyone may read, for nobody's runs).
std::vector<std::string> preloading(const char* library, const char* copy_name, std::vector<std::string> env) {
    env.push_back("LD_PRELOAD=" + copy_for_anyone(library, copy_name));
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

class PlainOpen : public PosixOutput {};

// Where the file system has no unnamed files, the temporary file has a name from the start; where
// a security module then lets that name be made but not go again, the run is refused before the
// list, and says which file it could not remove.
TEST_F(PlainOpen, ATemporaryFileThatCannotBeRemovedIsNamed) {
    const FaultLog faults;
    std::vector<std::string> env = faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.path().string());
    for (std::string& e : env)
        if (e.rfind("LD_PRELOAD=", 0) == 0) e += std::string(" ") + EPOCHLIST_LANDLOCK_DENY_LIB;
    const testrun::TempDir logs;
    const std::string log = logs / "landlock";
    env.insert(env.end(), {"EPOCHLIST_LANDLOCK_DIR=" + dir.path().string(), "EPOCHLIST_LANDLOCK_DENY=remove",
                           "EPOCHLIST_LANDLOCK_LOG=" + log});
    const auto r = testrun::run(with_path(DAY, out), Options().with(env));
    if (read_file(log) != "restricted\n") GTEST_SKIP() << "no Landlock to put rules on a run";
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names) << r.out;
    EXPECT_EQ(names[0].rfind(".epochs.txt.epochlist-", 0), 0u) << names[0];
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': Permission denied; the temporary file '" +
                         names[0] + "' could not be removed: Permission denied\n");
}

// What container seccomp profiles answer instead of the kernel (EPERM, ENOSYS, and what a file
// system without the call says) to making an unnamed file, changing an owner or reserving space
// means "not this way here": the run takes the next way and writes what `>` writes. A refused
// reservation (no space, a quota) is not taken for one that is not available: the run is refused
// with that reason, the old file as it was.
TEST_F(PlainOpen, CallsASeccompFilterRefusesAreWaysNotTaken) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    struct Case {
        const char* call;
        int error;
        bool exists;
        uid_t owner; // of the old file
        bool as_nobody;
        bool refused = false; // the run refused with the filter's answer
    };
    std::vector<Case> cases;
    for (const int error : {EPERM, EACCES, ENOSYS}) {
        // A new name, and root replacing its own file: a named temporary file instead.
        cases.push_back({"tmpfile", error, false, 0, false});
        cases.push_back({"tmpfile", error, true, 0, false});
        // Root replacing another user's file: written in place instead.
        cases.push_back({"fchown", error, true, OTHER, false});
    }
    // How kernels and file systems without unnamed files answer.
    for (const int error : {EISDIR, EINVAL, EOPNOTSUPP}) cases.push_back({"tmpfile", error, false, 0, false});
    for (const int error : {EPERM, ENOSYS, EOPNOTSUPP, EINVAL}) {
        // nobody's file in a directory nobody may not write: in place without a reservation.
        cases.push_back({"fallocate", error, true, NOBODY, true});
    }
    for (const int error : {ENOSPC, EDQUOT}) cases.push_back({"fallocate", error, true, NOBODY, true, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " refused with " << std::strerror(c.error) << ", "
                                        << (c.exists ? "an existing file" : "a new name"));
        fs::remove(out);
        if (c.exists) {
            write_file(out, "old\n");
            ASSERT_EQ(chown(out.c_str(), c.owner, c.owner), 0);
        }
        const testrun::TempDir logs;
        ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
        const std::string log = logs / "seccomp";
        Options options = Options().with(preloading(EPOCHLIST_SECCOMP_REFUSE_LIB, "libepochlist-seccomp.so",
                                                    {std::string("EPOCHLIST_SECCOMP_REFUSE=") + c.call,
                                                     "EPOCHLIST_SECCOMP_ERRNO=" + std::to_string(c.error),
                                                     "EPOCHLIST_SECCOMP_LOG=" + log}));
        if (c.as_nobody) options.nobody();
        Child child(with_path(DAY, out), options);
        const int raw = child.wait();
        if (read_file(log) != "filtered\n") GTEST_SKIP() << "no seccomp filter could be put on a run here";
        if (c.refused) {
            EXPECT_EQ(raw, 1 << 8) << describe(raw);
            EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(c.error) + "\n");
            EXPECT_EQ(read_file(out), "old\n");
        } else {
            EXPECT_EQ(raw, 0) << describe(raw) << child.out();
            EXPECT_EQ(read_file(out), complete_list(DAY));
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        if (c.exists) {
            EXPECT_EQ(stat_of(out).st_uid, c.owner);
        }
    }
}

// Asking whether the file may be truncated (a truncation to its size) clears what truncation
// clears (set-ID bits for anyone but root, a file capability even for root) and moves the
// modification time: a run refused afterwards (here by the file size limit) leaves them all as
// they were.
TEST_F(PlainOpen, ARefusedRunLeavesTheFileAsItWas) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // Version 2 of security.capability: cap_net_raw permitted and effective.
    const std::string capability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    for (const bool as_nobody : {true, false}) {
        SCOPED_TRACE(as_nobody ? "nobody's set-user-ID file" : "root's file with a capability");
        write_file(out, "old\n");
        if (as_nobody) {
            let_nobody_write_dir();
            ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chmod(out.c_str(), 04744), 0);
        } else if (setxattr(out.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0) {
            GTEST_SKIP() << "no file capabilities here";
        }
        ASSERT_TRUE(set_old_time(out));
        Options options = Options().limit(Limit::file_size, 64 * 512);
        if (as_nobody) options.nobody();
        Child child(with_path(MONTH, out), options);
        EXPECT_EQ(child.wait(), 1 << 8);
        EXPECT_EQ(child.out(), "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                               "epochlist: cannot open '" + out + "': File too large\n");
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(stat_of(out).st_mode & 07777, as_nobody ? 04744u : 0644u);
        EXPECT_EQ(stat_of(out).st_mtime, OLD_TIME) << "touched";
        if (!as_nobody) {
            EXPECT_EQ(attribute(out, "security.capability"), capability);
        }
        fs::remove(out);
    }
}

// Other programs' locks delay nothing: `flock FILE epochlist ... FILE` (the run's caller holds an
// exclusive flock), a reader's shared flock, and a lock of the whole file through fcntl, each
// held here by another open of the file, while nobody's file is written in place.
TEST_F(PlainOpen, OtherProgramsLocksDelayNothing) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    struct Case {
        const char* what;
        std::function<int(int)> take;
    };
    const Case cases[] = {
        {"an exclusive flock, as flock FILE epochlist takes", [](int fd) { return flock(fd, LOCK_EX); }},
        {"a reader's shared flock", [](int fd) { return flock(fd, LOCK_SH); }},
        {"a write lock of the whole file (fcntl)",
         [](int fd) {
             struct flock whole {};
             whole.l_type = F_WRLCK;
             whole.l_whence = SEEK_SET; // from 0 to any length
             return fcntl(fd, F_OFD_SETLK, &whole);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, "old\n");
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        const auto before = stat_of(out).st_ino;
        const int holder = open(out.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(c.take(holder), 0);
        Child child(with_path(DAY, out), Options().nobody());
        const int raw = child.wait();
        close(holder);
        EXPECT_EQ(raw, 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(out), complete_list(DAY));
        EXPECT_EQ(stat_of(out).st_ino, before) << "not written in place";
    }
}

// While one run writes a file in place (stopped midway here), a second waits for it within a
// bound whatever signal state it inherits, and leaves that state as it found it: with SIGALRM
// blocked, ignored or caught by a handler of its own (the timer's alarms arriving all through the
// wait), it is refused as in use after the whole 5 seconds; an inherited watchdog timer at
// SIGALRM's default action still fires and ends it by its SIGALRM, the file untouched by it.
TEST_F(PlainOpen, AWaitIsBoundedAndLeavesInheritedSignalsAlone) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    struct Case {
        const char* what;
        std::vector<std::string> variables;
        bool ended_by_alarm;
    };
    for (const Case& c : {Case{"SIGALRM blocked", {"EPOCHLIST_BLOCK_SIGALRM=1"}, false},
                          Case{"an interval timer running", {"EPOCHLIST_ALARM_MS=300"}, true},
                          Case{"SIGALRM ignored, a timer running", {"EPOCHLIST_SIGALRM=ignore", "EPOCHLIST_ALARM_MS=100"}, false},
                          Case{"SIGALRM caught, a timer running", {"EPOCHLIST_SIGALRM=handle", "EPOCHLIST_ALARM_MS=100"}, false}}) {
        SCOPED_TRACE(c.what);
        write_file(out, "old\n");
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        const FaultLog faults;
        Child first(with_path(FOUR_DAYS, out),
                    Options().nobody().with(faults.env("EPOCHLIST_STOP_AT_WRITE", "/epochs.txt")));
        ASSERT_TRUE(wait_for_self_stop(first)) << "the first run did not stop midway: " << faults.text();
        Options options = Options().nobody().with(preloading(EPOCHLIST_INHERIT_SIGNALS_LIB, "libepochlist-signals.so",
                                                             c.variables));
        options.deadline = 30s;
        const auto start = std::chrono::steady_clock::now();
        Child second(with_path(DAY, out), options);
        const int raw = second.wait();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (c.ended_by_alarm) {
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGALRM) << describe(raw) << second.out();
        } else {
            EXPECT_EQ(raw, 1 << 8) << describe(raw);
            EXPECT_EQ(second.out(), ECHO_DAY + "epochlist: cannot open '" + out +
                                        "': in use: another run has been writing it in place for 5 seconds\n");
            EXPECT_GE(waited, 5s) << "the wait was cut short";
        }
        kill(first.pid(), SIGCONT);
        EXPECT_EQ(first.wait(), 0) << first.out();
        EXPECT_TRUE(read_file(out) == complete_list(FOUR_DAYS)) << "not the first run's list";
    }
}

// The list's exact size is known before its first line: a list over the file size limit in a
// directory that lets no name go, or larger than the free space, is refused before any name is
// made, and nothing is written.
TEST_F(PlainOpen, AListThatCannotFitIsRefusedBeforeAnyNameIsMade) {
    const std::string ad = dir / "append-only";
    fs::create_directory(ad);
    if (std::system(("chattr +a " + ad + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +a needs root and a file system that keeps the flag";
    const auto limited = testrun::run(with_path(MONTH, ad + "/epochs.txt"), Options().limit(Limit::file_size, 64 * 512));
    EXPECT_EQ(std::system(("chattr -a " + ad).c_str()), 0);
    EXPECT_EQ(limited.status, 1) << limited.out;
    EXPECT_NE(limited.out.find("epochlist: cannot open '" + ad + "/epochs.txt': File too large\n"), std::string::npos)
        << limited.out;
    EXPECT_EQ(names_in(ad), std::vector<std::string>{});

    // A month at 1 s, 45 MB, into a file system of 1 MiB.
    const Mount small("tmpfs", "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (root needed)";
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "replacing a file" : "a new name");
        const std::string file = small / "epochs.txt";
        if (exists) write_file(file, "old\n");
        struct statvfs before {}, after {};
        ASSERT_EQ(statvfs(small.path().c_str(), &before), 0);
        const auto r = testrun::run(with_path(MONTH, file));
        ASSERT_EQ(statvfs(small.path().c_str(), &after), 0);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("epochlist: cannot open '" + file + "': No space left on device\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(names_in(small.path()), std::vector<std::string>(exists ? 1 : 0, "epochs.txt"));
        if (exists) {
            EXPECT_EQ(read_file(file), "old\n");
        }
        EXPECT_EQ(after.f_bfree, before.f_bfree) << "the list took space meanwhile";
    }
}

// A sparse old file over 16 MiB that ends in a hole, kept in a copy elsewhere, comes back whole
// and as long as it was after a failure, also where its holes cannot be punched again; and where
// no place for that copy can be had (read-only temporary directories), the reason is the
// system's own.
TEST_F(PlainOpen, ALargeSparseOldFileComesBackWhole) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    const std::string data = "old content at the start\n";
    const off_t size = off_t{20} << 20;
    const auto make_old = [&] {
        write_file(out, data);
        ASSERT_EQ(truncate(out.c_str(), size), 0);
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    };
    const std::string old = data + std::string(static_cast<std::size_t>(size) - data.size(), '\0');
    const std::string seccomp = copy_for_anyone(EPOCHLIST_SECCOMP_REFUSE_LIB, "libepochlist-seccomp.so");
    const testrun::TempDir logs;
    ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
    const std::string log = logs / "seccomp";

    make_old();
    const FaultLog faults;
    std::vector<std::string> env = faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt");
    for (std::string& e : env)
        if (e.rfind("LD_PRELOAD=", 0) == 0) e += " " + seccomp;
    env.insert(env.end(), {"EPOCHLIST_SECCOMP_REFUSE=punch", "EPOCHLIST_SECCOMP_ERRNO=" + std::to_string(EOPNOTSUPP),
                           "EPOCHLIST_SECCOMP_LOG=" + log});
    Child failed(with_path(DAY, out), Options().nobody().with(env));
    EXPECT_EQ(failed.wait(), 1 << 8) << failed.out();
    if (read_file(log) != "filtered\n") GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_TRUE(fired_on(faults, "fail-close", out)) << faults.text();
    EXPECT_EQ(failed.out(), ECHO_DAY + "epochlist: cannot write '" + out + "': Input/output error\n");
    EXPECT_EQ(stat_of(out).st_size, size);
    EXPECT_TRUE(read_file(out) == old) << "not the old content";

    // No unnamed file anywhere: the temporary directories refuse it as read-only ones do.
    make_old();
    Child refused(with_path(DAY, out), Options().nobody().with(preloading(
                                           EPOCHLIST_SECCOMP_REFUSE_LIB, "libepochlist-seccomp.so",
                                           {"EPOCHLIST_SECCOMP_REFUSE=tmpfile", "EPOCHLIST_SECCOMP_ERRNO=" + std::to_string(EROFS),
                                            "EPOCHLIST_SECCOMP_LOG=" + log})));
    EXPECT_EQ(refused.wait(), 1 << 8);
    EXPECT_EQ(refused.out(), ECHO_DAY + "epochlist: cannot open '" + out +
                                 "': no copy of its old content can be kept: Read-only file system\n");
    EXPECT_TRUE(read_file(out) == old) << "not the old content";
}

// Messages that cannot be written (standard output on /dev/full) fail the run, which says so on
// standard error; the list itself is complete and stays.
TEST_F(PlainOpen, AFailedStandardOutputFailsTheRun) {
    const auto r = testrun::run(with_path(DAY, out), Options().output("/dev/full", false));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "epochlist: write error on standard output: No space left on device\n");
    EXPECT_EQ(read_file(out), complete_list(DAY));
}

} // namespace
