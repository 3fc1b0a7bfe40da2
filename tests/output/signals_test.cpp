// What the named file holds when a run is ended at once while it writes: its old content or the
// complete new list, never a part of one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"

namespace {

namespace fs = std::filesystem;
using oracle::complete_list;
using testrun::names_in;
using testrun::read_file;
using testrun::with_path;
using testrun::write_file;

// Eight days of one-second samples: 691,200 lines, 11 MB, written in about 10 ms.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};

class Signals : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

// Whether the run is writing the list: it holds a file of its own beside the target (its
// temporary file, named or not).
bool writing_beside(testrun::Child& run, const fs::path& dir) {
#ifdef _WIN32
    (void)run;
    for (const auto& name : names_in(dir))
        if (name.rfind(".epochs.txt.epochlist-", 0) == 0) return true;
    return false;
#else
    const std::string prefix = dir.string() + "/", target = prefix + "epochs.txt";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd", ec)) {
        const std::string link = fs::read_symlink(fd.path(), ec).string();
        if (!ec && link.rfind(prefix, 0) == 0 && link != target) return true;
    }
    return false;
#endif
}

// A run ended at once (SIGKILL, TerminateProcess) at a random moment while it writes: the file
// holds the old list or the complete new one. Catchable signals are tested where they can be
// held midway.
TEST_F(Signals, ARunEndedAtOnceLeavesTheOldOrTheCompleteNewList) {
    const std::string new_list = complete_list(WEEK);
    // Writing takes about 10 ms (under Wine some tens more): some runs end before the kill.
#ifdef _WIN32
    std::uniform_int_distribution<int> delay_us(0, 60000);
#else
    std::uniform_int_distribution<int> delay_us(0, 15000);
#endif
    const std::uint32_t seed = testrun::test_seed();
    SCOPED_TRACE(testing::Message() << "EPOCHLIST_TEST_SEED=" << seed);
    std::mt19937 random(seed);
    int killed_midway = 0, attempts = 0;
    // Twelve runs, and more (within a bound) until one was ended while it wrote: on a loaded
    // machine a run may finish within every delay drawn.
    for (int attempt = 0; attempt < 12 || (killed_midway == 0 && attempt < 200); ++attempt, ++attempts) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        write_file(out, "20101001,0\n");
        testrun::Child run(with_path(WEEK, out));
        ASSERT_TRUE(run.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing_beside(run, dir.path()) && !run.ended() && std::chrono::steady_clock::now() < deadline) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        run.end_at_once();
        const int status = run.status();
        // Ended with the shell's 128 + 9, or done before the end came.
        EXPECT_TRUE(status == 128 + 9 || status == 0) << status;
        const std::string now = read_file(out);
        EXPECT_TRUE(now == "20101001,0\n" || now == new_list) << now.size() << " bytes";
        if (status != 0) ++killed_midway;
        // A temporary file may be left, under its own name beside the target.
        for (const auto& name : names_in(dir.path())) {
            if (name == "epochs.txt") continue;
            EXPECT_EQ(name.rfind(".epochs.txt.epochlist-", 0), 0u) << name;
            fs::remove(dir.path() / name);
        }
    }
    EXPECT_GT(killed_midway, 0) << "no run was ended while it wrote: the delays are too long";
    std::cout << killed_midway << " of " << attempts << " runs were ended while they wrote\n";
}

} // namespace
