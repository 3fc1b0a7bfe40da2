// The epochlist command end to end: the built binary, its messages, status and epoch file.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "runner.hpp"

namespace {

namespace fs = std::filesystem;
using testrun::read_file;

// Runs the command and checks that it printed nothing on standard error: everything it says,
// messages included, goes to standard output.
testrun::Result epochlist(const std::vector<std::string>& args, const testrun::Options& opt = {}) {
    const testrun::Result r = testrun::run(args, opt);
    // EXPECT_EQ is non-fatal, so a run that wrote to standard error still hands its result back
    // for the caller's own checks.
    EXPECT_EQ(r.err, "") << "on standard error";
    return r;
}

// The line expected only once all four arguments parse as numbers. A bad number is reported with
// no echo line, and a parsed value is echoed as a number, so 00010101 comes back as 10101.
std::string echo(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return "startDate = " + a + ", finDate = " + b + ", offset = " + c + ", interval = " + d + "\n";
}

// Every line ends with testrun::LINE_BREAK, the last one included, so an empty list gives an empty
// string; the case whose first sample is already past the end expects exactly that.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + testrun::LINE_BREAK;
    return s;
}

// Each test gets its own temporary directory. dir is declared before out because out is built from
// it, and members are initialised in declaration order.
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
    // On 20101231, offset 82800 gives week second 5 * 86400 + 82800 = 514800. The next 7200 s step
    // passes midnight into 20110101, day 6 of the week: 6 * 86400 + 3600 = 522000. The steps then
    // run every 7200 s up to 23:00, 601200.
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
        {{"00010102", "00010102", "-86400", "86400"}, {"10101,86400", "10102,172800"}},  // year 1 is written
        {{" \t 20101022", "20101022\r\n", "+0", "\t21600  \t"},  // white space as atoi and CR LF files leave it
         {"20101022,432000", "20101022,453600", "20101022,475200", "20101022,496800"}},
    };
    // Each case runs with the fixture's path appended as outName; the file is overwritten case
    // after case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const auto r = epochlist(args);
        EXPECT_EQ(r.status, 0);
        // Searched for rather than compared, because the echo line comes first.
        EXPECT_NE(r.out.find(testrun::printed("List created.\n")), std::string::npos);
        // The file is compared byte for byte, line breaks included.
        EXPECT_EQ(read_file(out), join_lines(c.lines));
    }
}

TEST_F(Command, EchoesTheNumbersThenReportsCompletion) {
    const auto r = epochlist({"20101022", "20101022", "0", "21600", out});
    // Here the whole of standard output is checked: the echo and the completion message, and
    // nothing else.
    EXPECT_EQ(r.out, testrun::printed(echo("20101022", "20101022", "0", "21600") + "List created.\n"));
}

TEST_F(Command, OverwritesAnExistingFile) {
    // The old file is far longer than the one line written, so equality shows it was cut to the
    // new length, not just written over at its start.
    testrun::write_file(out, std::string(10000, 'x'));
    ASSERT_EQ(epochlist({"20101022", "20101022", "86399", "1", out}).status, 0);
    EXPECT_EQ(read_file(out), join_lines({"20101022,518399"}));
}

