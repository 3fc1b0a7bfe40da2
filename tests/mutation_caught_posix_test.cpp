// Behaviours at edges the other tests leave out: names that change between the run's looks
// (looked at again; what the run creates gets a plain open's mode), refusals only some machines
// give (the kernel's refusal is the run's, a refused attribute or flag has the file written in
// place), named temporary files (their name, nobody reading them midway), writing in place (a
// list within the old file's blocks, an empty list) and HHMMSS past a day.
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>

#include "posix_output_support.hpp"
#include "time/st_time.hpp"

namespace {

using namespace posix_test;

class ChangingNames : public PosixOutput {
protected:
    // The environment of a run that gets swap_link's swap of the name epochs.txt for the entry
    // swap, marked in mark.
    static std::vector<std::string> swapping(const std::string& mark, bool after_open) {
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + EPOCHLIST_SWAP_LINK_LIB,
                                        "ASAN_OPTIONS=verify_asan_link_order=0", "EPOCHLIST_SWAP_NAME=epochs.txt",
                                        "EPOCHLIST_SWAP_LINK=swap", "EPOCHLIST_SWAP_MARK=" + mark};
        if (after_open) env.push_back("EPOCHLIST_SWAP_AFTER_OPEN=1");
        return env;
    }
    testrun::TempDir marks;
    std::string mark = marks / "swapped";
};

// The old file became a link after the run looked at it: the run looks again and writes where
// the link leads, as a plain open would, rather than failing on the link it did not expect.
TEST_F(ChangingNames, AnOldFileThatBecameALinkIsLookedAtAgain) {
    const testrun::TempDir elsewhere;
    const std::string target = elsewhere / "target.txt";
    write_file(target, "target\n");
    write_file(out, "old\n");
    fs::create_symlink(target, dir / "swap");
    const auto r = testrun::run(with_path(DAY, out), Options().with(swapping(mark, false)));
    ASSERT_TRUE(fs::exists(mark)) << "no link was swapped in: the run never opened the old file by its name";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, ECHO_DAY + "List created.\n");
    EXPECT_EQ(read_file(target), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// The old file's name was removed after the run looked at it: the run looks again and makes
// the file anew, as a plain open would, rather than failing on the name it no longer finds.
TEST_F(ChangingNames, AnOldFileRemovedBeforeItsOpenIsMadeAnew) {
    write_file(out, "old\n");
    std::vector<std::string> env = swapping(mark, false);
    env.push_back("EPOCHLIST_SWAP_REMOVE=1");
    const auto r = testrun::run(with_path(DAY, out), Options().with(env));
    ASSERT_TRUE(fs::exists(mark)) << "the name was not removed: the run never opened the old file by its name";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A FIFO that became a link to nothing after the kernel's answer: the file the run's open makes
// there gets what a plain open gives it (0666 less the umask), and then the list.
TEST_F(ChangingNames, AFifoThatBecameALinkToNothingGetsAPlainOpensMode) {
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
    fs::create_symlink("made.txt", dir / "swap");
    const mode_t mask = umask(022);
    const auto r = testrun::run(with_path(DAY, "epochs.txt"), Options().in(dir.path()).with(swapping(mark, true)));
    umask(mask);
    ASSERT_TRUE(fs::exists(mark)) << "no link was swapped in: the run never asked the kernel about the name";
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string made = dir / "made.txt";
    EXPECT_EQ(read_file(made), complete_list(DAY));
    EXPECT_EQ(stat_of(made).st_mode & 07777, 0644u);
}

// A run under a seccomp filter that answers one call with an error, as the kernel or a security
// module would on some machines only.
class FilteredCall : public PosixOutput {
protected:
    Options filtering(const std::string& call, int error) const {
        return Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_SECCOMP_REFUSE_LIB,
                               "ASAN_OPTIONS=verify_asan_link_order=0", "EPOCHLIST_SECCOMP_REFUSE=" + call,
                               "EPOCHLIST_SECCOMP_ERRNO=" + std::to_string(error), "EPOCHLIST_SECCOMP_LOG=" + log});
    }
    bool filtered() const { return read_file(log) == "filtered\n"; }

    testrun::TempDir logs;
    std::string log = logs / "seccomp";
};

