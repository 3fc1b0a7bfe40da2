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

} // namespace
