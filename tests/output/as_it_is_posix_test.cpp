// What is not a regular file is written as it is: a FIFO stays a FIFO and its reader gets the
// whole list.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class AsItIsPosix : public PosixOutput {};

// Waits until the run waits in write() (a full FIFO holds it there): false when it ended first,
// or did not within a deadline.
bool waits_in_write(Child& child) {
    const std::string in_write = std::to_string(SYS_write) + " ";
    const std::string syscall_of_child = "/proc/" + std::to_string(child.pid()) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!child.ended() && std::chrono::steady_clock::now() < deadline)
        if (read_file(syscall_of_child).rfind(in_write, 0) == 0) return true;
    return false;
}

// A FIFO stays a FIFO, and a slow reader gets the whole list, though the writer is stopped and
// continued midway (which cuts its writes short). The reader never blocks, so a run that fails
// before it opens the FIFO cannot hang the test.
TEST_F(AsItIsPosix, AFifoReadSlowlyGetsTheWholeList) {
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
    int stopped_in_write = 0;
    for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
        // Every 16 reads the reader lets the FIFO fill until the writer waits in write(), and
        // stops and continues it there.
        if (reads % 16 == 0 && waits_in_write(child) && child.stop()) {
            ++stopped_in_write;
            kill(child.pid(), SIGCONT);
        }
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && child.ended()) break;
    }
    close(reader);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_TRUE(got == list) << got.size() << " bytes of " << list.size();
    EXPECT_GT(stopped_in_write, 0) << "the writer was never caught waiting in write()";
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
