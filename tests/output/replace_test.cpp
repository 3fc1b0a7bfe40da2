// Runs that replace one file at the same time leave one complete list, never a mixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner.hpp"

namespace {

using oracle::complete_list;
using testrun::names_in;
using testrun::read_file;
using testrun::with_path;

// Eight days of one-second samples: 691,200 lines, 11 MB, written in about 10 ms.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};

class Replace : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

TEST_F(Replace, TwoRunsAtOnceLeaveOneCompleteList) {
    const std::vector<std::string> other = {"20101001", "20101008", "1", "2"};
    const std::string lists[2] = {complete_list(WEEK), complete_list(other)};
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        testrun::Child a(with_path(WEEK, out));
        testrun::Child b(with_path(other, out));
        ASSERT_TRUE(a.started() && b.started());
        // On Windows a run that opens the file in the instant the other renames its list onto it
        // finds it held without sharing, and is refused as any such file is, the file untouched.
        const auto done_or_refused_in_that_instant = [&](testrun::Child& run) {
            if (run.status() == 0) return true;
#ifdef _WIN32
            return run.status() == 1 && run.out().find("epochlist: cannot open '" + out + "': Sharing violation") != std::string::npos;
#else
            return false;
#endif
        };
        EXPECT_TRUE(done_or_refused_in_that_instant(a)) << a.out();
        EXPECT_TRUE(done_or_refused_in_that_instant(b)) << b.out();
        EXPECT_TRUE(a.status() == 0 || b.status() == 0) << a.out() << b.out();
        const std::string now = read_file(out);
        EXPECT_TRUE(now == lists[0] || now == lists[1]) << now.size() << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

} // namespace