TEST_F(Command, RefusesBadInputAndLeavesTheFileAlone) {
    struct Case {
        std::vector<std::string> args;  // the path is appended
        std::string expected_out;
    };
    // Bad-number cases expect no echo line. The order, range, date and interval refusals come
    // after the echo.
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
        // The checks run in order: the range before the dates, the dates before the interval.
        {{"20101301", "20101022", "0", "1"},
         echo("20101301", "20101022", "0", "1") + "PLEASE MAKE STOP DATE MORE THAN SATRT DATE.\n"},
        {{"20100231", "20101022", "0", "0"},
         echo("20100231", "20101022", "0", "0") + "epochlist: startDate '20100231" + not_date},
        {{" \t 20101022", "20101022", "0", "1 \t\r\n x"}, "epochlist: interval '1 \t\r\n x" + bad_number},
        // No date to write before year 1.
        {{"00010101", "00010101", "-31622401", "86400"},
         echo("10101", "10101", "-31622401", "86400") +
             "epochlist: offset '-31622401' puts the first sample before 0001-01-01 00:00\n"},
        {{"00010101", "00010102", "-1", "1"},
         echo("10101", "10102", "-1", "1") + "epochlist: offset '-1' puts the first sample before 0001-01-01 00:00\n"},
        {{"20101022", "20101022", "0", "0"},
         echo("20101022", "20101022", "0", "0") + "epochlist: interval '0' is not a positive number of seconds\n"},
        {{"20101022", "20101022", "0", "-60"},
         echo("20101022", "20101022", "0", "-60") + "epochlist: interval '-60' is not a positive number of seconds\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        // The file is rewritten before each case. Finding "kept\n" afterwards shows that a refused
        // run leaves an existing output untouched.
        testrun::write_file(out, "kept\n");
        std::vector<std::string> args = c.args;
        args.push_back(out);
        const auto r = epochlist(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, testrun::printed(c.expected_out));
        EXPECT_EQ(read_file(out), "kept\n");
    }
    // A leap day is a real date.
    EXPECT_EQ(epochlist({"20000229", "20000229", "0", "86400", out}).status, 0);
}

TEST_F(Command, WrongArgumentCountPrintsUsage) {
    testrun::write_file(out, "kept\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"20101022", "20101022", "0", "1"}, {"20101022", "20101022", "0", "1", out, "extra"}}) {
        SCOPED_TRACE(args.size());
        const auto r = epochlist(args);
        EXPECT_EQ(r.status, 1);
        // No echo line means the argument count is checked before any argument is parsed.
        EXPECT_EQ(r.out.find("startDate ="), std::string::npos);
        // EPOCHLIST_VERSION is pasted into the literal, so it must be a string literal given by
        // the build.
        EXPECT_NE(r.out.find(testrun::printed("epochlist " EPOCHLIST_VERSION "\n")), std::string::npos);
        EXPECT_NE(r.out.find(testrun::printed("usage: epochlist startDate finDate offset interval outName\n")),
                  std::string::npos);
        EXPECT_EQ(read_file(out), "kept\n");
    }
}

