// The epoch-line writer gives exactly the bytes of the plain loop: one step and one fprintf per line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/epoch_lines.hpp"
#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

struct Span {
    std::uint32_t start;
    std::int32_t offset;
    std::uint32_t fin;
    std::int32_t interval;
};

std::string read_back(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

// One step and one fprintf per line; leaves t at the first sample after the last line.
std::string plain_loop(ST_TIME* t, std::uint32_t fin, std::int32_t interval) {
    std::FILE* f = std::tmpfile();
    while (t->date <= fin) {
        std::fprintf(f, "%lu,%lu\n", static_cast<unsigned long>(t->date), static_cast<unsigned long>(t->week_count));
        Increase_Clock(t, interval);
    }
    return read_back(f);
}

std::string writer(ST_TIME* t, std::uint32_t fin, std::int32_t interval) {
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(write_epoch_lines(t, fin, interval, f));
    return read_back(f);
}

TEST(EpochLines, SameBytesAsThePlainLoop) {
    for (const Span r : {
             Span{20101022, 0, 20101022, 21600},
             Span{20101023, 3600, 20101024, 43200},     // Sunday fold
             Span{20101231, 82800, 20110101, 7200},     // year end
             Span{20120227, 0, 20120302, 7919},         // leap day, an interval that does not divide the day
             Span{20100130, 1, 20100302, 3607},         // month ends
             Span{20101016, 0, 20101031, 1},            // 1-second list over two weeks: many chunks
             Span{20101022, 999, 20101025, 999},        // units that carry into thousands every line
             Span{20101022, 86399, 20101030, 86401},    // slightly more than a day
             Span{20101022, 0, 20101130, 86400},        // exactly a day: every step crosses midnight
             Span{20101022, 0, 20201231, 999999},       // steps of days across weeks
             Span{20101022, -3600, 20101023, 60},       // negative offset
             Span{20101022, 100, 20381231, INT32_MAX},  // one line, then far beyond the end
             Span{19800101, 0, 19800110, 600},          // before and across the GPS epoch
             Span{99991230, 0, 99991231, 3600},         // the last supported days
         }) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.offset << " " << r.fin << " " << r.interval);
        ST_TIME fast = civil::record_at(r.start, r.offset);
        ST_TIME plain = fast;
        EXPECT_EQ(writer(&fast, r.fin, r.interval), plain_loop(&plain, r.fin, r.interval));
        // Both leave the record at the first sample after the last line.
        EXPECT_EQ(fast.date, plain.date);
        EXPECT_EQ(fast.count, plain.count);
        EXPECT_EQ(fast.week_count, plain.week_count);
    }
}

TEST(EpochLines, FoldsTheWeekEvenWhenItDoesNotStartAtMidnight) {
    // A caller's record may hold seconds of week that are not aligned with its seconds of day;
    // the week must still fold where the plain loop folds it.
    ST_TIME t = civil::record_at(20101022);
    t.week_count = 604000;
    ST_TIME plain = t;
    EXPECT_EQ(writer(&t, 20101022, 300), plain_loop(&plain, 20101022, 300));
}

TEST(EpochLines, ReportsAFailingStream) {
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    ST_TIME t = civil::record_at(20101022);
    EXPECT_FALSE(write_epoch_lines(&t, 20101022, 1, full));
    std::fclose(full);
}

} // namespace
