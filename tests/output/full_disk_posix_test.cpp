// Running out of room, on disk or in memory, fails the run and leaves what the name held: a full
// file system while an attribute is copied, while a file is written in place, or where the
// directory cannot grow; a file written in place takes only the list's space, reserved before it
// is touched, with room to put the old content back on copy-on-write file systems, and root's
// reserved blocks only for root; memory that runs out anywhere is "out of memory", and a named
// temporary file goes with it.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// 20101023 20101024 3600 43200: four lines, 61 bytes.
const std::vector<std::string> FOUR = {"20101023", "20101024", "3600", "43200"};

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

// A file system of the test's own on a loop device (root, mkfs.ext4 and a loop device needed),
// unmounted after.
class LoopFileSystem {
public:
    // Made with extra mkfs.ext4 options; why is empty when it is mounted.
    explicit LoopFileSystem(const std::string& mkfs_options) {
        fs::create_directory(mounted_);
        chmod(place_.path().c_str(), 0755);
        const std::string image = place_ / "fs.img";
        const std::string make = "truncate -s 1M " + image + " && mkfs.ext4 -q " + mkfs_options + " " + image +
                                 " >/dev/null 2>&1 && mount -o loop " + image + " " + mounted_ + " 2>/dev/null";
        if (geteuid() != 0) why_ = "needs root to mount a file system";
        else if (std::system("command -v mkfs.ext4 >/dev/null") != 0) why_ = "needs mkfs.ext4 (e2fsprogs)";
        else if (std::system(make.c_str()) != 0) why_ = "cannot make and mount an ext4 image on a loop device here";
    }
    ~LoopFileSystem() {
        if (why_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    }
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;
    const std::string& why_not() const { return why_; }
    std::string path() const { return mounted_; }
    std::string operator/(const std::string& name) const { return mounted_ + "/" + name; }

private:
    testrun::TempDir place_;
    std::string mounted_ = place_ / "mnt";
    std::string why_;
};

class FullDiskPosix : public PosixOutput {};

// A full file system while an attribute is copied is a fault, not a refusal: the run fails and
// the old file stays, where writing it in place would have lost it.
TEST_F(FullDiskPosix, AFullDiskWhileCopyingAnAttributeKeepsTheOldFile) {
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
TEST_F(FullDiskPosix, AFullDiskInPlaceLeavesTheOldContent) {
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

// The list's space is reserved exactly, once, before the file is touched: a short list over a
// short file needs no more than the list, and a list with no room is refused before the file is
// touched.
TEST_F(FullDiskPosix, TakesOnlyTheListsSpaceAndRefusesBeforeTouchingWithoutRoom) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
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
TEST_F(FullDiskPosix, RootsReservedBlocksAreRootsOnly) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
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

// On nearly full copy-on-write file systems the old content is kept as a clone that shares its
// extents, so that putting it back needs no space: a failure at the end (a failed close) leaves
// the old content, as does a list without room (refused before the file is touched). A second
// file sharing the old extents (a reflink copy) keeps them whatever happens.
TEST_F(FullDiskPosix, NearlyFullCopyOnWriteFileSystemsGetTheOldContentBack) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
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
TEST_F(FullDiskPosix, CopyOnWriteWithoutACloneNeedsRoomToWriteTheOldContentBack) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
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

// A full file system whose directory would need a new block for one more name: the run says
// "No space left on device", whether it makes its file unnamed and then names it, or makes it
// under a name of its own (no O_TMPFILE); it does not try name after name, and leaves nothing.
TEST_F(FullDiskPosix, ADirectoryThatCannotGrowIsNoSpace) {
    struct Case {
        const char* what;
        bool unnamed;
        bool replacing;
    };
    for (const Case& c : {Case{"unnamed, replacing", true, true}, Case{"unnamed, a new name", true, false},
                          Case{"named, replacing", false, true}, Case{"named, a new name", false, false}}) {
        SCOPED_TRACE(c.what);
        // 1 KiB blocks, no reserve, small files kept in their inode, so that the list needs no
        // block and only the directory's growth meets the full disk.
        const LoopFileSystem small("-b 1024 -I 256 -m 0 -N 128 -O inline_data,^has_journal,^dir_index,^resize_inode");
        if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
        const std::string file = small / "epochs.txt";
        if (c.replacing) write_file(file, "old\n");
        {
            std::ofstream filler(small / "filler", std::ios::binary);
            const std::string block(1024, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        int made = 0;
        for (;; ++made) {
            const std::string name = small / std::to_string(made);
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC) << "the directory stopped growing for another reason";
                break;
            }
            close(fd);
        }
        const auto before = names_in(small.path());
        const FaultLog faults;
        const auto r = testrun::run(with_path(DAY, file), Options().with(c.unnamed ? std::vector<std::string>{}
                                                                                    : without_tmpfile(faults, small.path())));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(ECHO_DAY + "epochlist: cannot ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("'" + file + "': No space left on device\n"), std::string::npos) << r.out;
        if (!c.unnamed) {
            EXPECT_EQ(faults.fired("refuse-tmpfile").size(), 1u) << faults.text();
        }
        if (c.replacing) {
            EXPECT_EQ(read_file(file), "old\n");
        }
        EXPECT_EQ(names_in(small.path()), before);
    }
}

// Memory that runs out while the list is written: "out of memory", status 1, the old file as it
// was and no temporary file. The limit is lowered until the run cannot start at all.
TEST_F(FullDiskPosix, RunningOutOfMemoryLeavesNothingBehind) {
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

// Memory that runs out while the list goes into a named temporary file: "out of memory", the
// old file as it was, and the temporary file removed.
TEST_F(FullDiskPosix, RunningOutOfMemoryRemovesTheNamedTemporaryFile) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any limit here allows";
    // One day at 1 s: 1.3 MB, enough for the writer's whole buffer.
    const std::vector<std::string> day_at_1s = {"20101022", "20101022", "0", "1"};
    write_file(out, "old\n");
    int after_the_file = 0;
    for (int kib = 32 * 1024; kib >= 1024; kib -= 256) {
        SCOPED_TRACE(kib);
        const FaultLog faults;
        const auto r = testrun::run(with_path(day_at_1s, out), Options()
                                                                   .with(without_tmpfile(faults, dir.path()))
                                                                   .limit(Limit::address_space, static_cast<std::uint64_t>(kib) * 1024));
        if (r.status == 0) {
            write_file(out, "old\n");
            continue;
        }
        if (r.out.find("epochlist: out of memory\n") == std::string::npos) break; // too little to start
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        // The run had asked for its file before memory ran out.
        if (!faults.fired("refuse-tmpfile").empty()) ++after_the_file;
    }
    EXPECT_GT(after_the_file, 0) << "no limit let the run make its named file and then fail for memory";
}

// Memory that runs out anywhere, down to the limit where the program cannot even be loaded (the
// loader's status 127): every run that starts ends with the list or with "out of memory" and
// status 1, never with an abort.
TEST_F(FullDiskPosix, EveryAllocationFailureIsOutOfMemory) {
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

} // namespace
