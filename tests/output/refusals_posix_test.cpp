// The kernel decides what the run may open: whatever its own open(name, O_WRONLY|O_CREAT) of
// the same name refuses, the run refuses with the kernel's reason before anything is made, and
// whatever it allows, the run writes. This holds for a plain open's refusals (an empty name, a
// read-only file), without /proc, with /proc showing processes only, in user and mount
// namespaces, at the machine's own levels of the kernel's protections of sticky directories
// (read, never changed), under a security module's rules and a seccomp filter, and in a
// directory that may be written and searched but not read. A list over the file size limit or
// the free space is refused before anything is made or touched, and a refused run leaves the
// file as it was. The runs that need root, another user or a namespace run through setpriv,
// chroot and unshare (when the tests run as root).
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// The mode open(name, O_CREAT, 0666) gives a new file under the current umask.
mode_t plain_new_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// out holds the day's list, nobody's, with a new file's mode: replaced (a new inode) where it
// existed (before: its inode), and alone in its directory.
void expect_nobodys_list(const std::string& out, bool exists, ino_t before) {
    EXPECT_EQ(read_file(out), complete_list(DAY));
    const auto now = stat_of(out);
    EXPECT_EQ(now.st_uid, NOBODY);
    EXPECT_EQ(now.st_mode & 07777, plain_new_mode());
    if (exists) {
        EXPECT_NE(now.st_ino, before) << "written in place";
    }
    EXPECT_EQ(names_in(fs::path(out).parent_path()), std::vector<std::string>{"epochs.txt"});
}

