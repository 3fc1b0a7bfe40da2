// The kernel decides what the run may open: whatever its own open(name, O_WRONLY|O_CREAT) of
// the same name refuses, the run refuses with the kernel's reason before anything is made, and
// whatever it allows, the run writes. This holds without /proc, with /proc showing processes
// only, in user and mount namespaces, at the machine's own levels of the kernel's protections
// of sticky directories (read, never changed), under a security module's rules, and in a
// directory that may be written and searched but not read. Where the new file could not have
// what the old one has (an owner a user namespace does not map, more attributes than one listing
// holds, a file system that ignores changes of owner or mode), the old file is written in place.
// The runs that need root, another user or a namespace run through setpriv, chroot and unshare
// (when the tests run as root).
#include <gtest/gtest.h>

#include <cstring>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

// How a run in a namespace ended: its status and what it printed, on standard output and on
// standard error (where the program itself prints nothing).
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The program, copied where any user may run it.
const std::string& program_anyone_may_run() {
    static const std::string path = copy_for_anyone(EPOCHLIST_EXE, "epochlist");
    return path;
}

// Runs the program with args from cwd, through prefix (unshare and its options), after the shell
// command setup has run inside: as nobody where asked.
Outcome run_inside(const std::string& prefix, const std::string& setup, const std::vector<std::string>& args,
                   const std::string& cwd, bool as_nobody) {
    const testrun::TempDir logs;
    std::vector<std::string> words = {"cd", cwd, "&&"};
    words.insert(words.end(), {prefix, "sh", "-c", setup + " && exec \"$@\"", "sh"});
    // chroot to / changes only the user: setpriv before util-linux 2.38 cannot drop root's
    // capabilities without /proc. The user it becomes runs a copy of the program it may reach.
    if (as_nobody) words.insert(words.end(), {"chroot", "--userspec=65534:65534", "--skip-chdir", "/"});
    words.push_back(as_nobody ? program_anyone_may_run() : EPOCHLIST_EXE);
    words.insert(words.end(), args.begin(), args.end());
    std::string command;
    for (const auto& w : words) command.append(w == "&&" || w == prefix ? w : testrun::shell_quote(w)).append(" ");
    const std::string out = logs / "out", err = logs / "err";
    command.append(">").append(testrun::shell_quote(out)).append(" 2>").append(testrun::shell_quote(err));
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

bool can_unshare() {
    return can_act_as_another_user() &&
           std::system("command -v mount >/dev/null && unshare -m true 2>/dev/null && unshare -r true 2>/dev/null") == 0;
}

std::string cannot_open(const std::string& path, int error) {
    return ECHO_DAY + "epochlist: cannot open '" + path + "': " + std::strerror(error) + "\n";
}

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

class KernelOutput : public PosixOutput {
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
void KernelOutput::check_without_kernel_settings(const std::string& setup) {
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

// A chroot or a mount namespace without /proc.
TEST_F(KernelOutput, WithoutProcTheKernelStillDecides) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc (/proc/self/maps)";
    check_without_kernel_settings("mount -t tmpfs none /proc");
}

// /proc showing processes only (mounted subset=pid, as a service's ProcSubset=pid has it).
TEST_F(KernelOutput, WithProcSubsetPidTheKernelStillDecides) {
    if (!can_unshare()) GTEST_SKIP() << "needs root, setpriv, unshare and mount";
    check_without_kernel_settings("mount -t proc -o subset=pid proc /proc");
}

// In a user namespace of the runner's own (unshare -r), every owner it does not map reads as the
// same overflow ID: a link another user planted looks like the directory owner's. The kernel
// compares the real owners, and so does the run: it follows the directory owner's link and
// refuses another user's where the kernel's own open does (fs.protected_symlinks from 1).
TEST_F(KernelOutput, AUserNamespaceTellsOwnersApartAsTheKernelDoes) {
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
TEST_F(KernelOutput, ALinkPlantedAfterTheKernelsAnswerIsFollowedOnlyAsTheKernelFollowsIt) {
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

// In a user namespace of its own, root may write another user's file but cannot give a new file
// an owner the namespace does not map (EINVAL): the file is written in place and keeps its
// owner, as a plain open would leave it.
TEST_F(KernelOutput, AnOwnerTheNamespaceCannotMapIsKeptByWritingInPlace) {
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
TEST_F(KernelOutput, AttributesTooManyToListAreKeptByWritingInPlace) {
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
TEST_F(KernelOutput, AFileSystemThatIgnoresChangesGetsTheFileInPlace) {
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

// Where the kernel lets the run give no unnamed file a name by its descriptor (older kernels, to
// a user who may not read any file; a preloaded library plays one), the list goes to a named
// temporary file, and a new name still gets what open(name, O_CREAT, 0666) gives it there: the
// umask, or a directory's default ACL of any size (more than 64 entries here).
TEST_F(KernelOutput, ANamedTemporaryFileGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    std::string entries = "u::rw,g::r,o::-";
    for (int id = 2000; id < 2070; ++id) entries += ",u:" + std::to_string(id) + ":r";
    if (std::system(("setfacl -d -m " + entries + " " + testrun::shell_quote(acl_dir) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        const std::string reference = where + "/reference", made = where + "/new.txt";
        close(open(reference.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        const testrun::TempDir logs;
        const std::string log = logs / "refused";
        const auto r = testrun::run(with_path(DAY, made),
                                    Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_IGNORE_CHANGES_LIB,
                                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                                    "EPOCHLIST_REFUSE_LINK_BY_FD=1", "EPOCHLIST_IGNORE_LOG=" + log}));
        EXPECT_NE(read_file(log), "") << "the run never asked to link a file in by its descriptor";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(made), complete_list(DAY));
        EXPECT_EQ(stat_of(made).st_mode, stat_of(reference).st_mode);
        EXPECT_EQ(attribute(made, "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
        EXPECT_EQ(names_in(where).size(), where == acl_dir ? 2u : 3u) << "a temporary file was left";
    }
}

// In a sticky directory, at the machine's own levels of fs.protected_symlinks, fs.protected_regular
// and fs.protected_fifos, writable by all (1777) or by its group (1775): the run refuses exactly
// what the kernel's own open(name, O_WRONLY|O_CREAT) refuses, with its reason, and writes
// everything else: the directory owner's link is followed, another user's file in a group-writable
// directory at level 1 is written.
TEST_F(KernelOutput, StickyDirectoriesAtTheMachinesLevelsAsTheKernelDecides) {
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
                while (fifo && !child.ended()) {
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

// A security module's rules (Landlock, put on the run by a preloaded library) decide as they
// decide for a plain open of the name: a file the rules let no one write is refused before
// anything is made, though replacing it would not write it; a file the rules let the run write in
// a directory where they let it make no file is written in place; a new name there is refused.
// Where they let no file be removed, a new name is written all the same and the runner's file in
// place, nothing left beside either; a file they let no one truncate is refused, as `>` is.
TEST_F(KernelOutput, ASecurityModulesRulesDecideAsForAPlainOpen) {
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

// A drop-box directory (0733: others may write and search it, not read it) takes a new file from
// another user, as the shell's > writes one there, and that user's own file in it is replaced.
TEST_F(KernelOutput, ADropBoxDirectoryIsWrittenInto) {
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

} // namespace