// In a sticky directory the run asks with the creating open a plain open makes, which the kernel
// refuses for another user's file there on machines that protect such files
// (fs.protected_regular): that refusal is the run's, and the file stays as it was.
TEST_F(FilteredCall, TheCreatingOpensRefusalInAStickyDirectoryIsTheRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const auto r = testrun::run(with_path(DAY, out), filtering("create", EACCES));
    if (!filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// An extended attribute the new file may not get (refused, or not kept there) has the old file
// written in place, keeping it; any other error setting it is a fault that fails the run and
// leaves the old file as it was.
TEST_F(FilteredCall, OnlyARefusedAttributeHasTheFileWrittenInPlace) {
    struct Case {
        int error;
        bool in_place;
    };
    for (const Case& c : {Case{EPERM, true}, Case{EOPNOTSUPP, true}, Case{EINVAL, false}, Case{EIO, false}}) {
        SCOPED_TRACE(testing::Message() << "fsetxattr refused with " << std::strerror(c.error));
        write_file(out, "old\n");
        if (setxattr(out.c_str(), "user.origin", "field", 5, 0) != 0) GTEST_SKIP() << "no user attributes here";
        const auto r = testrun::run(with_path(DAY, out), filtering("fsetxattr", c.error));
        if (!filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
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
        fs::remove(log);
    }
}

// File flags the new file may not get are seen before the list, on the empty file: the old file
// is written in place and keeps them, rather than the run failing once the list is complete.
TEST_F(FilteredCall, FileFlagsTheNewFileMayNotGetHaveTheFileWrittenInPlace) {
    write_file(out, "old\n");
    const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool flagged = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_NODUMP_FL;
    flagged = flagged && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    if (!flagged) GTEST_SKIP() << "this file system keeps no file flags";
    const auto r = testrun::run(with_path(DAY, out), filtering("setflags", EPERM));
    if (!filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_NE(file_flags(out) & FS_NODUMP_FL, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// Where no unnamed file can be made to ask whether the new name may be given, nothing is asked
// before the list: the link at the end answers, and the new file is written.
TEST_F(FilteredCall, ANewNameNeedsNoFileToAskWith) {
    const auto r = testrun::run(with_path(DAY, out), filtering("tmpfile-excl", EACCES));
    if (!filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A named temporary file says whose it is: ".<name>.epochlist-" and six letters or digits, the
// name cut to fit 255 bytes, at a character's start.
TEST_F(PosixOutput, ANamedTemporaryFileBearsTheTargetsName) {
    // start, then s n times.
    const auto repeat = [](std::string start, const std::string& s, int n) {
        for (int i = 0; i < n; ++i) start += s;
        return start;
    };
    struct Case {
        std::string name, kept;
    };
    for (const Case& c : {Case{"epochs.txt", "epochs.txt"},
                          Case{repeat("", "\xD0\xB6", 127) + "a", repeat("", "\xD0\xB6", 118)}, // 2-byte characters
                          Case{repeat("a", "\xF0\x9F\x9B\xB0", 63) + "bc", repeat("a", "\xF0\x9F\x9B\xB0", 59)}}) {
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (exists ? ", replacing" : ", new"));
            const std::string path = dir / c.name;
            if (exists) write_file(path, "old\n");
            const FaultLog faults;
            std::vector<std::string> env = faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.path().string());
            env.push_back("EPOCHLIST_STOP_AT_CREATE=" + dir.path().string() + "/");
            Child child(with_path(DAY, path), Options().with(env));
            for (int stops = 0; wait_for_self_stop(child); ++stops) {
                ASSERT_LT(stops, 10) << "the run kept stopping: " << faults.text();
                kill(child.pid(), SIGCONT);
            }
            EXPECT_EQ(child.wait(), 0) << child.out();
            EXPECT_EQ(read_file(path), complete_list(DAY));
            const auto made = faults.fired("stop-at-create");
            ASSERT_FALSE(made.empty()) << "no named temporary file was made: " << faults.text();
            for (const std::string& temp : made) {
                const std::string name = fs::path(temp).filename().string();
                const std::string start = "." + c.kept + ".epochlist-";
                EXPECT_EQ(name.substr(0, start.size()), start);
                ASSERT_EQ(name.size(), start.size() + 6) << name;
                const auto letter = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
                EXPECT_TRUE(std::all_of(name.end() - 6, name.end(), letter)) << name;
            }
            fs::remove(path);
        }
    }
}

// While the list is written into a named temporary file, no other user can open it, though the
// old file lets everyone read: its permission bits come only with the complete content.
TEST_F(PosixOutput, NoOtherUserReadsANamedTemporaryFileMidway) {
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

// In a sticky directory the creating open the run asks with is a write, as a plain open's is: a
// file its owner may write but not read is written there like anywhere else.
TEST_F(PosixOutput, AWriteOnlyFileInAStickyDirectoryIsWritten) {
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

// A file written in place needs room only for what the list adds beyond the old file's blocks:
// a list of exactly one page over a one-page file is written on a file system with no page
// free (the reservation covers the list's bytes and no byte more).
TEST_F(PosixOutput, AListWithinTheOldFilesBlocksNeedsNoFreeSpaceInPlace) {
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
TEST_F(PosixOutput, AnEmptyListWrittenInPlaceEmptiesTheFile) {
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

// HHMMSS read digit by digit however many hours it holds: HH * 3600 + MM * 60 + SS, which stays
// below 2^32 for every 32-bit k, so nothing wraps.
TEST(ClockToCount, HoursPastADayCountOnDigitByDigit) {
    const auto by_digits = [](std::uint32_t k) { return k / 10000 * 3600 + k / 100 % 100 * 60 + k % 100; };
    for (const std::uint32_t k : {240000u, 395959u, 995959u, 1000000u, 4294967295u})
        EXPECT_EQ(Clock_to_Count(k), by_digits(k)) << k;
    for (std::uint64_t k = 0; k <= 0xFFFFFFFFu; k += 9973) {
        ASSERT_EQ(Clock_to_Count(static_cast<std::uint32_t>(k)), by_digits(static_cast<std::uint32_t>(k))) << k;
    }
}

} // namespace
