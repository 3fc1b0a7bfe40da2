// Replacing a file on POSIX systems changes its content and nothing else, and no signal, failure
// or race leaves a temporary file or a truncated list behind. Runs that need another user run
// as nobody through setpriv (when the tests run as root).
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// Every signal that ends a process, caught while the list is being written: the process dies of
// that very signal, the old file is there byte for byte, and no temporary file is left. The run
// stops itself midway (the fault library), so the signal always lands while it writes.
TEST_F(PosixOutput, ASignalMidwayLeavesTheOldFileAndNoTemporaryFile) {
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
TEST_F(PosixOutput, ASecondSignalWaitsForTheFirstsCleanup) {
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

TEST_F(PosixOutput, ASignalIgnoredAtTheStartStaysIgnored) {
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
TEST_F(PosixOutput, ASignalWhileWritingInPlaceLeavesTheOldContent) {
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

// Replacing keeps everything but the content, and the name gets a new file (the old one is
// never written in place, so a kill leaves it whole).
TEST_F(PosixOutput, ReplacingKeepsOwnerModeAclAndAttributes) {
    const std::string list = complete_list(DAY);
    const std::string real = dir / "real.txt";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> prepare;   // makes real.txt, the file replaced
        std::string path;                // what the run names
        std::string cwd;
    };
    const testrun::TempDir limits;
    const std::string long_dir = [&] {
        // Directories of 200 bytes each, to an absolute file name of 4,090 bytes.
        std::string d = limits.path().string();
        while (d.size() + 201 + 11 < 4090) d.append(1, '/').append(200, 'd');
        d.append(1, '/').append(4090 - d.size() - 12, 'e');
        return d;
    }();
    const std::string long_path = long_dir + "/epochs.txt";
    const std::string name255 = limits / std::string(255, 'n');
    const std::vector<Case> cases = {
        {"mode 0604, a bare relative name", false,
         [&] { write_file(real, "old\n"); chmod(real.c_str(), 0604); }, "real.txt", dir.path()},
        {"a POSIX ACL", false, [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0600);
             ASSERT_EQ(std::system(("setfacl -m u:65533:rw,g::--- " + real).c_str()), 0);
         }, real, ""},
        {"a user attribute", false, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(setxattr(real.c_str(), "user.orbit", "GPS", 3, 0), 0);
         }, real, ""},
        {"only the group differs", true, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(chown(real.c_str(), 0, NOBODY), 0);
             chmod(real.c_str(), 0664);
         }, real, ""},
        {"owner and group differ", true, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(chown(real.c_str(), NOBODY, NOBODY), 0);
         }, real, ""},
        {"through a symbolic link", false, [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0640);
             fs::create_symlink("real.txt", out);
         }, out, ""},
        {"through /proc/self/cwd", false, [&] { write_file(real, "old\n"); }, "/proc/self/cwd/real.txt", dir.path()},
    };
    std::string not_run; // the cases that need root, for another user
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names_in(dir.path())) fs::remove_all(dir.path() / name);
        if (c.needs_root && geteuid() != 0) {
            not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
            continue;
        }
        c.prepare();
        const struct stat before = stat_of(real);
        const auto acl = attribute(real, "system.posix_acl_access");
        const auto user = attribute(real, "user.orbit");
        Child child(with_path(DAY, c.path), Options().in(c.cwd));
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(real), list);
        const struct stat after = stat_of(real);
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(attribute(real, "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(real, "user.orbit"), user);
        if (c.path == out) {
            EXPECT_TRUE(fs::is_symlink(out));
        }
    }
    // Names at the limits: 255 bytes, and an absolute path of 4,090 bytes.
    for (const std::string& path : {name255, long_path}) {
        SCOPED_TRACE(path.size());
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, "old\n");
        Child child(with_path(DAY, path));
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(path), list);
        EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{fs::path(path).filename().string()});
    }
    if (!not_run.empty()) GTEST_SKIP() << "needs root to give a file another owner: not run: " << not_run;
}

// A regular file is replaced wherever it lives and however it is named: on a memory file
// system, through a link whose text starts with /dev/.
TEST_F(PosixOutput, ARegularFileIsReplacedWhateverItsName) {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
    const std::string shm = "/dev/shm/epochlist-test-" + std::to_string(getpid());
    fs::create_symlink(shm, out);
    for (const std::string& path : {shm, out}) {
        SCOPED_TRACE(path);
        write_file(shm, "old\n");
        const auto before = stat_of(shm).st_ino;
        Child child(with_path(DAY, path));
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(read_file(shm), complete_list(DAY));
        EXPECT_NE(stat_of(shm).st_ino, before) << "written in place";
    }
    fs::remove(shm);
}

