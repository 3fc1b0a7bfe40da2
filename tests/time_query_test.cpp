// Day of the year, GPS week number and HHMMSS back to seconds of day.
#include <gtest/gtest.h>

#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

struct DateCase {
    std::uint32_t date;
    std::int32_t want;
};

TEST(Date2ddd, DayOfYearInEveryKindOfYear) {
    for (const DateCase c : {DateCase{20100101, 1}, DateCase{20101231, 365}, DateCase{20121231, 366},
                             DateCase{20120301, 61}, DateCase{20000229, 60}, DateCase{20000301, 61},
                             DateCase{20001231, 366}, DateCase{19000301, 60}, DateCase{21000301, 60},
                             DateCase{21001231, 365}, DateCase{19001231, 365}, DateCase{10101, 1},
                             DateCase{99991231, 365}}) {
        const ST_TIME t = civil::record_at(c.date);
        EXPECT_EQ(Date2ddd(&t), c.want) << c.date;
    }
}

TEST(Date2GPSweek, WeeksCountFromTheEpochAndFloorBeforeIt) {
    for (const DateCase c : {DateCase{19800106, 0}, DateCase{19800112, 0}, DateCase{19800113, 1},
                             DateCase{19800105, -1}, DateCase{19791231, -1}, DateCase{19791230, -1},
                             DateCase{19791229, -2}, DateCase{19990821, 1023}, DateCase{19990822, 1024},
                             DateCase{20190406, 2047}, DateCase{20190407, 2048}, DateCase{20101022, 1606},
                             DateCase{21000301, 6269}}) {
        const ST_TIME t = civil::record_at(c.date);
        EXPECT_EQ(Date2GPSweek(&t), c.want) << c.date;
    }
}

// Fields whose month lies outside 1 ... 12 name the day they run on to: the month carried into
// the year, the day counted on from the first of that month. Every query answers for that day,
// in the years of the conversion's table (1900 to 2155), beside it and far from it; none may
// take such a month as a month of the year.
TEST(Queries, MonthOutsideTheYearIsCarriedIntoIt) {
    struct Case { std::int32_t y, m, d; };
    for (const Case c : {Case{2010, 13, 5}, Case{2010, 0, 15}, Case{2010, 14, 1}, Case{2010, -1, 31},
                         Case{2099, 13, 0}, Case{2155, 13, 1}, Case{1899, 13, 1}, Case{1900, 0, 1},
                         Case{2500, 13, 10}, Case{2010, 13, 99}, Case{2050, 99, 1}}) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        const std::int64_t carried_y = c.y + civil::floor_div(c.m - 1, 12);
        const int carried_m = static_cast<int>(civil::floor_mod(c.m - 1, 12)) + 1;
        const civil::Day day = civil::day_of({carried_y, carried_m, 1}) + c.d - 1;
        ST_TIME t;
        Time_init(&t);
        t.yyyy = c.y;
        t.mm = c.m;
        t.dd = c.d;
        const std::uint32_t number = (static_cast<std::uint32_t>(c.y) * 100u + static_cast<std::uint32_t>(c.m)) * 100u +
                                     static_cast<std::uint32_t>(c.d);
        t.date = number;
        // Week_culc tests the date number, not the day.
        EXPECT_EQ(Week_culc(&t), number - 20000102u <= 991128u ? civil::weekday(day) : 7);
        EXPECT_EQ(yyyymmdd_to_Julius(&t), static_cast<double>(day) + 2440587.5);
        EXPECT_EQ(Date2GPSweek(&t), civil::floor_div(day - civil::GPS_EPOCH, 7));
        EXPECT_EQ(Date2ddd(&t), day - civil::day_of({c.y, 1, 1}) + 1);
        if (c.m >= 0 && c.d >= 0 && c.d <= 99) {
            // The same fields from a date number: its counters are those of that day.
            ST_TIME set;
            Time_init(&set);
            Set_yyyy_mm_dd(&set, number);
            EXPECT_EQ(set.mm, c.m);
            EXPECT_EQ(set.week_count, civil::fields_at(day * 86400).week_count);
            EXPECT_EQ(set.gps_count, civil::fields_at(day * 86400).gps_count);
        }
    }
}

TEST(ClockToCount, HHMMSSToSecondsOfDay) {
    struct Case { std::uint32_t clock, count; };
    for (const Case c : {Case{0, 0}, Case{59, 59}, Case{100, 60}, Case{5959, 3599}, Case{10000, 3600},
                         Case{123456, 45296}, Case{235959, 86399}})
        EXPECT_EQ(Clock_to_Count(c.clock), c.count) << c.clock;
}

TEST(ClockToCount, InvertsCountToClockOverTheWholeDay) {
    for (std::uint32_t k = 0; k < 86400; ++k) {
        const std::uint32_t clock = Count_to_Clock(k);
        ASSERT_EQ(Clock_to_Count(clock), k) << clock;
        ASSERT_LT(clock % 100, 60u) << k;
        ASSERT_LT(clock / 100 % 100, 60u) << k;
    }
}

// HHMMSS read digit by digit however many hours it holds: HH * 3600 + MM * 60 + SS, which stays
// below 2^32 for every 32-bit k, so nothing wraps.
TEST(ClockToCount, HoursPastADayCountOnDigitByDigit) {
    const auto by_digits = [](std::uint32_t k) { return k / 10000 * 3600 + k / 100 % 100 * 60 + k % 100; };
    for (const std::uint32_t k : {240000u, 395959u, 995959u, 1000000u, 4294967295u})
        EXPECT_EQ(Clock_to_Count(k), by_digits(k)) << k;
    for (std::uint64_t k = 0; k <= 0xFFFFFFFFu; k += 9973) {
        ASSERT_EQ(Clock_to_Count(static_cast<std::uint32_t>(k)), by_digits(static_cast<std::uint32_t>(k))) << k;
    }
}

} // namespace