class RefusalsPosix : public PosixOutput {
protected:
    // A sticky directory that any user may write, owned by OTHER, beside a directory only root
    // may enter, which holds root's file "secret".
    void make_sticky_with_secret() {
        ASSERT_EQ(chown(dir.path().c_str(), OTHER, OTHER), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        ASSERT_EQ(chmod(private_dir.path().c_str(), 0700), 0);
        write_file(secret, "secret\n");
    }
    // A link at out to to, owned by owner.
    void plant_link(const std::string& to, uid_t owner) {
        fs::create_symlink(to, out);
        ASSERT_EQ(lchown(out.c_str(), owner, owner), 0);
    }

    void check_without_kernel_settings(const std::string& setup);

    testrun::TempDir private_dir;
    std::string secret = private_dir / "secret";
};

// With /proc over-mounted by setup in a mount namespace of the run's own, so that no setting of
// the kernel's can be read: root's run follows another user's link in a sticky directory exactly
// as the kernel's own open does at this machine's fs.protected_symlinks (refused from level 1),
// and a user other than root still makes and replaces files.
void RefusalsPosix::check_without_kernel_settings(const std::string& setup) {
    const std::string hidden = setup + " && ! test -e /proc/sys/fs/protected_symlinks";
    make_sticky_with_secret();
    plant_link(secret, NOBODY);
    {
        SCOPED_TRACE(testing::Message() << "root, another user's link, fs.protected_symlinks="
                                        << protection_level("protected_symlinks"));
        const int kernel = kernel_answer_to_open(out);
        const Outcome o = run_inside("unshare -m", hidden, with_path(DAY, "epochs.txt"), dir.path(), false);
        if (kernel != 0) {
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            EXPECT_EQ(o.out, cannot_open("epochs.txt", kernel));
            EXPECT_EQ(read_file(secret), "secret\n");
        } else {
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            EXPECT_EQ(read_file(secret), complete_list(DAY));
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    fs::remove(out);
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "nobody replaces its own file" : "nobody makes a new file");
        const auto before = exists ? stat_of(out).st_ino : 0;
        const Outcome o = run_inside("unshare -m", hidden, with_path(DAY, "epochs.txt"), dir.path(), true);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        expect_nobodys_list(out, exists, before);
    }
}

TEST_F(RefusalsPosix, RefusesWhatAPlainOpenRefuses) {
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

TEST_F(RefusalsPosix, AFileSizeLimitFailsTheRunAndKeepsTheOldFile) {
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
TEST_F(RefusalsPosix, AListExactlyAtTheSizeLimitIsWritten) {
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

// The file size limit is met before the file is touched, with the limit's own message.
TEST_F(RefusalsPosix, AListOverTheSizeLimitIsRefusedBeforeTouching) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!nobody_can_load_faults()) GTEST_SKIP() << "nobody cannot read " << fault_library();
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

// An old file already larger than the file size limit, to be written in place, could not be put
// back after a failure: it is refused before it is touched, with the limit's own message.
TEST_F(RefusalsPosix, AnOldFileOverTheSizeLimitIsRefusedInPlace) {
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

// The list's exact size is known before its first line: a list over the file size limit in a
// directory that lets no name go, or larger than the free space, is refused before any name is
// made, and nothing is written.
TEST_F(RefusalsPosix, AListThatCannotFitIsRefusedBeforeAnyNameIsMade) {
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

// Asking whether the file may be truncated (a truncation to its size) clears what truncation
// clears (set-ID bits for anyone but root, a file capability even for root) and moves the
// modification time: a run refused afterwards (here by the file size limit) leaves them all as
// they were.
TEST_F(RefusalsPosix, ARefusedRunLeavesTheFileAsItWas) {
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

// The kernel refuses, in a sticky world-writable directory, to follow a link another user planted
// there (fs.protected_symlinks) and to open with O_CREAT another user's file or FIFO there
// (fs.protected_regular, fs.protected_fifos), root included, where the machine has that
// protection on. The program, which follows the last link itself, refuses the same, before
// anything is created, as the shell's > does; where the protection is off, it writes.
TEST_F(RefusalsPosix, TheKernelsProtectionsOfStickyDirectoriesHold) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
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

// In a sticky directory, at the machine's own levels of fs.protected_symlinks, fs.protected_regular
// and fs.protected_fifos, writable by all (1777) or by its group (1775): the run refuses exactly
// what the kernel's own open(name, O_WRONLY|O_CREAT) refuses, with its reason, and writes
// everything else: the directory owner's link is followed, another user's file in a group-writable
// directory at level 1 is written.
TEST_F(RefusalsPosix, StickyDirectoriesAtTheMachinesLevelsAsTheKernelDecides) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    const std::string target = private_dir / "target";
    struct Object {
        const char* what;
        const char* setting;
        std::function<void()> make; // makes epochs.txt in the directory owned by OTHER
        std::string written;        // where the list goes when allowed
    };
    const auto link_of = [&](uid_t owner) {
        return [&, owner] {
            write_file(target, "target\n");
            plant_link(target, owner);
        };
    };
    const auto file_of = [&](uid_t owner) {
        return [&, owner] {
            write_file(out, "theirs\n");
            ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(out.c_str(), 0666), 0);
        };
    };
    const std::vector<Object> objects = {
        {"another user's link", "protected_symlinks", link_of(NOBODY), target},
        {"the directory owner's link", "protected_symlinks", link_of(OTHER), target},
        {"another user's file", "protected_regular", file_of(NOBODY), out},
        {"the directory owner's file", "protected_regular", file_of(OTHER), out},
        {"another user's FIFO", "protected_fifos", [&] {
             ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
             ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
         }, out},
    };
    ASSERT_EQ(chown(dir.path().c_str(), OTHER, OTHER), 0);
    int refused = 0, allowed = 0;
    for (const Object& object : objects) {
        {
            const int level = protection_level(object.setting);
            for (const mode_t mode : {mode_t{01777}, mode_t{01775}}) {
                SCOPED_TRACE(testing::Message() << object.what << ", fs." << object.setting << "=" << level << ", mode "
                                                << std::oct << mode);
                for (const auto& name : names_in(dir.path())) fs::remove(dir.path() / name);
                ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
                object.make();
                // What the kernel says to root's own open; a FIFO gets a reader first.
                const bool fifo = S_ISFIFO(stat_of(out).st_mode);
                const int reader = fifo ? open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
                const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
                const int kernel = fd < 0 ? errno : 0;
                if (fd >= 0) close(fd);
                Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()));
                std::string got;
                char buf[4096];
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (fifo && !child.ended() && std::chrono::steady_clock::now() < deadline) {
                    const ssize_t n = read(reader, buf, sizeof buf);
                    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                    else std::this_thread::sleep_for(100us);
                }
                const int raw = child.wait();
                for (ssize_t n; fifo && (n = read(reader, buf, sizeof buf)) > 0;)
                    got.append(buf, static_cast<std::size_t>(n));
                if (reader >= 0) close(reader);
                if (kernel != 0) {
                    ++refused;
                    EXPECT_EQ(raw, 1 << 8) << describe(raw) << child.out();
                    EXPECT_EQ(child.out(), cannot_open("epochs.txt", kernel));
                    if (!fifo) {
                        EXPECT_NE(read_file(object.written), complete_list(DAY));
                    }
                } else {
                    ++allowed;
                    EXPECT_EQ(raw, 0) << describe(raw) << child.out();
                    EXPECT_EQ(fifo ? got : read_file(object.written), complete_list(DAY));
                }
                EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
                EXPECT_EQ(names_in(private_dir.path()).size(), fs::exists(target) ? 1u : 0u);
            }
        }
    }
    // Another user's link, file or FIFO in a world-writable sticky directory is refused from
    // level 1 of its protection.
    if (protection_level("protected_symlinks") > 0 || protection_level("protected_regular") > 0 ||
        protection_level("protected_fifos") > 0) {
        EXPECT_GT(refused, 0) << "the kernel refused nothing though the machine protects sticky directories";
    }
    EXPECT_GT(allowed, 0);
}

// A chroot or a mount namespace without /proc.
TEST_F(RefusalsPosix, WithoutProcTheKernelStillDecides) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc (/proc/self/maps)";
    check_without_kernel_settings("mount -t tmpfs none /proc");
}

// /proc showing processes only (mounted subset=pid, as a service's ProcSubset=pid has it).
TEST_F(RefusalsPosix, WithProcSubsetPidTheKernelStillDecides) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    check_without_kernel_settings("mount -t proc -o subset=pid proc /proc");
}