// Where the new file cannot have what the old one had, the old file is written in place: its
// owner and attributes stay, and nothing of the old content is left after the list.
TEST_F(PosixOutput, WritesInPlaceWhenTheNewFileCouldNotMatchTheOld) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    let_nobody_write_dir();
    const std::string list = complete_list(DAY);
    const std::string longer(list.size() * 3, 'x');
    struct Case {
        const char* what;
        uid_t owner;
        const char* attribute; // one nobody may not set, or nullptr
    };
    for (const Case& c : {Case{"another user's file, group-writable", OTHER, nullptr},
                          Case{"an attribute nobody may not set", NOBODY, "security.epochlist"}}) {
        SCOPED_TRACE(c.what);
        write_file(out, longer);
        ASSERT_EQ(chown(out.c_str(), c.owner, NOBODY), 0);
        ASSERT_EQ(chmod(out.c_str(), 0664), 0);
        if (c.attribute != nullptr && setxattr(out.c_str(), c.attribute, "1", 1, 0) != 0)
            GTEST_SKIP() << "this file system takes no " << c.attribute << ": " << strerror(errno);
        const auto before = stat_of(out);
        Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(out), list);
        const auto after = stat_of(out);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.attribute != nullptr) {
            EXPECT_EQ(attribute(out, c.attribute), "1");
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// A new file gets what open(name, O_CREAT, 0666) gives it there: the umask, or the directory's
// default ACL.
TEST_F(PosixOutput, ANewFileGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    if (std::system(("setfacl -d -m u::rw,u:65533:rw,g::r,o::- " + acl_dir + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        const std::string reference = where + "/reference";
        const mode_t old_mask = umask(027);
        close(open(reference.c_str(), O_WRONLY | O_CREAT, 0666));
        Child child(with_path(DAY, where + "/new.txt"));
        umask(old_mask);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(stat_of(where + "/new.txt").st_mode, stat_of(reference).st_mode);
        EXPECT_EQ(attribute(where + "/new.txt", "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
    }
}

TEST_F(PosixOutput, RefusesWhatAPlainOpenRefuses) {
    // An empty name, before any line is written.
    Child empty(with_path(DAY, ""));
    EXPECT_EQ(empty.wait(), 1 << 8);
    EXPECT_EQ(empty.out(), ECHO_DAY + "epochlist: cannot open '': No such file or directory\n");
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // A file its owner made read-only, in a directory the owner may write.
    let_nobody_write_dir();
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open 'epochs.txt': Permission denied\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A bare relative name as an unprivileged user, as the README runs it: the temporary file is
// made beside the target, where that user may write.
TEST_F(PosixOutput, ABareRelativeNameAsAnUnprivilegedUser) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    for (const char* old : {"", "old\n"}) {
        SCOPED_TRACE(*old == '\0' ? "new file" : "existing file");
        if (*old != '\0') {
            write_file(out, old);
            ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        }
        Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
        const int raw = child.wait();
        EXPECT_EQ(raw, 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(out), complete_list(DAY));
        EXPECT_EQ(stat_of(out).st_uid, NOBODY);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// The program's own standard output gets the list at its position, between the echo line and
// the closing line: through /dev/stdout, /dev/fd/1, or the very file stdout is redirected to.
TEST_F(PosixOutput, StandardOutputGetsTheListInOrder) {
    const std::string list = complete_list(DAY);
    struct Case {
        const char* name;
        bool append;
    };
    for (const Case& c : {Case{"/dev/stdout", false}, Case{"/dev/fd/1", false}, Case{"epochs.txt", false},
                          Case{"epochs.txt", true}, Case{"/dev/stdout", true}}) {
        SCOPED_TRACE(testing::Message() << c.name << (c.append ? " >>" : " >"));
        write_file(out, "earlier\n");
        Child child(with_path(DAY, c.name), Options().in(dir.path()).output(out, c.append));
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(read_file(out), (c.append ? "earlier\n" : "") + ECHO_DAY + list + "List created.\n");
        EXPECT_EQ(child.err(), "");
    }
    // A pipe.
    const auto piped = testrun::run(with_path(DAY, "/dev/stdout"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, ECHO_DAY + list + "List created.\n");
}

// Standard output redirected to a file with the target's inode number on another file system
// (two tmpfs mounts number their files alike) is not the target: the list goes to the target.
TEST_F(PosixOutput, StandardOutputWithTheTargetsInodeElsewhereIsNotTheTarget) {
    const Mount one("tmpfs", "size=1m"), two("tmpfs", "size=1m");
    if (!one.mounted() || !two.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (root needed)";
    const std::string log = one / "log.txt", target = two / "epochs.txt";
    write_file(log, "");
    write_file(target, "old\n");
    if (stat_of(log).st_ino != stat_of(target).st_ino)
        GTEST_SKIP() << "this kernel numbers the files of two tmpfs mounts apart";
    Child child(with_path(DAY, target), Options().output(log, false));
    EXPECT_EQ(child.wait(), 0) << read_file(log);
    EXPECT_EQ(read_file(log), ECHO_DAY + "List created.\n");
    EXPECT_EQ(read_file(target), complete_list(DAY));
}

// A FIFO stays a FIFO, and a slow reader gets the whole list, though the writer is stopped and
// continued midway (which cuts its writes short). The reader never blocks, so a run that fails
// before it opens the FIFO cannot hang the test.
TEST_F(PosixOutput, AFifoReadSlowlyGetsTheWholeList) {
    const std::vector<std::string> day_at_1s = {"20101022", "20101022", "0", "1"};
    const std::string list = complete_list(day_at_1s);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child(with_path(day_at_1s, fifo));
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && child.ended()) break;
        if (reads % 16 == 0 && !child.ended() && child.stop()) {
            std::this_thread::sleep_for(1ms);
            kill(child.pid(), SIGCONT);
        }
        std::this_thread::sleep_for(50us);
    }
    close(reader);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_TRUE(got == list) << got.size() << " bytes of " << list.size();
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A directory that takes new names but lets none go (chattr +a): the file is written in place,
// and no temporary file is stranded there; a new name there gets the mode a plain open gives it
// (0666 less the umask).
TEST_F(PosixOutput, AnAppendOnlyDirectoryGetsTheFileInPlace) {
    const std::string ad = dir / "append-only";
    fs::create_directory(ad);
    write_file(ad + "/epochs.txt", "old\n");
    if (std::system(("chattr +a " + ad + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +a needs root and a file system that keeps the flag";
    for (const char* name : {"epochs.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        const mode_t old_mask = umask(022);
        Child child(with_path(DAY, ad + "/" + name));
        umask(old_mask);
        EXPECT_EQ(child.wait(), 0) << child.out();
        EXPECT_EQ(read_file(ad + "/" + name), complete_list(DAY));
        EXPECT_EQ(stat_of(ad + "/" + name).st_mode & 07777, 0644u);
    }
    EXPECT_EQ(names_in(ad), (std::vector<std::string>{"epochs.txt", "new.txt"}));
    EXPECT_EQ(std::system(("chattr -a " + ad).c_str()), 0);
}

// A single file mounted over another (a container's volume) cannot be renamed over: it is
// written in place, and both names show the list.
TEST_F(PosixOutput, ABindMountedFileIsWrittenInPlace) {
    const std::string source = dir / "source.txt";
    write_file(source, "old\n");
    write_file(out, "");
    if (mount(source.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    umount(out.c_str());
    EXPECT_EQ(read_file(source), complete_list(DAY));
}

// A close that fails (a network file system reports a write error there) fails the run, and the
// old file stays as it was: replaced, or written in place and reached through /proc/self/fd,
// where the file's own name is out of sight (it was removed) and only the descriptor held can
// put it back.
TEST_F(PosixOutput, AFailedCloseIsAFailedWrite) {
    write_file(out, "old\n");
    {
        const FaultLog faults;
        Child replaced(with_path(DAY, out), Options().with(faults.env("EPOCHLIST_FAIL_CLOSE", dir.path().string() + "/")));
        EXPECT_EQ(replaced.wait(), 1 << 8);
        // The temporary file's close failed; the old file's (the kernel's answer, held until the
        // end) changes nothing.
        const auto failed = faults.fired("fail-close");
        EXPECT_TRUE(std::any_of(failed.begin(), failed.end(),
                                [&](const std::string& path) { return is_beside(path, dir.path(), "epochs.txt"); }))
            << faults.text();
        EXPECT_EQ(replaced.out(), ECHO_DAY + "epochlist: cannot write '" + out + "': Input/output error\n");
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    const int held = open(out.c_str(), O_RDWR); // passed on to the run
    ASSERT_GE(held, 0);
    ASSERT_EQ(unlink(out.c_str()), 0);
    const std::string name = "/proc/self/fd/" + std::to_string(held);
    const FaultLog faults;
    Child in_place(with_path(DAY, name), Options().with(faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt")));
    EXPECT_EQ(in_place.wait(), 1 << 8);
    const auto failed = faults.fired("fail-close");
    EXPECT_FALSE(failed.empty()) << "no close failed";
    for (const auto& path : failed) EXPECT_EQ(path, out + " (deleted)") << "not the file's own close";
    EXPECT_EQ(in_place.out(), ECHO_DAY + "epochlist: cannot write '" + name + "': Input/output error\n");
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(held)), "old\n");
    close(held);
}

// Memory that runs out while the list is written: "out of memory", status 1, the old file as it
// was and no temporary file. The limit is lowered until the run cannot start at all.
TEST_F(PosixOutput, RunningOutOfMemoryLeavesNothingBehind) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any limit here allows";
    // One day at 1 s: 1.3 MB, enough for the writer's whole buffer.
    const std::vector<std::string> day_at_1s = {"20101022", "20101022", "0", "1"};
    write_file(out, "old\n");
    int out_of_memory = 0;
    for (int kib = 32 * 1024; kib >= 1024; kib -= 256) {
        const auto r = testrun::run(with_path(day_at_1s, out), Options().limit(Limit::address_space, static_cast<std::uint64_t>(kib) * 1024));
        if (r.status == 0) {
            write_file(out, "old\n");
            continue;
        }
        if (r.out.find("epochlist: out of memory\n") == std::string::npos) break; // too little to start
        ++out_of_memory;
        SCOPED_TRACE(kib);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    EXPECT_GT(out_of_memory, 0) << "no limit let the run start and then fail for memory";
}

// Memory that runs out anywhere, down to the limit where the program cannot even be loaded (the
// loader's status 127): every run that starts ends with the list or with "out of memory" and
// status 1, never with an abort.
TEST_F(PosixOutput, EveryAllocationFailureIsOutOfMemory) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any limit here allows";
    write_file(out, "old\n");
    int out_of_memory = 0;
    for (int kib = 6 * 1024; kib >= 1024; kib -= 8) {
        const auto r = testrun::run(with_path(DAY, out), Options().limit(Limit::address_space, static_cast<std::uint64_t>(kib) * 1024));
        if (r.status == 127) break; // too little to load the program
        SCOPED_TRACE(kib);
        if (r.status == 0) continue;
        ++out_of_memory;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("epochlist: out of memory\n"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    EXPECT_GT(out_of_memory, 0) << "no limit made the run fail for memory";
}

// A link retargeted while runs follow it, between v1 and a longer text (a path of 300 bytes),
// is read whole: the list goes to one of the two files, never to a name cut short.
TEST_F(PosixOutput, ALinkRetargetedDuringRunsIsReadWhole) {
    const std::string list = complete_list(DAY);
    const std::string sub = std::string(140, 'a') + "/" + std::string(140, 'b');
    fs::create_directories(dir / sub);
    const std::string longer = sub + "/v1.longer_release";
    write_file(dir / "v1", "old\n");
    write_file(dir / longer, "old\n");
    fs::create_symlink("v1", out);
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        for (bool to_longer = true; !done; to_longer = !to_longer) {
            const std::string next = dir / "next";
            if (symlink(to_longer ? longer.c_str() : "v1", next.c_str()) == 0) rename(next.c_str(), out.c_str());
        }
    });
    // Each run writes one of the two whole; runs go on until both were written (the link flipped
    // between runs and under them), within a bound. The longer path is written less often (under
    // load, once in 400 runs was seen).
    int written[2] = {0, 0};
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (; runs < 40 || ((written[0] == 0 || written[1] == 0) && std::chrono::steady_clock::now() < deadline); ++runs) {
        Child child(with_path(DAY, out));
        // A run that finds the name changed every time it looks is refused as busy: no file then.
        const bool refused = child.wait() != 0;
        if (refused) {
            EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EAGAIN) + "\n");
        }
        int got = 0;
        for (const int i : {0, 1}) {
            const std::string path = dir / (i == 0 ? std::string("v1") : longer);
            const std::string now = read_file(path);
            EXPECT_TRUE(now == "old\n" || now == list) << path << ": " << now.size() << " bytes";
            if (now == list) {
                ++written[i];
                ++got;
                write_file(path, "old\n");
            }
        }
        EXPECT_EQ(got, refused ? 0 : 1) << "run " << runs << " wrote " << got << " files";
    }
    done = true;
    flipper.join();
    EXPECT_GT(written[0], 0) << "v1 was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_GT(written[1], 0) << "the longer path was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{std::string(140, 'a'), "epochs.txt", "v1"}));
    EXPECT_EQ(names_in(dir / std::string(140, 'a')), std::vector<std::string>{std::string(140, 'b')});
    EXPECT_EQ(names_in(dir / sub), std::vector<std::string>{"v1.longer_release"});
}

// Root writes into a directory another user owns, while a link there flips between that user's
// file and root's own: root's file never takes the other user's owner or mode. A run that finds
// the name changed every time it looks is refused as busy, which moves nothing either.
TEST_F(PosixOutput, ALinkFlippedDuringRunsNeverMovesOwnersBetweenFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const testrun::TempDir private_dir;
    const std::string roots = private_dir / "root.txt";
    write_file(roots, "root\n");
    chmod(roots.c_str(), 0600);
    const std::string users = dir / "user.txt";
    write_file(users, "user\n");
    ASSERT_EQ(chown(users.c_str(), NOBODY, NOBODY), 0);
    chmod(users.c_str(), 0666);
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        for (bool to_root = true; !done; to_root = !to_root) {
            const std::string next = dir / "next";
            if (symlink(to_root ? roots.c_str() : "user.txt", next.c_str()) == 0) rename(next.c_str(), out.c_str());
        }
    });
    // Runs go on until each file was written (the link flipped under the runs), within a bound.
    const std::string list = complete_list(DAY);
    int written[2] = {0, 0};
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (; runs < 40 || ((written[0] == 0 || written[1] == 0) && std::chrono::steady_clock::now() < deadline); ++runs) {
        Child child(with_path(DAY, out));
        if (child.wait() != 0) {
            EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EAGAIN) + "\n");
        }
        const auto root_file = stat_of(roots);
        EXPECT_EQ(root_file.st_uid, 0u);
        EXPECT_EQ(root_file.st_mode & 07777, 0600u);
        const auto user_file = stat_of(users);
        EXPECT_EQ(user_file.st_uid, NOBODY);
        EXPECT_EQ(user_file.st_mode & 07777, 0666u);
        if (read_file(roots) == list) ++written[0], write_file(roots, "root\n");
        if (read_file(users) == list) ++written[1], write_file(users, "user\n");
    }
    done = true;
    flipper.join();
    EXPECT_GT(written[0], 0) << "root's file was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_GT(written[1], 0) << "the user's file was never written in " << runs << " runs: the link did not flip under them";
}

// Hard links: the file is replaced under the name given, and its other names keep the old,
// complete list.
TEST_F(PosixOutput, AHardLinkKeepsTheOldList) {
    write_file(out, "old\n");
    fs::create_hard_link(out, dir / "other.txt");
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(read_file(dir / "other.txt"), "old\n");
}

TEST_F(PosixOutput, AFileSizeLimitFailsTheRunAndKeepsTheOldFile) {
    // Refused before anything is made, as the list's size is known; with SIGXFSZ at its default
    // action a size limit would kill the run without a word.
    fs::create_symlink("epochs.txt", dir / "link");
    for (const std::string& path : {out, dir / "link"}) {
        SCOPED_TRACE(path);
        write_file(out, "old\n");
        const auto r = testrun::run(with_path(MONTH, path), Options().limit(Limit::file_size, 64 * 512));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                         "epochlist: cannot open '" + path + "': File too large\n");
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"epochs.txt", "link"}));
    }
}

// A list exactly as large as the file size limit is written, in every state that checks the limit
// first; a byte less is refused before anything is made or touched.
TEST_F(PosixOutput, AListExactlyAtTheSizeLimitIsWritten) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    const std::string list = complete_list(DAY);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool exists, as_nobody; // nobody's file in root's directory: written in place
    };
    for (const Case& c : {Case{"a new name", false, false}, Case{"replacing", true, false}, Case{"in place", true, true}}) {
        for (const std::uint64_t limit : {std::uint64_t{list.size()}, std::uint64_t{list.size() - 1}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", limit " << limit << " for " << list.size() << " bytes");
            fs::remove(out);
            if (c.exists) {
                write_file(out, "old\n");
                ASSERT_EQ(chown(out.c_str(), c.as_nobody ? NOBODY : 0, c.as_nobody ? NOBODY : 0), 0);
            }
            Options options = Options().limit(Limit::file_size, limit);
            if (c.as_nobody) options.nobody();
            const auto r = testrun::run(with_path(DAY, out), options);
            if (limit == list.size()) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(read_file(out), list);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': File too large\n");
                if (c.exists) {
                    EXPECT_EQ(read_file(out), "old\n");
                }
                EXPECT_EQ(names_in(dir.path()), std::vector<std::string>(c.exists ? 1 : 0, "epochs.txt"));
            }
        }
    }
}