TEST_F(Command, ReportsAFailedWriteAndLeavesNoFile) {
    // sub exists so that naming it as the output meets a directory.
    fs::create_directory(dir / "sub");
    struct Case {
        std::string path;
        std::string interval;  // 21600 writes one partial chunk, 1 writes three
        testrun::Options options;
        std::string message;
    };
#ifdef _WIN32
    // Left empty, so only the "cannot open 'path': " prefix is checked on Windows.
    const std::string no_such_file, is_a_directory; // the system's own words, whatever they are
#else
    const std::string no_such_file = "No such file or directory", is_a_directory = "Is a directory";
#endif
    std::vector<Case> cases = {
        {dir / "missing/epochs.txt", "1", {}, "cannot open '" + (dir / "missing/epochs.txt") + "': " + no_such_file},
        {dir / "sub", "1", {}, "cannot open '" + (dir / "sub") + "': " + is_a_directory},
    };
#ifdef _WIN32
    std::cout << "/dev/full and size limits are POSIX's: those rows are left out\n";
#else
    // /dev/full opens but refuses every write. It is tried with one partial chunk (interval 21600)
    // and with several chunks (interval 1), so a failure of either write is reported.
    cases.push_back({"/dev/full", "21600", {}, "cannot write '/dev/full': No space left on device"});
    cases.push_back({"/dev/full", "1", {}, "cannot write '/dev/full': No space left on device"});
    // The list's size is known before the first line: a limit it is over refuses it at once
    // (and SIGXFSZ at its default action would end the run without a word).
    cases.push_back({out, "1", testrun::Options().limit(testrun::Limit::file_size, 64 * 512), "cannot open '" + out + "': File too large"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.interval);
        // The run spans two days, 20101022 to 20101023, with the case's interval and path.
        const auto r = epochlist({"20101022", "20101023", "0", c.interval, c.path}, c.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: " + c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("List created."), std::string::npos);
    }
    // After every case only sub remains: no partial list, no temporary file, and no epochs.txt
    // from the refused size limit.
    EXPECT_EQ(testrun::names_in(dir.path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
#ifndef _WIN32
    // /dev/full must still be the device, not a regular file put in its place.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
#endif
}

// A message longer than one read of it (4096 bytes) arrives whole and byte for byte, though a
// four-byte character crosses the boundary.
TEST_F(Command, AMessageLongerThanOneReadArrivesWhole) {
    const std::string echo_line = echo("20101022", "20101022", "0", "1");
    std::string expected, path;
    // Each 🛰 is four bytes. Adding zero to three x's moves the boundary through all four
    // positions, so one shift puts byte 4096 on a continuation byte (top bits 10).
    for (std::size_t shift = 0; shift < 4; ++shift) {
        path = dir / ("missing" + std::string(shift, 'x'));
        // There are 18 components of 1 + 60 * 4 = 241 bytes each, 4338 bytes of path, so the
        // message passes 4096 bytes.
        for (int i = 0; i < 18; ++i) {
            path += '/';
            for (int k = 0; k < 60; ++k) path += "\xF0\x9F\x9B\xB0"; // 🛰
        }
        expected = testrun::printed(echo_line + "epochlist: cannot open '" + path + "': ");
        if ((static_cast<unsigned char>(expected.at(4096)) & 0xC0) == 0x80) break; // inside a character
    }
    // Fails if no shift put the boundary inside a character, which would leave the split untested.
    ASSERT_EQ(static_cast<unsigned char>(expected.at(4096)) & 0xC0, 0x80);
    const auto r = epochlist({"20101022", "20101022", "0", "1", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // The system's reason follows the prefix, so the output must run longer than prefix plus line
    // break.
    EXPECT_GT(r.out.size(), expected.size() + testrun::LINE_BREAK.size());
    EXPECT_EQ(r.out.substr(r.out.size() - testrun::LINE_BREAK.size()), testrun::LINE_BREAK);
}

TEST_F(Command, UsesPathsWhole) {
    // Long, in any script, beyond the Basic Multilingual Plane: the file named is the file written.
    fs::path deep = dir.path();
    // Six directories of 60 letters, then a 154-byte file name, give well over 500 bytes even
    // before the temporary directory's own path.
    for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    const std::string long_path = testrun::u8string(deep / (std::string(150, 'e') + ".txt"));
    ASSERT_GT(long_path.size(), 500u);
    for (const std::string& path : {long_path, dir / "軌道/エポック.txt", dir / "Zeitpläne/ö.txt",
                                    dir / "🛰 orbits/ε.txt"}) {
        SCOPED_TRACE(path);
        const fs::path native = testrun::u8path(path);
        fs::create_directories(native.parent_path());
        // The leading zeros of 0000020101022 still parse to 20101022. The offset 86399 at interval
        // 1 writes just one line.
        const auto r = epochlist({"0000020101022", "20101022", "86399", "1", path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(native), join_lines({"20101022,518399"}));
        // The written file is the only name in its directory, so nothing temporary is left beside
        // it.
        EXPECT_EQ(testrun::names_in(native.parent_path()), std::vector<std::string>{testrun::u8string(native.filename())});
        // A failed write names the path as given and leaves nothing behind.
        const std::string under_a_file = testrun::u8string(native / "x.txt");
        const auto failed = epochlist({"20101022", "20101022", "0", "1", under_a_file});
        EXPECT_EQ(failed.status, 1);
        EXPECT_NE(failed.out.find("epochlist: cannot open '" + under_a_file + "': "), std::string::npos) << failed.out;
    }
}

} // namespace