// In a user namespace of the runner's own (unshare -r), every owner it does not map reads as the
// same overflow ID: a link another user planted looks like the directory owner's. The kernel
// compares the real owners, and so does the run: it follows the directory owner's link and
// refuses another user's where the kernel's own open does (fs.protected_symlinks from 1).
TEST_F(RefusalsPosix, AUserNamespaceTellsOwnersApartAsTheKernelDoes) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    struct Case {
        const char* what;
        uid_t link_owner;
    };
    for (const Case& c : {Case{"another user's link", NOBODY}, Case{"the directory owner's link", OTHER}}) {
        SCOPED_TRACE(testing::Message() << c.what << ", fs.protected_symlinks=" << protection_level("protected_symlinks"));
        for (const auto& name : names_in(dir.path())) fs::remove(dir.path() / name);
        make_sticky_with_secret();
        plant_link(secret, c.link_owner);
        const bool followed = kernel_answer_to_open(out) == 0;
        EXPECT_TRUE(followed || c.link_owner == NOBODY) << "the kernel refused the directory owner's link";
        const Outcome o = run_inside("unshare -r", "true", with_path(DAY, "epochs.txt"), dir.path(), false);
        if (followed) {
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            EXPECT_EQ(read_file(secret), complete_list(DAY));
        } else {
            EXPECT_EQ(o.status, 1) << o.out << o.err;
            EXPECT_EQ(o.out, cannot_open("epochs.txt", EACCES));
            EXPECT_EQ(read_file(secret), "secret\n");
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        EXPECT_EQ(names_in(private_dir.path()), std::vector<std::string>{"secret"});
    }
}

// A link another user plants at a name that did not exist, after the kernel's answer about the
// name and before the run looks at it (a preloaded library plants it just then), is followed only
// as the kernel follows it: where its own open refuses it (fs.protected_symlinks from 1), not at
// all, and nothing is made where it leads.
TEST_F(RefusalsPosix, ALinkPlantedAfterTheKernelsAnswerIsFollowedOnlyAsTheKernelFollowsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    make_sticky_with_secret();
    const std::string planted = dir / "swap";
    const std::string made = private_dir / "made.txt";
    fs::create_symlink(made, planted);
    ASSERT_EQ(lchown(planted.c_str(), NOBODY, NOBODY), 0);
    // The kernel's answer for this link, asked before the run (an open that follows it makes
    // the file it leads to, which goes again).
    const int kernel = kernel_answer_to_open(planted);
    fs::remove(made);
    SCOPED_TRACE(testing::Message() << "fs.protected_symlinks=" << protection_level("protected_symlinks"));
    const testrun::TempDir marks;
    const std::string mark = marks / "swapped";
    const auto r = testrun::run(
        with_path(DAY, "epochs.txt"),
        Options().in(dir.path()).with({std::string("LD_PRELOAD=") + EPOCHLIST_SWAP_LINK_LIB,
                                       "ASAN_OPTIONS=verify_asan_link_order=0", "EPOCHLIST_SWAP_AFTER_OPEN=1",
                                       "EPOCHLIST_SWAP_NAME=epochs.txt", "EPOCHLIST_SWAP_LINK=swap",
                                       "EPOCHLIST_SWAP_MARK=" + mark}));
    ASSERT_TRUE(fs::exists(mark)) << "no link was planted: the run never asked the kernel about the name";
    if (kernel != 0) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, cannot_open("epochs.txt", kernel));
        EXPECT_EQ(names_in(private_dir.path()), std::vector<std::string>{"secret"});
    } else {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(made), complete_list(DAY));
    }
    EXPECT_EQ(read_file(secret), "secret\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A drop-box directory (0733: others may write and search it, not read it) takes a new file from
// another user, as the shell's > writes one there, and that user's own file in it is replaced.
TEST_F(RefusalsPosix, ADropBoxDirectoryIsWrittenInto) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 0733), 0);
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "nobody's own file" : "a new name");
        const auto before = exists ? stat_of(out).st_ino : 0;
        Child child(with_path(DAY, out), Options().nobody());
        const int raw = child.wait();
        EXPECT_EQ(raw, 0) << describe(raw) << child.out();
        expect_nobodys_list(out, exists, before);
    }
}

