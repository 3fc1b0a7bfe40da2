// Setting a record from a date number, the weekday code, the Julian date and the date predicate.
#include <gtest/gtest.h>

#include <cstring>

#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

// 2010-10-22 is GPS day 11247 = 1606 weeks * 7 + 5, so week_count is 5 * 86400 = 432000 and
// gps_count is 11247 * 86400 = 971740800, while the time-of-day fields keep Time_init's zeros.
TEST(Set, FridayInGpsWeek1606) {
    const ST_TIME t = [] { ST_TIME r; Time_init(&r); Set_yyyy_mm_dd(&r, 20101022); return r; }();
    EXPECT_EQ(t.date, 20101022u);
    EXPECT_EQ(t.yyyy, 2010);
    EXPECT_EQ(t.mm, 10);
    EXPECT_EQ(t.dd, 22);
    EXPECT_EQ(t.week_count, 432000);
    EXPECT_EQ(t.gps_count, 971740800);
    EXPECT_EQ(t.clock, 0u);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.week, 0);
}

TEST(Set, TrueGpsCountersForEveryEra) {
    // Outside 2000-01-02 ... 2099-12-30 a weekday formula with a limited range would answer
    // "unknown"; the counters must still be the true ones. gps_count wraps past 2048-01-24.
    for (const std::uint32_t date :
         {20101022u, 19800106u, 19800105u, 19800112u, 19800113u, 19991231u, 20000101u, 20000102u,
          20991230u, 20991231u, 21000228u, 21000301u, 20480124u, 20480125u, 19000301u, 15821015u,
          10101u, 99991231u, 20000229u, 20240229u}) {
        SCOPED_TRACE(date);
        ST_TIME t;
        Time_init(&t);
        Set_yyyy_mm_dd(&t, date);
        // Every field is compared with the tests' own calendar at 00:00 of that date, before the
        // epoch as well as after it.
        EXPECT_EQ(civil::fields_of(t), civil::fields_at(civil::seconds_at(date)));
    }
}

TEST(Set, WrapAnchors) {
    // 2048-01-24 00:00 lies 11648 s below 2^31, so the next day, 2147558400, wraps modulo 2^32 to
    // -2147408896.
    for (const auto& [date, gps] : {std::pair{20480124u, 2147472000}, std::pair{20480125u, -2147408896},
                                    std::pair{19800105u, -86400}, std::pair{19991231u, 630633600}}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(civil::record_at(date).gps_count, gps);
    }
}

TEST(Set, KeepsClockCountAndWeek) {
    ST_TIME t = civil::record_at(20101022, 3600);
    t.week = 4;
    // Only date, the calendar fields and the two GPS counters change; count, clock and week carry
    // over from the old record.
    Set_yyyy_mm_dd(&t, 20120101);
    EXPECT_EQ(t.count, 3600);
    EXPECT_EQ(t.clock, 10000u);
    EXPECT_EQ(t.week, 4);
    EXPECT_EQ(t.date, 20120101u);
}

TEST(Set, StoresNumbersThatAreNoDateAsTheySplit) {
    struct Case { std::uint32_t date; std::int32_t yyyy, mm, dd; };
    // 4294967295 splits as 429496 / 72 / 95: the year takes every digit above the last four.
    for (const Case c : {Case{20100231, 2010, 2, 31}, Case{0, 0, 0, 0}, Case{20101399, 2010, 13, 99},
                         Case{4294967295u, 429496, 72, 95}}) {
        SCOPED_TRACE(c.date);
        const ST_TIME t = civil::record_at(c.date, 0);
        EXPECT_EQ(t.yyyy, c.yyyy);
        EXPECT_EQ(t.mm, c.mm);
        EXPECT_EQ(t.dd, c.dd);
    }
    // 2010-02-31 runs on to 2010-03-03 for the counters.
    EXPECT_EQ(civil::record_at(20100231).gps_count, civil::record_at(20100303).gps_count);
}

// The code depends on the date number: 20000101 and 20991231 lie one day outside 20000102 ...
// 20991230, and 0 minus 20000102 wraps far above the range.
TEST(WeekCulc, WeekdayInsideItsRangeSevenOutside) {
    // The day each date falls on, by the calendar, and the name WEEK_ARR gives its code.
    struct Case { std::uint32_t date; int code; const char* name; };
    for (const Case c : {Case{20000102, 0, "SUN"}, Case{20101018, 1, "MON"}, Case{20101019, 2, "TUE"},
                         Case{20991230, 3, "WED"}, Case{20240229, 4, "THU"}, Case{20101022, 5, "FRI"},
                         Case{20101023, 6, "SAT"}, Case{20000101, 7, "N/A"}, Case{20991231, 7, "N/A"},
                         Case{19991231, 7, "N/A"}, Case{0, 7, "N/A"}}) {
        SCOPED_TRACE(c.date);
        const ST_TIME t = civil::record_at(c.date);
        EXPECT_EQ(Week_culc(&t), c.code);
        EXPECT_STREQ(WEEK_ARR[Week_culc(&t)], c.name);
    }
}

// Code 7 is what Week_culc returns outside its range, so the table needs all eight entries.
TEST(WeekArr, NamesTheDaysFromSundayThenNA) {
    const char* const names[8] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "N/A"};
    for (int code = 0; code < 8; ++code) EXPECT_STREQ(WEEK_ARR[code], names[code]) << code;
}

// Each is 2440587.5 plus the days since 1970-01-01; 1980-01-06 is day 3657, which gives 2444244.5.
TEST(Julius, ExactGregorianJulianDates) {
    struct Case { std::uint32_t date; double jd; };
    for (const Case c : {Case{19800106, 2444244.5}, Case{20000101, 2451544.5}, Case{20101022, 2455491.5},
                         Case{19000301, 2415079.5}, Case{15821015, 2299160.5}, Case{21000301, 2488128.5},
                         Case{10101, 1721425.5}, Case{99991231, 5373483.5}}) {
        SCOPED_TRACE(c.date);
        const ST_TIME t = civil::record_at(c.date);
        EXPECT_EQ(yyyymmdd_to_Julius(&t), c.jd);
    }
}

// 2100 and 1900 are century years not divisible by 400, so their 29 February is rejected; 1231 has
// year 0 and 100000101 year 10000, both outside 1 to 9999.
TEST(IsRealDate, CalendarDatesOfYears1To9999) {
    for (const std::uint32_t date : {20000229u, 20120229u, 10101u, 99991231u, 20101031u, 20101231u})
        EXPECT_TRUE(Is_real_date(date)) << date;
    for (const std::uint32_t date : {20100231u, 20101301u, 20100000u, 0u, static_cast<std::uint32_t>(-5),
                                     21000229u, 19000229u, 20100229u, 20101032u, 20100400u, 20100431u,
                                     1231u, 100000101u})
        EXPECT_FALSE(Is_real_date(date)) << date;
}

} // namespace
