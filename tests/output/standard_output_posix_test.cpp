// The program's own standard output, named or redirected to the target, gets the list between
// the echo line and the closing line; a file that only shares the target's inode number on
// another file system is not it; messages that cannot be written fail the run.
#include <gtest/gtest.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class StandardOutputPosix : public PosixOutput {};

// The program's own standard output gets the list at its position, between the echo line and
// the closing line: through /dev/stdout, /dev/fd/1, or the very file stdout is redirected to.
TEST_F(StandardOutputPosix, StandardOutputGetsTheListInOrder) {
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
TEST_F(StandardOutputPosix, StandardOutputWithTheTargetsInodeElsewhereIsNotTheTarget) {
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

// Messages that cannot be written (standard output on /dev/full) fail the run, which says so on
// standard error; the list itself is complete and stays.
TEST_F(StandardOutputPosix, AFailedStandardOutputFailsTheRun) {
    const auto r = testrun::run(with_path(DAY, out), Options().output("/dev/full", false));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "epochlist: write error on standard output: No space left on device\n");
    EXPECT_EQ(read_file(out), complete_list(DAY));
}

} // namespace