// A file the user may write in a directory the user may not: written in place, and a failure
// (a file size limit) leaves it as it was.
TEST_F(PosixOutput, WritesInPlaceWhereTheDirectoryTakesNoNewFile) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    write_file(out, std::string(100000, 'x'));
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const auto before = stat_of(out).st_ino;
    Child ok(with_path(DAY, out), Options().nobody());
    EXPECT_EQ(ok.wait(), 0) << ok.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(stat_of(out).st_ino, before);
    const auto failed = testrun::run(with_path(MONTH, out), Options().limit(Limit::file_size, 64 * 512).nobody());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("File too large"), std::string::npos) << failed.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// The kernel refuses, in a sticky world-writable directory, to follow a link another user planted
// there (fs.protected_symlinks) and to open with O_CREAT another user's file or FIFO there
// (fs.protected_regular, fs.protected_fifos), root included, where the machine has that
// protection on. The program, which follows the last link itself, refuses the same, before
// anything is created, as the shell's > does; where the protection is off, it writes.
TEST_F(PosixOutput, TheKernelsProtectionsOfStickyDirectoriesHold) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const testrun::TempDir private_dir;
    const std::string secret = private_dir / "secret";
    const std::string mine = dir / "mine.txt";
    struct Case {
        const char* what;
        std::function<void()> plant; // makes epochs.txt
        bool as_nobody;
        const char* protection; // refusing it where the machine has it on, or none
    };
    const auto planted_link = [&](const std::string& to, uid_t owner) {
        return [&, to, owner] {
            fs::create_symlink(to, out);
            ASSERT_EQ(lchown(out.c_str(), owner, owner), 0);
        };
    };
    const auto others = [&](const std::function<void()>& make) {
        return [&, make] {
            make();
            ASSERT_EQ(chown(out.c_str(), OTHER, OTHER), 0);
            ASSERT_EQ(chmod(out.c_str(), 0666), 0);
        };
    };
    const std::vector<Case> cases = {
        {"another user's link to root's file", planted_link(secret, OTHER), false, "protected_symlinks"},
        {"another user's dangling link", planted_link(private_dir / "new.txt", OTHER), false, "protected_symlinks"},
        {"another user's file", others([&] { write_file(out, "theirs\n"); }), false, "protected_regular"},
        {"another user's FIFO", others([&] { ASSERT_EQ(mkfifo(out.c_str(), 0666), 0); }), false, "protected_fifos"},
        {"as nobody, another user's link", planted_link("mine.txt", OTHER), true, "protected_symlinks"},
        {"as nobody, its own link", planted_link("mine.txt", NOBODY), true, nullptr},
        {"root's own link", planted_link(secret, 0), false, nullptr},
    };
    for (const Case& c : cases) {
        const bool refused = c.protection != nullptr && protection_level(c.protection) > 0;
        SCOPED_TRACE(testing::Message() << c.what << (refused ? ", refused" : ", allowed") << " at fs."
                                        << (c.protection != nullptr ? c.protection : "protected_symlinks") << "="
                                        << protection_level(c.protection != nullptr ? c.protection : "protected_symlinks"));
        for (const auto& name : names_in(dir.path())) fs::remove(dir.path() / name);
        write_file(secret, "secret\n");
        write_file(mine, "mine\n");
        ASSERT_EQ(chown(mine.c_str(), NOBODY, NOBODY), 0);
        c.plant();
        const auto before = names_in(dir.path());
        Options how = Options().in(dir.path());
        if (c.as_nobody) how.nobody();
        // A FIFO the run may open gets a reader, which the list fits into.
        const int reader = fs::is_fifo(fs::symlink_status(out)) ? open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        Child child(with_path(DAY, "epochs.txt"), how);
        const int raw = child.wait();
        if (reader >= 0) close(reader);
        if (!refused) {
            EXPECT_EQ(raw, 0) << child.out();
            continue;
        }
        // The kernel's own open refuses it too.
        const std::string shell = std::string(c.as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                  "sh -c 'exec 3>epochs.txt' 2>/dev/null";
        EXPECT_NE(std::system(("cd " + testrun::shell_quote(dir.path()) + " && " + shell).c_str()), 0);
        EXPECT_EQ(raw, 1 << 8) << describe(raw);
        EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open 'epochs.txt': Permission denied\n");
        EXPECT_EQ(read_file(secret), "secret\n");
        EXPECT_EQ(read_file(mine), "mine\n");
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(names_in(private_dir.path()), std::vector<std::string>{"secret"});
    }
}

