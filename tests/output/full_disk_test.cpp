// A full disk fails the run and keeps the old file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "small_file_system.hpp"

namespace {

namespace fs = std::filesystem;
using testrun::names_in;
using testrun::read_file;
using testrun::run;
using testrun::with_path;
using testrun::write_file;

// Eight days of one-second samples: 691,200 lines, 11 MB.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};

class FullDisk : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

TEST_F(FullDisk, AFullDiskKeepsTheOldFile) {
    const SmallFileSystem small(dir);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    const std::string& base = small.path();
    const std::string path = testrun::u8string(testrun::u8path(base) / testrun::u8path("軌道-epochs.txt"));
    write_file(testrun::u8path(path), "old\n");
    const auto r = run(with_path(WEEK, path));
    EXPECT_EQ(r.status, 1);
#ifdef _WIN32
    const std::string step = "cannot write '";
#else
    const std::string step = "cannot open '"; // the list's size is known: refused before its first line
#endif
    EXPECT_NE(r.out.find("epochlist: " + step + path + "': "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("List created."), std::string::npos);
    EXPECT_EQ(read_file(testrun::u8path(path)), "old\n");
    EXPECT_EQ(names_in(testrun::u8path(base)), std::vector<std::string>{"軌道-epochs.txt"});
    fs::remove(testrun::u8path(path));
}

} // namespace
