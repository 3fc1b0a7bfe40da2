// Every signal that ends a process, caught while the list is written, leaves what the name held:
// the old file byte for byte (also one written in place), nothing for a new name, and no
// temporary file; the process dies of that very signal. A second signal waits for the first's
// cleanup, and a signal ignored at the start stays ignored. The run stops itself midway (the
// fault library), so the signal always lands while it writes.
#include <gtest/gtest.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class SignalsPosix : public PosixOutput {};

// Every signal that ends a process, caught while the list is being written: the process dies of
// that very signal, the old file is there byte for byte, and no temporary file is left. The run
// stops itself midway (the fault library), so the signal always lands while it writes.
TEST_F(SignalsPosix, ASignalMidwayLeavesTheOldFileAndNoTemporaryFile) {
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,  SIGILL,    SIGTRAP, SIGABRT,
                                SIGUSR1, SIGUSR2,   SIGPIPE,  SIGALRM,   SIGTERM, SIGXCPU,
                                SIGVTALRM, SIGPROF, SIGIO,    SIGPWR,    SIGSYS,  SIGSTKFLT,
                                SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    // A sanitizer takes these for itself, to report a fault.
    if (!SANITIZED) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
    for (const int sig : signals) {
        SCOPED_TRACE(testing::Message() << "signal " << sig << " (" << strsignal(sig) << ")");
        write_file(out, "old\n");
        const FaultLog faults;
        // A bare relative name, from the directory itself.
        Child child(with_path(MONTH, "epochs.txt"),
                    Options().in(dir.path()).with(faults.env("EPOCHLIST_STOP_AT_WRITE", dir.path().string() + "/")));
        ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
        ASSERT_EQ(faults.fired("stop-at-write").size(), 1u) << faults.text();
        EXPECT_TRUE(is_beside(faults.fired("stop-at-write")[0], dir.path(), "epochs.txt")) << faults.text();
        EXPECT_TRUE(holds_other_file(child.pid(), dir.path(), "epochs.txt")) << "no temporary file was open";
        kill(child.pid(), sig);
        kill(child.pid(), SIGCONT);
        const int raw = child.wait();
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << describe(raw);
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// A second signal that arrives while the handler cleans up waits (the handler's own mask): the
// first one ends the run, after its cleanup. Both wait while the run is stopped; the lower one
// is delivered first.
TEST_F(SignalsPosix, ASecondSignalWaitsForTheFirstsCleanup) {
    write_file(out, "old\n");
    const FaultLog faults;
    Child child(with_path(MONTH, out), Options().with(faults.env("EPOCHLIST_STOP_AT_WRITE", dir.path().string() + "/")));
    ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
    ASSERT_EQ(faults.fired("stop-at-write").size(), 1u) << faults.text();
    EXPECT_TRUE(is_beside(faults.fired("stop-at-write")[0], dir.path(), "epochs.txt")) << faults.text();
    kill(child.pid(), SIGTERM);
    kill(child.pid(), SIGINT);
    kill(child.pid(), SIGCONT);
    const int raw = child.wait();
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << describe(raw);
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

TEST_F(SignalsPosix, ASignalIgnoredAtTheStartStaysIgnored) {
    write_file(out, "old\n");
    const FaultLog faults;
    Child child(with_path(MONTH, out),
                Options().hup_ignored().with(faults.env("EPOCHLIST_STOP_AT_WRITE", dir.path().string() + "/")));
    ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
    ASSERT_EQ(faults.fired("stop-at-write").size(), 1u) << faults.text();
    EXPECT_TRUE(is_beside(faults.fired("stop-at-write")[0], dir.path(), "epochs.txt")) << faults.text();
    kill(child.pid(), SIGHUP);
    kill(child.pid(), SIGCONT);
    const int raw = child.wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw);
    // 41 MB: a failure prints sizes, not a line diff that would take gigabytes.
    const std::string now = read_file(out), month = complete_list(MONTH);
    EXPECT_TRUE(now == month) << now.size() << " bytes of " << month.size();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A file written in place (its directory takes no new file) gets its old content back from a
// signal midway, kept in memory or, when large, in a file elsewhere: never a mixture.
TEST_F(SignalsPosix, ASignalWhileWritingInPlaceLeavesTheOldContent) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    for (const std::size_t size : {std::size_t{100000}, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        std::string old(size, 'x');
        old.back() = '\n';
        write_file(out, old);
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        const FaultLog faults;
        Child child(with_path(MONTH, out), Options().nobody().with(faults.env("EPOCHLIST_STOP_AT_WRITE", "/epochs.txt")));
        ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
        EXPECT_EQ(faults.fired("stop-at-write"), std::vector<std::string>{out});
        ASSERT_NE(read_file(out).substr(0, 9), "xxxxxxxxx") << "not written in place";
        kill(child.pid(), SIGINT);
        kill(child.pid(), SIGCONT);
        const int raw = child.wait();
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << describe(raw);
        EXPECT_TRUE(read_file(out) == old) << "not the old content";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// Every signal that ends the run, in each state that keeps an old file or makes a new one: the
// run dies of that signal, and the name holds what it held (nothing, for a new name). The run
// stops itself midway (the fault library), so the signal always lands while it writes.
TEST_F(SignalsPosix, EverySignalLeavesWhatWasThereInEveryState) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,  SIGILL,    SIGTRAP, SIGABRT,
                                SIGUSR1, SIGUSR2,   SIGPIPE,  SIGALRM,   SIGTERM, SIGXCPU,
                                SIGVTALRM, SIGPROF, SIGIO,    SIGPWR,    SIGSYS,  SIGSTKFLT,
                                SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    // A sanitizer takes these for itself, to report a fault.
    if (!SANITIZED) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
    let_nobody_write_dir();
    struct State {
        const char* name;
        bool exists;
        uid_t owner; // nobody replaces its own file, and writes another user's group-writable one in place
    };
    for (const State& state : {State{"new file", false, NOBODY}, State{"replace", true, NOBODY},
                               State{"in place", true, OTHER}}) {
        for (const int sig : signals) {
            SCOPED_TRACE(testing::Message() << state.name << ", signal " << sig << " (" << strsignal(sig) << ")");
            fs::remove(out);
            if (state.exists) {
                write_file(out, "old\n");
                ASSERT_EQ(chown(out.c_str(), state.owner, NOBODY), 0);
                ASSERT_EQ(chmod(out.c_str(), 0664), 0);
            }
            const FaultLog faults;
            Child child(with_path(MONTH, out),
                        Options().nobody().with(faults.env("EPOCHLIST_STOP_AT_WRITE", dir.path().string() + "/")));
            ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
            if (state.owner == OTHER) {
                ASSERT_NE(read_file(out), "old\n") << "not written in place";
            }
            kill(child.pid(), sig);
            kill(child.pid(), SIGCONT);
            const int raw = child.wait();
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << describe(raw);
            if (state.exists) {
                EXPECT_EQ(read_file(out), "old\n");
                EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
            } else {
                EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
            }
        }
    }
}

} // namespace
