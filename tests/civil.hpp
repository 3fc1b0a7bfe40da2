// Expected values from a calendar of the tests' own, independent of the time module: days are
// counted the way a person counts them, whole 400-year cycles of 146097 days, then the years of
// 365 or 366 days before the year, then the month lengths before the month. (The module shifts
// the year to start in March and works in eras; nothing of that is shared here.) Plain integers
// only, so that any C++20 standard library builds it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "time/st_time.hpp"

namespace civil {

// A day of the proleptic Gregorian calendar; years before 1 are 0, -1, ...
struct Date {
    std::int64_t y;
    int m, d;
};

// Days and seconds are counted from 1970-01-01 00:00.
using Day = std::int64_t;
using Seconds = std::int64_t;

inline constexpr Day floor_div(Day a, Day b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
inline constexpr Day floor_mod(Day a, Day b) { return a - floor_div(a, b) * b; }

inline constexpr bool is_leap(std::int64_t y) { return floor_mod(y, 4) == 0 && (floor_mod(y, 100) != 0 || floor_mod(y, 400) == 0); }

inline constexpr int month_length(std::int64_t y, int m) {
    constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

inline constexpr Day DAYS_PER_400_YEARS = 146097;
// 0001-01-01 is day -719162: 1969 years of 365 days and 477 leap days before 1970.
inline constexpr Day DAY_OF_0001_01_01 = -(1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400);

// Days from 0001-01-01 to January 1 of year y, for y in [1, 400]: years of 365 days and the leap
// days among them.
inline constexpr Day days_before_year_in_cycle(std::int64_t y) {
    const std::int64_t before = y - 1;
    return before * 365 + before / 4 - before / 100;
}

// The day of y-m-d; a day past the end of its month runs on into the next (February 31 is
// March 3 or 2).
inline constexpr Day day_of(const Date& date) {
    const std::int64_t cycles = floor_div(date.y - 1, 400);
    const std::int64_t y_in_cycle = date.y - cycles * 400; // 1 ... 400
    Day day = DAY_OF_0001_01_01 + cycles * DAYS_PER_400_YEARS + days_before_year_in_cycle(y_in_cycle);
    for (int m = 1; m < date.m && m <= 12; ++m) day += month_length(date.y, m);
    return day + date.d - 1;
}

// The date of a day: the 400-year cycle, then the year (a first guess from the mean year, set
// right by the days its years hold), then the month by their lengths.
inline constexpr Date date_of(Day day) {
    const Day since_0001 = day - DAY_OF_0001_01_01;
    const std::int64_t cycles = floor_div(since_0001, DAYS_PER_400_YEARS);
    const Day in_cycle = since_0001 - cycles * DAYS_PER_400_YEARS; // 0 ... 146096
    std::int64_t y = 1 + in_cycle * 400 / DAYS_PER_400_YEARS;
    while (y > 1 && days_before_year_in_cycle(y) > in_cycle) --y;
    while (y < 400 && days_before_year_in_cycle(y + 1) <= in_cycle) ++y;
    int left = static_cast<int>(in_cycle - days_before_year_in_cycle(y));
    const std::int64_t year = cycles * 400 + y;
    int m = 1;
    while (left >= month_length(year, m)) left -= month_length(year, m++);
    return {year, m, left + 1};
}

// Days everybody can look up: the Unix epoch, the GPS epoch, 2000-01-01 and the ends of years
// 1 to 9999.
static_assert(day_of({1970, 1, 1}) == 0 && day_of({1980, 1, 6}) == 3657 && day_of({2000, 1, 1}) == 10957);
static_assert(day_of({1, 1, 1}) == -719162 && day_of({9999, 12, 31}) == 2932896);
static_assert(date_of(10957).y == 2000 && date_of(-719162).y == 1 && date_of(2932896).d == 31);

inline constexpr Day GPS_EPOCH = day_of({1980, 1, 6});

// 0 for Sunday ... 6 for Saturday; 1970-01-01 was a Thursday.
inline constexpr int weekday(Day day) { return static_cast<int>(floor_mod(day + 4, 7)); }

inline constexpr Date date_of_number(std::uint32_t yyyymmdd) {
    return {static_cast<std::int64_t>(yyyymmdd / 10000), static_cast<int>(yyyymmdd / 100 % 100),
            static_cast<int>(yyyymmdd % 100)};
}

inline std::uint32_t number_of(const Date& date) {
    return static_cast<std::uint32_t>(date.y) * 10000u + static_cast<std::uint32_t>(date.m) * 100u +
           static_cast<std::uint32_t>(date.d);
}

// The second sec_of_day seconds after 00:00 of yyyymmdd.
inline Seconds seconds_at(std::uint32_t yyyymmdd, std::int64_t sec_of_day = 0) {
    return day_of(date_of_number(yyyymmdd)) * 86400 + sec_of_day;
}

// The record fields a correct module holds at instant t (week is left out: it counts days moved).
struct Fields {
    std::uint32_t date;
    std::int32_t yyyy, mm, dd;
    std::int32_t count;
    std::uint32_t clock;
    std::int32_t week_count;
    std::int32_t gps_count;
};

inline Fields fields_at(Seconds t) {
    const Day day = floor_div(t, 86400);
    const Date date = date_of(day);
    const std::int64_t sec = t - day * 86400;
    const std::int64_t since_epoch = t - GPS_EPOCH * 86400;
    return {number_of(date),
            static_cast<std::int32_t>(date.y),
            date.m,
            date.d,
            static_cast<std::int32_t>(sec),
            static_cast<std::uint32_t>(sec / 3600 * 10000 + sec % 3600 / 60 * 100 + sec % 60),
            static_cast<std::int32_t>(floor_mod(since_epoch, 604800)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(since_epoch))};
}

inline Fields fields_of(const ST_TIME& t) {
    return {t.date, t.yyyy, t.mm, t.dd, t.count, t.clock, t.week_count, t.gps_count};
}

inline bool operator==(const Fields& a, const Fields& b) {
    return a.date == b.date && a.yyyy == b.yyyy && a.mm == b.mm && a.dd == b.dd && a.count == b.count &&
           a.clock == b.clock && a.week_count == b.week_count && a.gps_count == b.gps_count;
}

inline std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << "{date " << f.date << ", count " << f.count << ", clock " << f.clock << ", week_count "
              << f.week_count << ", gps_count " << f.gps_count << "}";
}

// A reset record set to yyyymmdd and stepped to sec_of_day seconds past midnight.
inline ST_TIME record_at(std::uint32_t yyyymmdd, std::int32_t sec_of_day = 0) {
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, yyyymmdd);
    Increase_Clock(&t, sec_of_day);
    return t;
}

} // namespace civil
