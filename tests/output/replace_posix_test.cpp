// Replacing a file on POSIX systems changes its content and nothing else (owner, mode, ACL,
// attributes, set-ID bits, capability, file flags, project ID), wherever the file lives; the
// file the list is written into is one no other user can open; a failure at the end (a failed
// close, a rename that fails) leaves the old file and no temporary file. Runs that need another
// user run as nobody through setpriv (when the tests run as root).
#include <gtest/gtest.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class ReplacePosix : public PosixOutput {};

// Replacing keeps everything but the content, and the name gets a new file (the old one is
// never written in place, so a kill leaves it whole).
TEST_F(ReplacePosix, ReplacingKeepsOwnerModeAclAndAttributes) {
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

// Set-ID and sticky bits and a file capability survive the replacement, though writing clears
// them: they are given to the new file after its content, also on the runner's own file.
TEST_F(ReplacePosix, ReplacingKeepsSetIdBitsAndCapabilities) {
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
TEST_F(ReplacePosix, ReplacingKeepsFileFlags) {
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

// The XFS project ID, which project quotas count a file by, is kept (on a file system made for
// the test, where mkfs.xfs and a loop device are at hand).
TEST_F(ReplacePosix, ReplacingKeepsTheProjectId) {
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

// A directory's default ACL gives a new file an ACL of its own; the file that replaces one
// without an ACL has none.
TEST_F(ReplacePosix, ADefaultAclIsNotLeftOnAReplacedFile) {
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
TEST_F(ReplacePosix, AFileSystemWithoutAttributesReplacesTheFile) {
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

// A regular file is replaced wherever it lives and however it is named: on a memory file
// system, through a link whose text starts with /dev/.
TEST_F(ReplacePosix, ARegularFileIsReplacedWhateverItsName) {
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

// No other user can open the file the list is written into, even at the moment it is created
// (the run stops itself right then): it has no name, or only its owner may open it, until it is
// complete and has the old file's owner and mode.
TEST_F(ReplacePosix, NoOtherUserCanOpenTheTemporaryFile) {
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

// The fault library fires on the file it watches and nowhere else: stopping at a created file
// skips the opens of directories (O_TMPFILE holds O_DIRECTORY's bit), and its log, though its
// path holds the watched text too, is written without the library's own faults.
TEST_F(ReplacePosix, TheFaultLibraryStopsOnlyAtACreatedFile) {
    write_file(out, "old\n");
    const FaultLog faults;
    // "/" is in every path: the directory's, the log's, the temporary file's.
    Child child(with_path(DAY, out), Options().with(faults.env("EPOCHLIST_STOP_AT_CREATE", "/")));
    // It stops at each file it creates (the temporary file, and any it makes to ask the kernel).
    ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop: " << faults.text();
    for (int stop = 0; stop < 10; ++stop) {
        kill(child.pid(), SIGCONT);
        if (!wait_for_self_stop(child)) break;
    }
    EXPECT_EQ(child.wait(), 0) << child.out();
    const auto stops = faults.fired("stop-at-create");
    ASSERT_FALSE(stops.empty()) << faults.text();
    for (const auto& path : stops) EXPECT_TRUE(is_beside(path, dir.path(), "epochs.txt")) << faults.text();
    EXPECT_EQ(read_file(out), complete_list(DAY));
}

// A file with a lease (as a file server holds) is opened as a plain open would: the run waits
// until the holder lets the lease go.
TEST_F(ReplacePosix, ALeasedFileWaitsForTheLease) {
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

// A close that fails (a network file system reports a write error there) fails the run, and the
// old file stays as it was: replaced, or written in place and reached through /proc/self/fd,
// where the file's own name is out of sight (it was removed) and only the descriptor held can
// put it back.
TEST_F(ReplacePosix, AFailedCloseIsAFailedWrite) {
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

// The target becomes a directory while the list is written, so the rename over it fails: the
// run fails, and neither its temporary file nor anything else is left beside the directory.
TEST_F(ReplacePosix, AFailedRenameLeavesNoTemporaryFile) {
    const std::string dir_text = dir.path().string();
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::remove_all(out);
        write_file(out, "old\n");
        Child child(with_path(MONTH, out));
        ASSERT_TRUE(child.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!holds_other_file(child.pid(), dir_text, "epochs.txt") && !child.ended() && std::chrono::steady_clock::now() < deadline) {
        }
        if (child.ended() || !child.stop()) continue;
        if (!holds_other_file(child.pid(), dir_text, "epochs.txt")) {
            kill(child.pid(), SIGCONT);
            continue;
        }
        caught = true;
        fs::remove(out);
        fs::create_directory(out);
        write_file(dir / "epochs.txt/inside", "kept\n");
        kill(child.pid(), SIGCONT);
        EXPECT_EQ(child.status(), 1) << child.out();
        EXPECT_EQ(child.out().find("List created."), std::string::npos) << child.out();
        EXPECT_NE(child.out().find("epochlist: cannot write '" + out + "': "), std::string::npos) << child.out();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        EXPECT_EQ(names_in(out), std::vector<std::string>{"inside"});
        EXPECT_EQ(read_file(dir / "epochs.txt/inside"), "kept\n");
    }
    ASSERT_TRUE(caught) << "no run was caught writing";
}

// While the list is written into a named temporary file, no other user can open it, though the
// old file lets everyone read: its permission bits come only with the complete content.
TEST_F(ReplacePosix, NoOtherUserReadsANamedTemporaryFileMidway) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(out, "old\n");
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    const FaultLog faults;
    std::vector<std::string> env = faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.path().string());
    env.push_back("EPOCHLIST_STOP_AT_WRITE=" + dir.path().string() + "/.epochs.txt.epochlist-");
    // Four days at 1 s: 5 MB, written in several parts.
    const std::vector<std::string> days = {"20101001", "20101004", "0", "1"};
    Child child(with_path(days, out), Options().with(env));
    ASSERT_TRUE(wait_for_self_stop(child)) << "the run did not stop midway: " << faults.text();
    // Every name in the directory but the old file's, opened by nobody.
    const std::string try_all = "cd / && setpriv --reuid=65534 --regid=65534 --clear-groups find " +
                                testrun::shell_quote(dir.path()) + " -mindepth 1 ! -name epochs.txt" +
                                " -exec sh -c 'exec 3<\"$1\"' - {} \\; -print 2>/dev/null";
    EXPECT_EQ(shell_output(try_all), "") << "nobody opened these";
    kill(child.pid(), SIGCONT);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(out), complete_list(days));
    EXPECT_EQ(stat_of(out).st_mode & 07777, 0644u);
}

} // namespace
