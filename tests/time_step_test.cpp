// Moving a record through time with Increase_Clock, and the seconds-to-HHMMSS conversion.
#include <gtest/gtest.h>

#include <climits>

#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

struct StepCase {
    std::uint32_t date;     // start date
    std::int32_t sec;       // start seconds of day
    std::int32_t step;      // seconds
    std::uint32_t expect;   // date after the step, written out as a cross-check of the oracle
};

void expect_step(const StepCase& c) {
    SCOPED_TRACE(testing::Message() << c.date << " + " << c.sec << " s, step " << c.step);
    ST_TIME t = civil::record_at(c.date, c.sec);
    Increase_Clock(&t, c.step);
    EXPECT_EQ(civil::fields_of(t), civil::fields_at(civil::seconds_at(c.date, c.sec) + c.step));
    EXPECT_EQ(t.date, c.expect);
}

TEST(Step, WithinTheDay) {
    for (const StepCase c : {StepCase{20101022, 0, 0, 20101022}, StepCase{20101022, 0, 3600, 20101022},
                             StepCase{20101022, 3600, 82799, 20101022}, StepCase{20101022, 86399, -86399, 20101022}})
        expect_step(c);
    ST_TIME t = civil::record_at(20101022, 3600);
    EXPECT_EQ(t.clock, 10000u);
    EXPECT_EQ(t.week_count, 435600);
}

TEST(Step, CrossesMidnightForward) {
    for (const StepCase c : {
             StepCase{20101022, 3600, 82800, 20101023},  // Friday to Saturday
             StepCase{20101231, 86399, 1, 20110101},     // year end
             StepCase{20101023, 86399, 1, 20101024},     // Sunday: the seconds of week fold to 0
             StepCase{20120228, 0, 86400, 20120229},     // leap years
             StepCase{20120229, 0, 86400, 20120301},
             StepCase{20000228, 0, 86400, 20000229},
             StepCase{20100228, 0, 86400, 20100301},     // common years, century years
             StepCase{21000228, 0, 86400, 21000301},
             StepCase{19000228, 0, 86400, 19000301},
             StepCase{20101130, 43200, 86400, 20101201}, // 30-day month
             StepCase{99991231, 86399, 1, 100000101},    // past the last supported day
         })
        expect_step(c);
}

TEST(Step, CrossesMidnightBackward) {
    for (const StepCase c : {
             StepCase{20101101, 0, -86400, 20101031},
             StepCase{20100101, 0, -86400, 20091231},
             StepCase{20120301, 0, -86400, 20120229},
             StepCase{21000301, 0, -86400, 21000228},
             StepCase{20101024, 0, -1, 20101023},     // Sunday back to Saturday 23:59:59
             StepCase{20101022, 0, -10, 20101021},    // a count below zero borrows a day
             StepCase{20101022, 5, -86405, 20101021},
             StepCase{19800106, 0, -1, 19800105},     // before the GPS epoch
         })
        expect_step(c);
}

TEST(Step, CarriesWholeDaysBothWays) {
    for (const StepCase c : {
             StepCase{20101022, 0, 172805, 20101024},
             StepCase{20101022, 0, 604800, 20101029},
             StepCase{20101022, 0, -604801, 20101014},
             StepCase{20101022, 86399, INT32_MAX, 20781110},
             StepCase{20101022, 0, INT32_MIN, 19421003},
             StepCase{20480101, 0, 2000000000, 21110519},  // gps_count wraps on the way
             StepCase{19800106, 0, INT32_MIN, 19111218},
             StepCase{20120101, 0, 86400 * 60, 20120301},  // through a leap February
             StepCase{21000101, 0, 86400 * 60, 21000302},  // through a common century February
         })
        expect_step(c);
}

TEST(Step, WeekCounterMovesWithTheDate) {
    ST_TIME t = civil::record_at(20101022);
    Increase_Clock(&t, -86400);
    EXPECT_EQ(t.week, 6);
    Increase_Clock(&t, 86400 * 3 + 5);
    EXPECT_EQ(t.week, 2);
    Increase_Clock(&t, 100);
    EXPECT_EQ(t.week, 2);
}