// No other user can open the file the list is written into, even at the moment it is created
// (the run stops itself right then): it has no name, or only its owner may open it, until it is
// complete and has the old file's owner and mode.
TEST_F(PosixOutput, NoOtherUserCanOpenTheTemporaryFile) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "replacing a file of mode 0600" : "a new name");
        fs::remove(out);
        if (exists) {
            write_file(out, "old\n");
            ASSERT_EQ(chmod(out.c_str(), 0600), 0);
        }
        const FaultLog faults;
        Child child(with_path(DAY, out), Options().with(faults.env("EPOCHLIST_STOP_AT_CREATE", dir.path().string() + "/")));
        ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop: " << faults.text();
        // Stopped at the file the list goes to, not at an open of the directory.
        ASSERT_EQ(faults.fired("stop-at-create").size(), 1u) << faults.text();
        EXPECT_TRUE(is_beside(faults.fired("stop-at-create")[0], dir.path(), "epochs.txt") || !exists) << faults.text();
        EXPECT_TRUE(holds_other_file(child.pid(), dir.path(), "epochs.txt") || !exists) << "no temporary file was open";
        // Every name in the directory but the old file's, opened by nobody.
        const std::string try_all = "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups find " +
                                    testrun::shell_quote(dir.path()) +
                                    " -mindepth 1 ! -name epochs.txt -exec sh -c 'exec 3<\"$1\"' - {} \\; -print 2>/dev/null";
        EXPECT_EQ(shell_output(try_all), "") << "nobody opened these";
        // It stops again at each other file it makes there (an empty one of mode 0 that asks the
        // kernel whether names may be made): the same holds then.
        for (int stops = 1; kill(child.pid(), SIGCONT) == 0 && wait_for_self_stop(child); ++stops) {
            ASSERT_LT(stops, 10) << "the run kept stopping: " << faults.text();
            EXPECT_EQ(shell_output(try_all), "") << "nobody opened these";
        }
        EXPECT_EQ(child.wait(), 0) << child.out();
        EXPECT_EQ(read_file(out), complete_list(DAY));
    }
}