// A security module's rules (Landlock, put on the run by a preloaded library) decide as they
// decide for a plain open of the name: a file the rules let no one write is refused before
// anything is made, though replacing it would not write it; a file the rules let the run write in
// a directory where they let it make no file is written in place; a new name there is refused.
// Where they let no file be removed, a new name is written all the same and the runner's file in
// place, nothing left beside either; a file they let no one truncate is refused, as `>` is.
TEST_F(RefusalsPosix, ASecurityModulesRulesDecideAsForAPlainOpen) {
    struct Case {
        const char* what;
        const char* deny;
        bool exists;
        bool written;
    };
    for (const Case& c : {Case{"writing the file denied", "write", true, false},
                          Case{"making files there denied", "make", true, true},
                          Case{"a new name where making files is denied", "make", false, false},
                          Case{"a new name where removing files is denied", "remove", false, true},
                          Case{"the runner's file where removing files is denied", "remove", true, true},
                          Case{"truncating the file denied", "truncate", true, false}}) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        if (c.exists) write_file(out, "old\n");
        const auto before = c.exists ? stat_of(out).st_ino : 0;
        const testrun::TempDir logs;
        const std::string log = logs / "landlock";
        const auto r = testrun::run(with_path(DAY, out),
                                    Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_LANDLOCK_DENY_LIB,
                                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                                    "EPOCHLIST_LANDLOCK_DIR=" + dir.path().string(),
                                                    std::string("EPOCHLIST_LANDLOCK_DENY=") + c.deny,
                                                    "EPOCHLIST_LANDLOCK_LOG=" + log}));
        if (read_file(log) != "restricted\n")
            GTEST_SKIP() << "no Landlock to put rules on a run (in the kernel, or in the headers the test library was "
                            "built with; Linux 6.2 for truncation)";
        if (c.written) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(out), complete_list(DAY));
            if (c.exists) {
                EXPECT_EQ(stat_of(out).st_ino, before) << "not written in place";
            }
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out, cannot_open(out, EACCES));
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>(c.exists ? 1 : 0, "epochs.txt"));
            if (c.exists) {
                EXPECT_EQ(read_file(out), "old\n");
            }
        }
    }
}

// Where the file system has no unnamed files, the temporary file has a name from the start; where
// a security module then lets that name be made but not go again, the run is refused before the
// list, and says which file it could not remove.
TEST_F(RefusalsPosix, ATemporaryFileThatCannotBeRemovedIsNamed) {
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
TEST_F(RefusalsPosix, CallsASeccompFilterRefusesAreWaysNotTaken) {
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

// In a sticky directory the run asks with the creating open a plain open makes, which the kernel
// refuses for another user's file there on machines that protect such files
// (fs.protected_regular): that refusal is the run's, and the file stays as it was.
TEST_F(RefusalsPosix, TheCreatingOpensRefusalInAStickyDirectoryIsTheRuns) {
    SeccompFilter filter;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const auto r = testrun::run(with_path(DAY, out), filter.options("create", EACCES));
    if (!filter.filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// In a sticky directory the creating open the run asks with is a write, as a plain open's is: a
// file its owner may write but not read is written there like anywhere else.
TEST_F(RefusalsPosix, AWriteOnlyFileInAStickyDirectoryIsWritten) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(out.c_str(), 0200), 0);
    const auto r = testrun::run(with_path(DAY, out), Options().nobody());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(stat_of(out).st_mode & 07777, 0200u);
    EXPECT_EQ(stat_of(out).st_uid, NOBODY);
}

} // namespace