TEST(Step, LandingOnAWeekStartFoldsToSecondZero) {
    // Steps whose end is a whole number of weeks from the start of the record's week: the seconds
    // of week are 0 there, however many weeks the step spans (never 604800, which two weeks on
    // would give if only one week were taken off).
    for (const StepCase c : {
             StepCase{20101017, 0, 604800, 20101024},        // Sunday 00:00, one week on
             StepCase{20101017, 0, 1209600, 20101031},       // exactly two weeks
             StepCase{20101017, 0, 1814400, 20101107},       // three
             StepCase{20101022, 0, 777600, 20101031},        // Friday 00:00 to the Sunday after next
             StepCase{20101023, 86399, 604801, 20101031},    // the last second of a week, two weeks on
             StepCase{20101017, 0, -604800, 20101010},       // back a week
             StepCase{20101017, 0, -1209600, 20101003},      // back two
             StepCase{20101023, 86399, -604799, 20101017}}) { // back to the start of its own week
        expect_step(c);
        EXPECT_EQ(civil::fields_at(civil::seconds_at(c.date, c.sec) + c.step).week_count, 0);
    }
}

TEST(Step, FoldsWhateverWeekCountTheRecordHolds) {
    // A record may hold any 32-bit seconds of week; after a step they are the floored remainder
    // of their sum with the step, even where that sum needs 33 bits.
    struct Case { std::int32_t week_count, step; };
    for (const Case c : {Case{INT32_MIN, INT32_MIN}, Case{INT32_MIN, -1}, Case{INT32_MAX, INT32_MAX},
                         Case{-1, -604800}, Case{604800 * 3, 0}, Case{-604800 * 2 - 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.week_count << " + " << c.step);
        ST_TIME t = civil::record_at(20101022);
        t.week_count = c.week_count;
        Increase_Clock(&t, c.step);
        EXPECT_EQ(t.week_count, civil::floor_mod(std::int64_t{c.week_count} + c.step, 604800));
    }
}

TEST(Step, ZeroStepFoldsAWholeWeek) {
    ST_TIME t = civil::record_at(20101022);
    t.week_count = 604800;
    t.clock = 999;
    Increase_Clock(&t, 0);
    EXPECT_EQ(t.week_count, 0);
    EXPECT_EQ(t.clock, 0u);
    EXPECT_EQ(t.date, 20101022u);
}

TEST(Step, RecordsWithoutARealDateGetOne) {
    // A month outside 1 ... 12 or a day outside its month is carried, never used as an index,
    // whichever way the step crosses midnight.
    struct Case { std::int32_t yyyy, mm, dd, count, step; std::uint32_t expect; };
    for (const Case c : {Case{2010, 13, 1, 86399, 1, 20110102}, Case{2010, 0, 1, 86399, 1, 20091202},
                         Case{2010, 2, 31, 86399, 1, 20100304}, Case{2010, 3, 0, 86399, 1, 20100301},
                         Case{2010, -40, 99, 86399, 1, 20061108}, Case{2010, 99, 1, 86399, 1, 20180302},
                         Case{2010, 3, -5, 86399, 1, 20100224},  // a day below 1 takes no step within the month,
                         Case{2010, 2, 31, 0, -1, 20100302},     // nor a day past the month's end a step back
                         Case{2010, 3, 99, 0, -1, 20100606}, Case{2010, 13, 5, 0, -1, 20110104},
                         // onto the last days of February in the last year of 400-year cycles
                         Case{1999, 13, 58, 86399, 1, 20000228}, Case{2399, 13, 59, 86399, 1, 24000229},
                         Case{2100, 0, 28, 86399, 1, 20991229}, Case{2000, 2, 130, 0, -1, 20000608}}) {
        SCOPED_TRACE(testing::Message() << c.yyyy << "-" << c.mm << "-" << c.dd << " step " << c.step);
        ST_TIME t;
        Time_init(&t);
        t.yyyy = c.yyyy;
        t.mm = c.mm;
        t.dd = c.dd;
        t.count = c.count;
        Increase_Clock(&t, c.step);
        EXPECT_EQ(t.date, c.expect);
        EXPECT_TRUE(Is_real_date(t.date));
    }
}

TEST(CountToClock, SecondsOfDayAsHHMMSS) {
    struct Case { std::uint32_t count, clock; };
    for (const Case c : {Case{0, 0}, Case{59, 59}, Case{60, 100}, Case{3599, 5959}, Case{3600, 10000},
                         Case{45296, 123456}, Case{86399, 235959}, Case{86400, 240000}})
        EXPECT_EQ(Count_to_Clock(c.count), c.clock) << c.count;
}

TEST(CountToClock, HoursRunOnUntilTheNumberWraps) {
    // Hours are not folded at 24; the HHMMSS number is taken modulo 2^32, which it passes at
    // 429497 hours.
    struct Case { std::uint32_t count, clock; };
    for (const Case c : {Case{90000, 250000}, Case{360000, 1000000}, Case{1546189199, 4294965959u},
                         Case{1546189200, 2704}, Case{4294967295u, 3340528223u}})
        EXPECT_EQ(Count_to_Clock(c.count), c.clock) << c.count;
}

} // namespace