// Set-ID and sticky bits and a file capability survive the replacement, though writing clears
// them: they are given to the new file after its content, also on the runner's own file.
TEST_F(PosixOutput, ReplacingKeepsSetIdBitsAndCapabilities) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    // Version 2 of security.capability: cap_net_raw permitted and effective.
    const std::string capability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    struct Case {
        mode_t mode;
        bool as_nobody;
        bool with_capability;
    };
    for (const Case& c : {Case{04755, true, false}, Case{02775, true, false}, Case{01644, true, false},
                          Case{06755, false, false}, Case{0755, false, true}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.as_nobody ? " as nobody" : " as root"));
        write_file(out, "old\n");
        const uid_t owner = c.as_nobody ? NOBODY : 0;
        ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (c.with_capability &&
            setxattr(out.c_str(), "security.capability", capability.data(), capability.size(), 0) != 0)
            GTEST_SKIP() << "no file capabilities here: " << strerror(errno);
        const auto before = stat_of(out);
        Options how = Options().in(dir.path());
        if (c.as_nobody) how.nobody();
        Child child(with_path(DAY, "epochs.txt"), how);
        EXPECT_EQ(child.wait(), 0) << child.out();
        EXPECT_EQ(read_file(out), complete_list(DAY));
        const auto after = stat_of(out);
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.with_capability) {
            EXPECT_EQ(attribute(out, "security.capability"), capability);
        }
    }
}

