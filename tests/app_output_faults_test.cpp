// Faults that only some systems and file systems show, made here on purpose: a set-group-ID bit
// the system drops, an old file over the file size limit, a directory that cannot grow, a file
// system without unnamed files (the fault library refuses O_TMPFILE as such a file system does),
// and memory that runs out while a named temporary file exists.
#include <gtest/gtest.h>

#include "output/posix_support.hpp"

namespace {

using namespace posix_test;

// The environment that makes a run take the named temporary file: no unnamed file in dir.
std::vector<std::string> without_tmpfile(const FaultLog& faults, const fs::path& dir) {
    return faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.string());
}

// The fault library fires on the file it watches and nowhere else: stopping at a created file
// skips the opens of directories (O_TMPFILE holds O_DIRECTORY's bit), and its log, though its
// path holds the watched text too, is written without the library's own faults.
TEST_F(PosixOutput, TheFaultLibraryStopsOnlyAtACreatedFile) {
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

// A set-group-ID bit the system drops on the new file (its group, from a set-group-ID directory,
// is not the runner's, who may not grant it) cannot be kept by a replacement: the run does not
// fail for it, but writes the old file in place, which keeps its owner and group and is left
// with the mode that the same user's plain write leaves (the kernel drops the bit there too).
TEST_F(PosixOutput, ASetGroupIdBitTheSystemDropsIsWrittenInPlace) {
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

// An old file already larger than the file size limit, to be written in place, could not be put
// back after a failure: it is refused before it is touched, with the limit's own message.
TEST_F(PosixOutput, AnOldFileOverTheSizeLimitIsRefusedInPlace) {
    const std::string old(100000, 'x');
    constexpr std::uint64_t LIMIT = 64 * 512;
    const auto untouched = [&](int fd) {
        std::string now(old.size() + 16, '\0');
        const ssize_t n = pread(fd, now.data(), now.size(), 0);
        now.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(now == old) << "the old content was touched";
        EXPECT_EQ(st.st_mtim.tv_sec, 1287705600) << "the old file was written";
    };
    const timespec long_ago[2] = {{1287705600, 0}, {1287705600, 0}};
    {
        SCOPED_TRACE("a file no longer in any directory, through /proc/self/fd");
        write_file(out, old);
        ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), long_ago, 0), 0);
        const int held = open(out.c_str(), O_RDWR); // passed on to the run
        ASSERT_GE(held, 0);
        ASSERT_EQ(unlink(out.c_str()), 0);
        const std::string path = "/proc/self/fd/" + std::to_string(held);
        const auto r = testrun::run(with_path(DAY, path), Options().limit(Limit::file_size, LIMIT));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + path + "': File too large\n");
        untouched(held);
        close(held);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    {
        SCOPED_TRACE("as nobody, in a directory nobody may not write");
        write_file(out, old);
        ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), long_ago, 0), 0);
        const auto r = testrun::run(with_path(DAY, out), Options().limit(Limit::file_size, LIMIT).nobody());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': File too large\n");
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        untouched(fd);
        close(fd);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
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

// A full file system whose directory would need a new block for one more name: the run says
// "No space left on device", whether it makes its file unnamed and then names it, or makes it
// under a name of its own (no O_TMPFILE); it does not try name after name, and leaves nothing.
TEST_F(PosixOutput, ADirectoryThatCannotGrowIsNoSpace) {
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

// A new file made under a name of its own (no O_TMPFILE) gets what open(name, O_CREAT, 0666)
// gives it there, as the unnamed one does: the umask, or the directory's default ACL.
TEST_F(PosixOutput, ANamedTemporaryFileGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    const bool acl = std::system(("setfacl -d -m u::rw,u:65533:rw,g::r,o::- " + acl_dir + " 2>/dev/null").c_str()) == 0;
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        if (where == acl_dir && !acl) GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
        for (const mode_t mask : {mode_t{027}, mode_t{002}, mode_t{077}}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
            const std::string reference = where + "/reference", made = where + "/new.txt";
            fs::remove(reference);
            fs::remove(made);
            const FaultLog faults;
            const mode_t old_mask = umask(mask);
            close(open(reference.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            Child child(with_path(DAY, made), Options().with(without_tmpfile(faults, where)));
            umask(old_mask);
            EXPECT_EQ(child.wait(), 0) << child.out();
            const auto refused = faults.fired("refuse-tmpfile");
            EXPECT_FALSE(refused.empty()) << "no unnamed file was asked for";
            for (const auto& path : refused) EXPECT_EQ(path, where + "/.") << faults.text();
            EXPECT_EQ(read_file(made), complete_list(DAY));
            EXPECT_EQ(stat_of(made).st_mode, stat_of(reference).st_mode);
            EXPECT_EQ(attribute(made, "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
            std::vector<std::string> names = {"new.txt", "reference"};
            if (where != acl_dir) names.insert(names.begin(), "acl");
            EXPECT_EQ(names_in(where), names);
        }
    }
}

// Memory that runs out while the list goes into a named temporary file: "out of memory", the
// old file as it was, and the temporary file removed.
TEST_F(PosixOutput, RunningOutOfMemoryRemovesTheNamedTemporaryFile) {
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

} // namespace
