// The epochlist command end to end: the built binary, its messages, status and epoch file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using testrun::run;
using testrun::read_file;

std::string echo(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return "startDate = " + a + ", finDate = " + b + ", offset = " + c + ", interval = " + d + "\n";
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

class Command : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

TEST_F(Command, WritesEveryEpochThroughTheEndDate) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    std::vector<std::string> year_end = {"20101231,514800"};
    for (int s = 522000; s <= 601200; s += 7200) year_end.push_back("20110101," + std::to_string(s));
    const std::vector<Case> cases = {
        {{"20101022", "20101022", "0", "21600"},
         {"20101022,432000", "20101022,453600", "20101022,475200", "20101022,496800"}},
        {{"20101023", "20101024", "3600", "43200"},  // Sunday 00:00 starts a new week
         {"20101023,522000", "20101023,565200", "20101024,3600", "20101024,46800"}},
        {{"20101231", "20110101", "82800", "7200"}, year_end},
        {{"20101022", "20101022", "86399", "1"}, {"20101022,518399"}},
        {{"20000101", "20000102", "0", "43200"},     // a Saturday, whatever the era
         {"20000101,518400", "20000101,561600", "20000102,0", "20000102,43200"}},
        {{"20120228", "20120301", "43200", "86400"},
         {"20120228,216000", "20120229,302400", "20120301,388800"}},
        {{"20101022", "20101022", "-3600", "43200"},  // a negative offset starts a day earlier
         {"20101021,428400", "20101022,471600", "20101022,514800"}},
        {{"20101022", "20101024", "172800", "86400"}, {"20101024,0"}},
        {{"20101022", "20101030", "0", "200000"},    // intervals longer than a day
         {"20101022,432000", "20101024,27200", "20101026,227200", "20101028,427200"}},
        {{"20101022", "20101022", "86400", "1"}, {}}, // the first sample is already past the end
        {{" 20101022", "20101022\r", "+0", "\t21600 "},  // white space as atoi and CR LF files leave it
         {"20101022,432000", "20101022,453600", "20101022,475200", "20101022,496800"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("List created.\n"), std::string::npos);
        EXPECT_EQ(read_file(out), join_lines(c.lines));
    }
}

TEST_F(Command, EchoesTheNumbersThenReportsCompletion) {
    const auto r = run({"20101022", "20101022", "0", "21600", out});
    EXPECT_EQ(r.out, echo("20101022", "20101022", "0", "21600") + "List created.\n");
}

TEST_F(Command, OverwritesAnExistingFile) {
    testrun::write_file(out, std::string(10000, 'x'));
    ASSERT_EQ(run({"20101022", "20101022", "86399", "1", out}).status, 0);
    EXPECT_EQ(read_file(out), "20101022,518399\n");
}

TEST_F(Command, RefusesBadInputAndLeavesTheFileAlone) {
    struct Case {
        std::vector<std::string> args;  // the path is appended
        std::string expected_out;
    };
    const std::string bad_number = "' is not a whole number from -2147483648 to 2147483647\n";
    const std::string not_date = "' is not a real date yyyymmdd of years 1 to 9999\n";
    const std::vector<Case> cases = {
        {{"abc", "20101022", "0", "1"}, "epochlist: startDate 'abc" + bad_number},
        {{"20101022", "1x", "0", "1"}, "epochlist: finDate '1x" + bad_number},
        {{"20101022", "20101022", "", "1"}, "epochlist: offset '" + bad_number},
        {{"20101022", "20101022", "0", "2.5"}, "epochlist: interval '2.5" + bad_number},
        {{"99999999999", "20101022", "0", "1"}, "epochlist: startDate '99999999999" + bad_number},
        {{"20101022", "20101022", "2147483648", "1"}, "epochlist: offset '2147483648" + bad_number},
        {{"20101022", "20101022", "0", "+-1"}, "epochlist: interval '+-1" + bad_number},
        {{"20101022", "20101022", "0", "1 2"}, "epochlist: interval '1 2" + bad_number},
        {{"20101022", "20101021", "0", "1"},
         echo("20101022", "20101021", "0", "1") + "PLEASE MAKE STOP DATE MORE THAN SATRT DATE.\n"},
        {{"20100231", "20101022", "0", "1"},
         echo("20100231", "20101022", "0", "1") + "epochlist: startDate '20100231" + not_date},
        {{"20100101", "20101301", "0", "1"},
         echo("20100101", "20101301", "0", "1") + "epochlist: finDate '20101301" + not_date},
        {{"20100000", "20101022", "0", "1"},
         echo("20100000", "20101022", "0", "1") + "epochlist: startDate '20100000" + not_date},
        {{"0", "0", "0", "1"}, echo("0", "0", "0", "1") + "epochlist: startDate '0" + not_date},
        {{"-5", "20101022", "0", "1"}, echo("-5", "20101022", "0", "1") + "epochlist: startDate '-5" + not_date},
        {{"21000229", "21000301", "0", "1"},
         echo("21000229", "21000301", "0", "1") + "epochlist: startDate '21000229" + not_date},
        {{"20101022", "20101022", "0", "0"},
         echo("20101022", "20101022", "0", "0") + "epochlist: interval '0' is not a positive number of seconds\n"},
        {{"20101022", "20101022", "0", "-60"},
         echo("20101022", "20101022", "0", "-60") + "epochlist: interval '-60' is not a positive number of seconds\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        testrun::write_file(out, "kept\n");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_EQ(read_file(out), "kept\n");
    }
    // A leap day is a real date.
    EXPECT_EQ(run({"20000229", "20000229", "0", "86400", out}).status, 0);
}

TEST_F(Command, WrongArgumentCountPrintsUsage) {
    testrun::write_file(out, "kept\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"20101022", "20101022", "0", "1"}, {"20101022", "20101022", "0", "1", out, "extra"}}) {
        SCOPED_TRACE(args.size());
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("startDate ="), std::string::npos);
        EXPECT_NE(r.out.find("epochlist " EPOCHLIST_VERSION "\n"), std::string::npos);
        EXPECT_NE(r.out.find("usage: epochlist startDate finDate offset interval outName\n"), std::string::npos);
        EXPECT_EQ(read_file(out), "kept\n");
    }
}

TEST_F(Command, ReportsAFailedWriteAndLeavesNoFile) {
    fs::create_directory(dir / "sub");
    struct Case {
        std::string path;
        std::string prelude;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "missing/epochs.txt", "", "cannot open '" + (dir / "missing/epochs.txt") + "': No such file or directory"},
        {dir / "sub", "", "cannot open '" + (dir / "sub") + "': Is a directory"},
        {"/dev/full", "", "cannot write '/dev/full': No space left on device"},
        // A size limit stops the write midway; with SIGXFSZ ignored the write itself fails.
        {out, "ulimit -f 64; trap '' XFSZ;", "cannot write '" + out + "': File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = run({"20101022", "20101023", "0", "1", c.path}, c.prelude);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: " + c.message + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("List created."), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(Command, UsesLongPathsWhole) {
    fs::path deep = dir.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const std::string path = (deep / (std::string(150, 'e') + ".txt")).string();
    ASSERT_GT(path.size(), 500u);
    ASSERT_EQ(run({"0000020101022", "20101022", "86399", "1", path}).status, 0);
    EXPECT_EQ(read_file(path), "20101022,518399\n");
}

} // namespace