// The file flags a user may set (chattr +dAS) are kept, by root and by the file's owner.
TEST_F(PosixOutput, ReplacingKeepsFileFlags) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
        write_file(out, "old\n");
        ASSERT_EQ(chown(out.c_str(), as_nobody ? NOBODY : 0, as_nobody ? NOBODY : 0), 0);
        if (std::system(("chattr +dAS " + testrun::shell_quote(out) + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system keeps no such flags";
        const long flags = file_flags(out);
        const auto before = stat_of(out).st_ino;
        Options how = Options().in(dir.path());
        if (as_nobody) how.nobody();
        Child child(with_path(DAY, "epochs.txt"), how);
        EXPECT_EQ(child.wait(), 0) << child.out();
        EXPECT_NE(stat_of(out).st_ino, before) << "written in place";
        EXPECT_EQ(file_flags(out), flags);
    }
}

// A full file system while an attribute is copied is a fault, not a refusal: the run fails and
// the old file stays, where writing it in place would have lost it.
TEST_F(PosixOutput, AFullDiskWhileCopyingAnAttributeKeepsTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    // A tmpfs counts user attributes against its inodes: this one has room for one large one.
    const Mount small("tmpfs", "size=1m,nr_inodes=16");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string file = small / "epochs.txt", probe = small / "probe";
    write_file(file, "old\n");
    write_file(probe, "");
    std::size_t size = 16000;
    while (size > 1000 && setxattr(file.c_str(), "user.orbit", std::string(size, 'o').data(), size, 0) != 0) size -= 500;
    const bool second_fits = setxattr(probe.c_str(), "user.orbit", std::string(size, 'o').data(), size, 0) == 0;
    fs::remove(probe);
    if (size <= 1000 || second_fits) GTEST_SKIP() << "this tmpfs does not count attributes against its inodes";
    Child child(with_path(DAY, file));
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + file + "': No space left on device\n");
    EXPECT_EQ(read_file(file), "old\n");
    EXPECT_EQ(attribute(file, "user.orbit"), std::string(size, 'o'));
    EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"epochs.txt"});
}

