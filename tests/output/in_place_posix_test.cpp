// Where the new file could not have what the old one has (another user's file, an attribute or
// a set-group-ID bit the runner may not give, an owner a user namespace does not map, more
// attributes than one listing holds, a file system that ignores changes), or the directory takes
// no new file or lets no name go, or the file is mounted over another, the old file is written in
// place: it keeps its owner, mode and attributes, and nothing of the old content is left after
// the list. A failure puts the old content back whole (its holes, set-ID bits, capability and
// modification time), or says why it could not; a file whose old content cannot be kept is
// refused before it is touched. Two runs in place take turns, for a bounded time, whatever
// signal state they inherit; other programs' locks delay nothing.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// Version 2 of security.capability: cap_net_raw permitted and effective.
const std::string CAPABILITY("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

std::vector<std::string> with_env(std::vector<std::string> env, const std::string& more) {
    env.push_back(more);
    return env;
}

// A file mounted over another for one test, unmounted when the test ends, also when it fails.
class BindMount {
public:
    BindMount(const std::string& source, const std::string& target) : target_(target) {
        mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

class InPlacePosix : public PosixOutput {};

// Where the new file cannot have what the old one had, the old file is written in place: its
// owner and attributes stay, and nothing of the old content is left after the list.
TEST_F(InPlacePosix, WritesInPlaceWhenTheNewFileCouldNotMatchTheOld) {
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

// A file the user may write in a directory the user may not: written in place, and a failure
// (a file size limit) leaves it as it was.
TEST_F(InPlacePosix, WritesInPlaceWhereTheDirectoryTakesNoNewFile) {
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

// A directory that takes new names but lets none go (chattr +a): the file is written in place,
// and no temporary file is stranded there; a new name there gets the mode a plain open gives it
// (0666 less the umask).
TEST_F(InPlacePosix, AnAppendOnlyDirectoryGetsTheFileInPlace) {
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
TEST_F(InPlacePosix, ABindMountedFileIsWrittenInPlace) {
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

// A set-group-ID bit the system drops on the new file (its group, from a set-group-ID directory,
// is not the runner's, who may not grant it) cannot be kept by a replacement: the run does not
// fail for it, but writes the old file in place, which keeps its owner and group and is left
// with the mode that the same user's plain write leaves (the kernel drops the bit there too).
TEST_F(InPlacePosix, ASetGroupIdBitTheSystemDropsIsWrittenInPlace) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // Nobody's directory, whose new files take the group of OTHER, a group nobody is not in.
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, OTHER), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 02775), 0);
    const auto make = [](const std::string& path) {
        write_file(path, std::string(1000, 'x'));
        ASSERT_EQ(chown(path.c_str(), NOBODY, OTHER), 0);
        ASSERT_EQ(chmod(path.c_str(), 02664), 0);
    };
    // The same user's own chmod of a file of that group loses the bit, and its plain write
    // leaves this mode.
    const std::string probe = dir / "probe", reference = dir / "reference";
    make(probe);
    make(reference);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(std::system((as_nobody + "chmod 2664 " + probe + " && " + as_nobody + "sh -c 'echo x > " + reference + "'").c_str()), 0);
    ASSERT_EQ(stat_of(probe).st_mode & 07777, 0664u) << "the system kept the bit: nothing to test";
    const mode_t plain_write = stat_of(reference).st_mode;
    fs::remove(probe);
    fs::remove(reference);

    make(out);
    const auto before = stat_of(out);
    Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
    const int raw = child.wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    const auto after = stat_of(out);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a file without the bit";
    EXPECT_EQ(after.st_uid, static_cast<uid_t>(NOBODY));
    EXPECT_EQ(after.st_gid, static_cast<gid_t>(OTHER));
    EXPECT_EQ(after.st_mode, plain_write);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// In a user namespace of its own, root may write another user's file but cannot give a new file
// an owner the namespace does not map (EINVAL): the file is written in place and keeps its
// owner, as a plain open would leave it.
TEST_F(InPlacePosix, AnOwnerTheNamespaceCannotMapIsKeptByWritingInPlace) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    write_file(out, std::string(1000, 'x'));
    ASSERT_EQ(chown(out.c_str(), OTHER, OTHER), 0);
    ASSERT_EQ(chmod(out.c_str(), 0666), 0); // root there is any other user to a file it cannot map
    const auto before = stat_of(out);
    const Outcome o = run_inside("unshare -r", "true", with_path(DAY, "epochs.txt"), dir.path(), false);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    const auto after = stat_of(out);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
    EXPECT_EQ(after.st_uid, OTHER);
    EXPECT_EQ(after.st_gid, OTHER);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// More extended attributes than one listing can hold (64 KiB of names; tmpfs keeps that many)
// cannot be given to a new file: the file is written in place and keeps every one.
TEST_F(InPlacePosix, AttributesTooManyToListAreKeptByWritingInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const Mount small("tmpfs", "size=32m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string file = small / "epochs.txt";
    write_file(file, "old\n");
    const auto name = [](int i) { return "user." + std::to_string(1000 + i) + std::string(240, 'a'); };
    for (int i = 0; i < 300; ++i)
        if (setxattr(file.c_str(), name(i).c_str(), "v", 1, 0) != 0)
            GTEST_SKIP() << "this tmpfs keeps no " << i + 1 << " user attributes: " << strerror(errno);
    std::vector<char> names(65536);
    ASSERT_LT(listxattr(file.c_str(), names.data(), names.size()), 0) << "the names fit one listing";
    ASSERT_EQ(errno, E2BIG);
    const auto before = stat_of(file).st_ino;
    Child child(with_path(DAY, file));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(file), complete_list(DAY));
    EXPECT_EQ(stat_of(file).st_ino, before) << "not written in place";
    for (const int i : {0, 150, 299}) {
        EXPECT_EQ(attribute(file, name(i).c_str()), "v") << name(i);
    }
    EXPECT_EQ(names_in(small.path()), std::vector<std::string>{"epochs.txt"});
}

// A file system that reports a change of owner or of mode as made and never makes it (a
// preloaded library plays one) is found out on the new file while it is still empty: the old
// file is written in place and keeps its owner and mode, where replacing it would have failed
// only after the list was written.
TEST_F(InPlacePosix, AFileSystemThatIgnoresChangesGetsTheFileInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    struct Case {
        const char* what;
        const char* variable;
        uid_t owner;
        mode_t mode;
    };
    for (const Case& c : {Case{"owner", "EPOCHLIST_IGNORE_CHOWN", NOBODY, 0644},
                          Case{"mode", "EPOCHLIST_IGNORE_CHMOD", 0, 0640}}) {
        SCOPED_TRACE(c.what);
        write_file(out, std::string(1000, 'x'));
        ASSERT_EQ(chown(out.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        const auto before = stat_of(out);
        const testrun::TempDir logs;
        const std::string log = logs / "ignored";
        const auto r = testrun::run(with_path(DAY, out),
                                    Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_IGNORE_CHANGES_LIB,
                                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                                    std::string(c.variable) + "=1",
                                                    "EPOCHLIST_IGNORE_LOG=" + log}));
        EXPECT_NE(read_file(log), "") << "no change was ignored";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(out), complete_list(DAY));
        const auto after = stat_of(out);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// What writing clears (set-ID bits, the file capability) is put back after the list and after a
// failure, and a restored file gets its old modification time: by the file's owner, and by root
// (here on a bind-mounted file, which is written in place).
TEST_F(InPlacePosix, KeepsSetIdBitsCapabilityAndTime) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    struct Case {
        mode_t mode;
        bool as_root;
        bool fail;
    };
    for (const Case& c : {Case{04755, false, false}, Case{02755, false, false}, Case{06755, false, true},
                          Case{06755, true, false}, Case{06755, true, true}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.as_root ? " by root" : " by the owner")
                                        << (c.fail ? ", failing" : ""));
        const testrun::TempDir place;
        chmod(place.path().c_str(), 0755);
        const std::string file = place / "epochs.txt", source = place / "source.txt";
        const std::string old = pattern(10000);
        write_file(c.as_root ? source : file, old);
        std::optional<BindMount> bound;
        if (c.as_root) {
            write_file(file, "");
            bound.emplace(source, file);
            if (!bound->mounted()) GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
        } else {
            ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const bool capability = c.as_root;
        if (capability) {
            ASSERT_EQ(setxattr(file.c_str(), "security.capability", CAPABILITY.data(), CAPABILITY.size(), 0), 0);
        }
        ASSERT_TRUE(set_old_time(file));
        const FaultLog faults;
        Options how = Options().with(c.fail ? faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt") : std::vector<std::string>{});
        if (!c.as_root) how.nobody();
        Child child(with_path(DAY, file), how);
        EXPECT_EQ(child.wait(), c.fail ? 1 << 8 : 0) << child.out();
        EXPECT_EQ(read_file(file), c.fail ? old : complete_list(DAY));
        EXPECT_EQ(stat_of(file).st_mode & 07777, c.mode);
        if (capability) {
            EXPECT_EQ(attribute(file, "security.capability"), CAPABILITY);
        }
        if (c.fail) {
            EXPECT_EQ(stat_of(file).st_mtime, OLD_TIME);
        }
    }
}

// A sparse old file goes back with its holes, not as blocks of zeros.
TEST_F(InPlacePosix, ASparseFileComesBackWithItsHoles) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data = pattern(8192);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 4 << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const std::string old = read_file(out);
    const auto before = stat_of(out);
    if (before.st_blocks * 512 >= 8 << 20) GTEST_SKIP() << "this file system keeps no holes";
    const FaultLog faults;
    // A list longer than the first hole, so that it fills it.
    Child child(with_path(FOUR_DAYS, out), Options().nobody().with(faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt")));
    EXPECT_EQ(child.wait(), 1 << 8) << child.out();
    EXPECT_TRUE(fired_on(faults, "fail-close", out)) << faults.text();
    EXPECT_TRUE(read_file(out) == old) << "not the old content";
    EXPECT_EQ(stat_of(out).st_blocks, before.st_blocks) << "the holes were filled";
}

// A sparse old file over 16 MiB that ends in a hole, kept in a copy elsewhere, comes back whole
// and as long as it was after a failure, also where its holes cannot be punched again; and where
// no place for that copy can be had (read-only temporary directories), the reason is the
// system's own.
TEST_F(InPlacePosix, ALargeSparseOldFileComesBackWhole) {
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

// A second fault while the old content goes back (a write that fails there too) is reported.
TEST_F(InPlacePosix, AFaultWhilePuttingTheOldContentBackIsReported) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const FaultLog faults;
    Child child(with_path(DAY, out), Options().nobody().with(with_env(faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt"),
                                                                      "EPOCHLIST_FAIL_PWRITE=/epochs.txt")));
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot write '" + out +
                               "': Input/output error; the old content could not be put back: Input/output error\n");
    EXPECT_TRUE(fired_on(faults, "fail-pwrite", out)) << faults.text();
}

// A file to be written in place whose old content the run cannot keep (it may write the file but
// not read it) is refused with a clear message before it is touched.
TEST_F(InPlacePosix, InPlaceWithoutACopyIsRefused) {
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

// Two runs that write one file in place at once (two users of a group, say) never mix their
// lists: the second waits for the first, which here ends well within the 5 seconds a run waits
// (four days at 1 s, 5 MB, long enough to be caught writing). The first holds the runs' lock (an
// open-file-description lock, "OFDLCK" in /proc/locks); the second sleeps between its tries.
TEST_F(InPlacePosix, TwoRunsInPlaceTakeTurns) {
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

// While one run writes a file in place (stopped midway here), a second waits for it within a
// bound whatever signal state it inherits, and leaves that state as it found it: with SIGALRM
// blocked, ignored or caught by a handler of its own (the timer's alarms arriving all through the
// wait), it is refused as in use after the whole 5 seconds; an inherited watchdog timer at
// SIGALRM's default action still fires and ends it by its SIGALRM, the file untouched by it.
TEST_F(InPlacePosix, AWaitIsBoundedAndLeavesInheritedSignalsAlone) {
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

// Other programs' locks delay nothing: `flock FILE epochlist ... FILE` (the run's caller holds an
// exclusive flock), a reader's shared flock, and a lock of the whole file through fcntl, each
// held here by another open of the file, while nobody's file is written in place.
TEST_F(InPlacePosix, OtherProgramsLocksDelayNothing) {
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

// An extended attribute the new file may not get (refused, or not kept there) has the old file
// written in place, keeping it; any other error setting it is a fault that fails the run and
// leaves the old file as it was.
TEST_F(InPlacePosix, OnlyARefusedAttributeHasTheFileWrittenInPlace) {
    SeccompFilter filter;
    struct Case {
        int error;
        bool in_place;
    };
    for (const Case& c : {Case{EPERM, true}, Case{EOPNOTSUPP, true}, Case{EINVAL, false}, Case{EIO, false}}) {
        SCOPED_TRACE(testing::Message() << "fsetxattr refused with " << std::strerror(c.error));
        write_file(out, "old\n");
        if (setxattr(out.c_str(), "user.origin", "field", 5, 0) != 0) GTEST_SKIP() << "no user attributes here";
        const auto r = testrun::run(with_path(DAY, out), filter.options("fsetxattr", c.error));
        if (!filter.filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
        if (c.in_place) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(out), complete_list(DAY));
            EXPECT_EQ(attribute(out, "user.origin"), std::optional<std::string>("field"));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(c.error) + "\n");
            EXPECT_EQ(read_file(out), "old\n");
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        fs::remove(out);
        filter.forget();
    }
}

// File flags the new file may not get are seen before the list, on the empty file: the old file
// is written in place and keeps them, rather than the run failing once the list is complete.
TEST_F(InPlacePosix, FileFlagsTheNewFileMayNotGetHaveTheFileWrittenInPlace) {
    SeccompFilter filter;
    write_file(out, "old\n");
    // No dump (chattr +d): a flag any owner may set.
    if (std::system(("chattr +d " + testrun::shell_quote(out) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system keeps no file flags";
    const long flags = file_flags(out);
    const auto r = testrun::run(with_path(DAY, out), filter.options("setflags", EPERM));
    if (!filter.filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(file_flags(out), flags);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A file written in place needs room only for what the list adds beyond the old file's blocks:
// a list of exactly one page over a one-page file is written on a file system with no page
// free (the reservation covers the list's bytes and no byte more).
TEST_F(InPlacePosix, AListWithinTheOldFilesBlocksNeedsNoFreeSpaceInPlace) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    const Mount full("tmpfs", "size=64k,mode=0755"); // a directory nobody may not write
    if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string file = full / "epochs.txt";
    write_file(file, "old\n");
    ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(stat_of(file).st_blocks * 512, 4096) << "not a one-page file";
    const int filler = open((full / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    for (off_t size = 4096; fallocate(filler, 0, 0, size) == 0; size += 4096) {}
    close(filler);
    struct statvfs st {};
    ASSERT_EQ(statvfs(full.path().c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail, 0u) << "the file system is not full";
    // 256 lines of 16 bytes ("20101022,441600\n" on): 4096 bytes.
    const std::vector<std::string> page = {"20101022", "20101022", "9600", "300"};
    const std::string list = complete_list(page);
    ASSERT_EQ(list.size(), 4096u);
    const auto r = testrun::run(with_path(page, file), Options().nobody());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(file), list);
}

// A list with no line (the offset puts the first sample past the end date) written in place
// leaves the file empty: nothing of the old content stays behind it.
TEST_F(InPlacePosix, AnEmptyListWrittenInPlaceEmptiesTheFile) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // a directory nobody may not write: in place
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const std::vector<std::string> none = {"20101022", "20101022", "86400", "21600"};
    ASSERT_EQ(complete_list(none), "");
    const auto r = testrun::run(with_path(none, out), Options().nobody());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), "");
}

} // namespace
