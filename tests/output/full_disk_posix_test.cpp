// A file written in place (the new file could not become it) loses nothing: the list's space is
// reserved before the file is touched, the old content goes back whole after a failure or a
// signal, with its holes, set-ID bits, capability and modification time, also on nearly full
// copy-on-write file systems; and a fault while putting the old content back is reported.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/statvfs.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// 20101023 20101024 3600 43200: four lines, 61 bytes.
const std::vector<std::string> FOUR = {"20101023", "20101024", "3600", "43200"};
// Four days at 1 s: 345,600 lines, about 5 MB.
const std::vector<std::string> FOUR_DAYS = {"20101001", "20101004", "0", "1"};
const std::string ECHO_FOUR = "startDate = 20101023, finDate = 20101024, offset = 3600, interval = 43200\n";

// Version 2 of security.capability: cap_net_raw permitted and effective.
const std::string CAPABILITY("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
// A modification time long past, to see it come back.
constexpr time_t OLD_TIME = 1000000000;

// Bytes of pattern: lines a list never holds, so that any mixture shows.
std::string pattern(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "old content, line " + std::to_string(s.size()) + "\n";
    s.resize(size);
    return s;
}

std::vector<std::string> with_env(std::vector<std::string> env, const std::string& more) {
    env.push_back(more);
    return env;
}

bool set_old_time(const std::string& path) {
    const timespec times[2] = {{OLD_TIME, 0}, {OLD_TIME, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file system made in a sparse image for one test and loop-mounted (root only); unmounted, and
// so its loop device detached, when the test ends, also when it fails.
class LoopMount {
public:
    LoopMount(const std::string& mkfs, const char* size) {
        chmod(place_.path().c_str(), 0755);
        fs::create_directory(mounted_);
        mounted_ok_ = std::system(("truncate -s " + std::string(size) + " " + image_ + " && " + mkfs + " " + image_ +
                                   " >/dev/null 2>&1 && mount -o loop " + image_ + " " + mounted_ + " 2>/dev/null")
                                      .c_str()) == 0;
    }
    ~LoopMount() {
        if (mounted_ok_ && umount2(mounted_.c_str(), 0) != 0) umount2(mounted_.c_str(), MNT_DETACH);
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    bool mounted() const { return mounted_ok_; }
    std::string operator/(const std::string& name) const { return mounted_ + "/" + name; }
    const std::string& path() const { return mounted_; }

    // Takes all the free space but about leave bytes, with a file of its own.
    bool fill_leaving(std::uint64_t leave) const {
        const int fd = open((*this / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = true;
        // A file system may count its own bookkeeping late: a few rounds come close enough.
        for (int round = 0; round < 4 && ok; ++round) {
            syncfs(fd);
            struct statvfs st {};
            ok = fstatvfs(fd, &st) == 0;
            const std::uint64_t free_bytes = std::uint64_t{st.f_bavail} * st.f_frsize;
            if (!ok || free_bytes <= leave + (1 << 20)) break;
            const off_t end = lseek(fd, 0, SEEK_END);
            ok = fallocate(fd, 0, end, static_cast<off_t>(free_bytes - leave)) == 0 || errno == ENOSPC;
        }
        syncfs(fd);
        close(fd);
        return ok;
    }

private:
    testrun::TempDir place_;
    std::string image_ = place_ / "fs.img";
    std::string mounted_ = place_ / "mnt";
    bool mounted_ok_ = false;
};

std::uint64_t free_bytes(const std::string& dir) {
    struct statvfs st {};
    return statvfs(dir.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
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

class InPlace : public PosixOutput {
protected:
    void SetUp() override {
        if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
        if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
    }
};

// The list's space is reserved exactly, once, before the file is touched: a short list over a
// short file needs no more than the list, and a list with no room is refused before the file is
// touched.
TEST_F(InPlace, TakesOnlyTheListsSpaceAndRefusesBeforeTouchingWithoutRoom) {
    const Mount small("tmpfs", "size=256k,mode=0755"); // a directory nobody may not write
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    const std::string file = small / "epochs.txt";
    write_file(file, "old\n");
    ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
    const int filler = open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    for (off_t size = 4096; fallocate(filler, 0, 0, size) == 0; size += 4096) {}
    close(filler);
    ASSERT_LT(free_bytes(small.path()), 8192u);

    Child fits(with_path(FOUR, file), Options().nobody());
    EXPECT_EQ(fits.wait(), 0) << fits.out();
    EXPECT_EQ(read_file(file), complete_list(FOUR));

    ASSERT_TRUE(set_old_time(file));
    Child no_room(with_path(MONTH, file), Options().nobody());
    EXPECT_EQ(no_room.wait(), 1 << 8);
    EXPECT_EQ(no_room.out(), "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                             "epochlist: cannot open '" + file + "': No space left on device\n");
    EXPECT_EQ(read_file(file), complete_list(FOUR));
    EXPECT_EQ(stat_of(file).st_mtime, OLD_TIME) << "touched";
}

// The free space a list must fit in is what the runner may use: on ext4 with blocks kept for
// root, a list that fits only into those is written by root and refused to a user before any
// name is made.
TEST_F(InPlace, RootsReservedBlocksAreRootsOnly) {
    const LoopMount volume("mkfs.ext4 -q -m 40", "48M");
    if (!volume.mounted()) GTEST_SKIP() << "cannot make and mount ext4 here (mkfs.ext4, a loop device, root)";
    ASSERT_EQ(chmod(volume.path().c_str(), 0777), 0);
    ASSERT_TRUE(volume.fill_leaving(1 << 20));
    const std::string list = complete_list(FOUR_DAYS);
    struct statvfs st {};
    ASSERT_EQ(statvfs(volume.path().c_str(), &st), 0);
    ASSERT_LT(std::uint64_t{st.f_bavail} * st.f_frsize, list.size()) << "the user has room for the list";
    ASSERT_GT(std::uint64_t{st.f_bfree} * st.f_frsize, list.size() + (4 << 20)) << "root has no room for the list";
    const std::string file = volume / "epochs.txt";
    const auto as_user = testrun::run(with_path(FOUR_DAYS, file), Options().nobody());
    EXPECT_EQ(as_user.status, 1);
    EXPECT_EQ(as_user.out, "startDate = 20101001, finDate = 20101004, offset = 0, interval = 1\n"
                           "epochlist: cannot open '" + file + "': No space left on device\n");
    EXPECT_EQ(names_in(volume.path()), (std::vector<std::string>{"filler", "lost+found"}));
    Child as_root(with_path(FOUR_DAYS, file));
    EXPECT_EQ(as_root.wait(), 0) << as_root.out();
    EXPECT_TRUE(read_file(file) == list) << "not the list";
}

// The file size limit is met before the file is touched, with the limit's own message.
TEST_F(InPlace, AListOverTheSizeLimitIsRefusedBeforeTouching) {
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    ASSERT_TRUE(set_old_time(out));
    const auto r = testrun::run(with_path(MONTH, out), Options().limit(Limit::file_size, 64 * 512).nobody());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                     "epochlist: cannot open '" + out + "': File too large\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(stat_of(out).st_mtime, OLD_TIME) << "touched";
}

// On nearly full copy-on-write file systems the old content is kept as a clone that shares its
// extents, so that putting it back needs no space: a failure at the end (a failed close) leaves
// the old content, as does a list without room (refused before the file is touched). A second
// file sharing the old extents (a reflink copy) keeps them whatever happens.
TEST_F(InPlace, NearlyFullCopyOnWriteFileSystemsGetTheOldContentBack) {
    struct Case {
        const char* name;
        const char* mkfs;
        const char* size;
    };
    for (const Case& c : {Case{"btrfs", "mkfs.btrfs -q", "256M"}, Case{"xfs", "mkfs.xfs -q -m reflink=1", "320M"}}) {
        SCOPED_TRACE(c.name);
        const LoopMount volume(c.mkfs, c.size);
        if (!volume.mounted())
            GTEST_SKIP() << "cannot make and mount " << c.name << " here (" << c.mkfs << ", a loop device, root)";
        ASSERT_EQ(chmod(volume.path().c_str(), 0777), 0);
        const std::string file = volume / "epochs.txt", twin = volume / "twin.txt";
        // Another user's file, group-writable: written in place by nobody.
        const std::string old = pattern(8 << 20);
        write_file(file, old);
        ASSERT_EQ(chown(file.c_str(), OTHER, NOBODY), 0);
        ASSERT_EQ(chmod(file.c_str(), 0664), 0);
        ASSERT_EQ(std::system(("cp --reflink=always " + file + " " + twin).c_str()), 0);
        ASSERT_TRUE(volume.fill_leaving(12 << 20));
        SCOPED_TRACE(testing::Message() << free_bytes(volume.path()) << " bytes free");

        Child no_room(with_path(MONTH, file), Options().nobody());
        EXPECT_EQ(no_room.wait(), 1 << 8);
        EXPECT_EQ(no_room.out(), "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                                 "epochlist: cannot open '" + file + "': No space left on device\n");
        EXPECT_TRUE(read_file(file) == old) << "not the old content";

        const FaultLog faults;
        Child failed(with_path(FOUR_DAYS, file), Options().nobody().with(faults.env("EPOCHLIST_FAIL_CLOSE", "/epochs.txt")));
        EXPECT_EQ(failed.wait(), 1 << 8) << failed.out();
        EXPECT_TRUE(fired_on(faults, "fail-close", file)) << faults.text();
        EXPECT_TRUE(read_file(file) == old) << "not the old content: " << failed.out();

        Child ok(with_path(FOUR_DAYS, file), Options().nobody());
        EXPECT_EQ(ok.wait(), 0) << ok.out();
        EXPECT_TRUE(read_file(file) == complete_list(FOUR_DAYS)) << "not the list";
        EXPECT_TRUE(read_file(twin) == old) << "the reflink copy changed";
        EXPECT_EQ(stat_of(file).st_uid, OTHER);
    }
}

// Where the file system copies every write and no clone can be made (nobody may not create a
// file in the directory; a seccomp filter refuses the clone), the old content is copied, and
// putting it back could need space again: the run goes ahead where there is room for the list
// and for writing the old content back, and is refused before the file is touched where there is
// not. A Btrfs file that is not copied on write (chattr +C), which no clone can be made of, is
// written over like any other.
TEST_F(InPlace, CopyOnWriteWithoutACloneNeedsRoomToWriteTheOldContentBack) {
    const LoopMount volume("mkfs.btrfs -q", "256M");
    if (!volume.mounted()) GTEST_SKIP() << "cannot make and mount btrfs here (mkfs.btrfs, a loop device, root)";
    const std::string file = volume / "epochs.txt";
    const std::string old = pattern(8 << 20);
    // Another user's file, group-writable: written in place by nobody.
    write_file(file, old);
    ASSERT_EQ(chown(file.c_str(), OTHER, NOBODY), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const std::string seccomp = copy_for_anyone(EPOCHLIST_SECCOMP_REFUSE_LIB, "libepochlist-seccomp.so");
    const testrun::TempDir logs;
    ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
    const std::vector<std::string> refuse_clone = {"LD_PRELOAD=" + seccomp, "ASAN_OPTIONS=verify_asan_link_order=0",
                                                   "EPOCHLIST_SECCOMP_REFUSE=ficlone", "EPOCHLIST_SECCOMP_ERRNO=1",
                                                   "EPOCHLIST_SECCOMP_LOG=" + (logs / "seccomp")};
    struct Case {
        const char* what;
        mode_t dir_mode;
        std::vector<std::string> env;
    };
    for (const Case& c : {Case{"no clone in a directory nobody may not write", 0755, {}},
                          Case{"the clone refused by a seccomp filter (EPERM)", 0777, refuse_clone}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(volume.path().c_str(), c.dir_mode), 0);
        Child ok(with_path(FOUR_DAYS, file), Options().nobody().with(c.env));
        EXPECT_EQ(ok.wait(), 0) << ok.out();
        EXPECT_TRUE(read_file(file) == complete_list(FOUR_DAYS)) << "not the list";
        EXPECT_EQ(stat_of(file).st_uid, OTHER) << "not written in place";
        write_file(file, old);
    }
    EXPECT_EQ(read_file(logs / "seccomp"), "filtered\n") << "the seccomp filter did not hold";
    ASSERT_EQ(chmod(volume.path().c_str(), 0755), 0);

    // Room for the list (5 MB over the 8 MB it replaces), not for the old content too.
    ASSERT_TRUE(volume.fill_leaving(10 << 20));
    Child no_room(with_path(FOUR_DAYS, file), Options().nobody());
    EXPECT_EQ(no_room.wait(), 1 << 8);
    EXPECT_EQ(no_room.out(), "startDate = 20101001, finDate = 20101004, offset = 0, interval = 1\n"
                             "epochlist: cannot open '" + file + "': No space left on device\n");
    EXPECT_TRUE(read_file(file) == old) << "not the old content";

    // Not copied on write: no clone (EINVAL), and none needed; the list is written over the old
    // content's blocks, so the little room left is enough.
    fs::remove(file);
    const std::string nocow = volume / "nocow.txt";
    write_file(nocow, "");
    ASSERT_EQ(std::system(("chattr +C " + nocow).c_str()), 0);
    write_file(nocow, old);
    ASSERT_EQ(chown(nocow.c_str(), NOBODY, NOBODY), 0);
    SCOPED_TRACE(testing::Message() << free_bytes(volume.path()) << " bytes free");
    Child written(with_path(FOUR_DAYS, nocow), Options().nobody());
    EXPECT_EQ(written.wait(), 0) << written.out();
    EXPECT_TRUE(read_file(nocow) == complete_list(FOUR_DAYS)) << "not the list";
}

// What writing clears (set-ID bits, the file capability) is put back after the list and after a
// failure, and a restored file gets its old modification time: by the file's owner, and by root
// (here on a bind-mounted file, which is written in place).
TEST_F(InPlace, KeepsSetIdBitsCapabilityAndTime) {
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
TEST_F(InPlace, ASparseFileComesBackWithItsHoles) {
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

// Every signal that ends the run, in each state that keeps an old file or makes a new one: the
// run dies of that signal, and the name holds what it held (nothing, for a new name). The run
// stops itself midway (the fault library), so the signal always lands while it writes.
TEST_F(InPlace, EverySignalLeavesWhatWasThereInEveryState) {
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

// A second fault while the old content goes back (a write that fails there too) is reported.
TEST_F(InPlace, AFaultWhilePuttingTheOldContentBackIsReported) {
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

} // namespace