// A full disk while a file is written in place leaves its old content.
TEST_F(PosixOutput, AFullDiskInPlaceLeavesTheOldContent) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    const Mount small("tmpfs", "size=512k,mode=0755"); // a directory nobody may not write
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string file = small / "epochs.txt";
    const std::string old(100000, 'x');
    write_file(file, old);
    ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
    Child child(with_path(MONTH, file), Options().nobody());
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_NE(child.out().find("No space left on device"), std::string::npos) << child.out();
    EXPECT_TRUE(read_file(file) == old) << "not the old content";
}

// Two runs that write one file in place at once (two users of a group, say) never mix their
// lists: the second waits for the first, which here ends well within the 5 seconds a run waits
// (four days at 1 s, 5 MB, long enough to be caught writing). The first holds the runs' lock (an
// open-file-description lock, "OFDLCK" in /proc/locks); the second sleeps between its tries.
TEST_F(PosixOutput, TwoRunsInPlaceTakeTurns) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const FaultLog faults;
    Child first(with_path({"20101001", "20101004", "0", "1"}, out), Options().nobody().with(faults.env("EPOCHLIST_STOP_AT_WRITE", "/epochs.txt")));
    ASSERT_TRUE(wait_for_self_stop(first)) << "the first run did not stop midway: " << faults.text();
    EXPECT_EQ(faults.fired("stop-at-write"), std::vector<std::string>{out});
    EXPECT_NE(read_file("/proc/locks").find("OFDLCK ADVISORY  WRITE"), std::string::npos) << read_file("/proc/locks");
    Child second(with_path(DAY, out), Options().nobody());
    const std::string sleeping = std::to_string(SYS_clock_nanosleep) + " ";
    const std::string syscall_of_second = "/proc/" + std::to_string(second.pid()) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_file(syscall_of_second).rfind(sleeping, 0) != 0 && !second.ended() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(second.ended()) << "the second run did not wait: " << second.out();
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.wait(), 0) << first.out();
    EXPECT_EQ(second.wait(), 0) << second.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
}

