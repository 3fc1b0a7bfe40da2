// What is not a regular file is written as it is: a FIFO stays a FIFO and its reader gets the
// whole list.
#include <gtest/gtest.h>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class AsItIsPosix : public PosixOutput {};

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
    for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && child.ended()) break;
        if (reads % 16 == 0 && !child.ended() && child.stop()) {
            std::this_thread::sleep_for(1ms);
            kill(child.pid(), SIGCONT);
        }
        std::this_thread::sleep_for(50us);
    }
    close(reader);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_TRUE(got == list) << got.size() << " bytes of " << list.size();
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