// A directory's default ACL gives a new file an ACL of its own; the file that replaces one
// without an ACL has none.
TEST_F(PosixOutput, ADefaultAclIsNotLeftOnAReplacedFile) {
    write_file(out, "old\n");
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    if (std::system(("setfacl -d -m u::rw,u:65533:rw,g::r,o::- " + testrun::shell_quote(dir.path()) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(attribute(out, "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(stat_of(out).st_mode & 07777, 0640u);
}

// A file system that keeps no extended attributes (ramfs): nothing to copy is no reason to fail
// or to write in place.
TEST_F(PosixOutput, AFileSystemWithoutAttributesReplacesTheFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const Mount plain("ramfs", "mode=0755");
    if (!plain.mounted()) GTEST_SKIP() << "cannot mount a ramfs here: " << strerror(errno);
    const std::string file = plain / "epochs.txt";
    write_file(file, "old\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    if (setxattr(file.c_str(), "user.orbit", "GPS", 3, 0) == 0) GTEST_SKIP() << "this ramfs keeps attributes";
    const auto before = stat_of(file);
    Child child(with_path(DAY, file));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(file), complete_list(DAY));
    EXPECT_NE(stat_of(file).st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(stat_of(file).st_mode, before.st_mode);
}

// A file with a lease (as a file server holds) is opened as a plain open would: the run waits
// until the holder lets the lease go.
TEST_F(PosixOutput, ALeasedFileWaitsForTheLease) {
    write_file(out, "old\n");
    const int leased = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    // The holder is told of a break by SIGIO, which would end the test.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &old);
    if (fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
        sigaction(SIGIO, &old, nullptr);
        close(leased);
        GTEST_SKIP() << "no lease here: " << strerror(errno);
    }
    Child child(with_path(DAY, out));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fcntl(leased, F_GETLEASE) == F_RDLCK && !child.ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(fcntl(leased, F_GETLEASE), F_RDLCK) << "the run did not break the lease";
    EXPECT_FALSE(child.ended()) << child.out();
    fcntl(leased, F_SETLEASE, F_UNLCK);
    close(leased);
    sigaction(SIGIO, &old, nullptr);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
}

// A file to be written in place whose old content the run cannot keep (it may write the file but
// not read it) is refused with a clear message before it is touched.
TEST_F(PosixOutput, InPlaceWithoutACopyIsRefused) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(out.c_str(), 0200), 0);
    Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open 'epochs.txt': no copy of its old content can be kept: "
                                      "Permission denied\n");
    EXPECT_EQ(read_file(out), "old\n");
}

// The XFS project ID, which project quotas count a file by, is kept (on a file system made for
// the test, where mkfs.xfs and a loop device are at hand).
TEST_F(PosixOutput, ReplacingKeepsTheProjectId) {
    if (geteuid() != 0 || std::system("command -v mkfs.xfs >/dev/null && command -v xfs_io >/dev/null") != 0)
        GTEST_SKIP() << "needs root, mkfs.xfs and xfs_io";
    const testrun::TempDir place;
    const std::string image = place / "xfs.img", mounted = place / "mnt";
    fs::create_directory(mounted);
    // XFS takes no less than 300 MB; the image is sparse.
    if (std::system(("truncate -s 320M " + image + " && mkfs.xfs -q " + image + " && mount -o loop " + image + " " +
                     mounted + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make and mount an XFS file system here";
    const std::string file = mounted + "/epochs.txt";
    write_file(file, "old\n");
    const std::string project = "xfs_io -c lsproj " + file;
    EXPECT_EQ(std::system(("xfs_io -c 'chproj 42' " + file).c_str()), 0);
    EXPECT_EQ(shell_output(project), "projid = 42\n");
    const auto before = stat_of(file).st_ino;
    Child child(with_path(DAY, file));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_NE(stat_of(file).st_ino, before) << "written in place";
    EXPECT_EQ(shell_output(project), "projid = 42\n");
    EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0);
}

} // namespace
