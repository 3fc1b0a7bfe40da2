// The time module: the record, its calendar arithmetic and its clock step. Dates become counts
// of days and back through one conversion (the section "Day counts"); each function answers
// from that conversion's 32-bit specialisation when the fields lie on its fast path, and from the
// general form otherwise, with the same result. What the code's shape buys in speed, and the
// measurements behind it: docs/performance.md.
#include "epochlist/st_time.h"

#include <cstdint>

namespace {

constexpr std::int64_t SEC_PER_DAY = 86400;
constexpr std::int64_t SEC_PER_WEEK = 604800;

// Month lengths of a common year, January first.
constexpr std::int8_t MONTH_DAY[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Floored division and remainder: the remainder takes the sign of b.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Returns the length of month m (1 ... 12) of year y.
constexpr std::int32_t month_length(std::int32_t y, std::int32_t m) {
    return MONTH_DAY[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
}

// Days of a common year before the first of each month.
constexpr std::int16_t DAYS_BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// =============================================================================================
// Day counts: the one conversion from a calendar date to a count of days, and back.
//
// Every function below asks one of two things of a date: how many days lie between it and
// another (the GPS epoch, 1 January of its year), or which date lies some days after it. Both
// go through days_since_1970 and its inverse date_of_days_since_1970, which take any fields a
// record holds. The dates that date numbers and real calendars hold take the same conversion
// specialised to unsigned 32-bit arithmetic (further below): the same count, shifted by a
// constant so that it stays positive.

struct Ymd {
    std::int64_t y;
    std::int32_t m; // [1, 12]
    std::int32_t d; // [1, 31]
};

// Returns the days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar, negative
// before it. A month outside 1 ... 12 is carried into the year and a day outside the month runs
// on linearly, so every triple names some day. Years within +-2^40 stay exact.
// This is days_from_civil from Howard Hinnant's "chrono-Compatible Low-Level Date Algorithms",
// with floored division in place of its signed-era adjustment and the month carried first.
constexpr std::int64_t days_since_1970(std::int64_t y, std::int64_t m, std::int64_t d) {
    y += floor_div(m - 1, 12);
    m = floor_mod(m - 1, 12) + 1;                                    // [1, 12]
    y -= m <= 2 ? 1 : 0;                                             // years start on 1 March
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                          // [0, 399]
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5; // [0, 365], before d
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
    return era * 146097 + doe + (d - 1) - 719468;
}

// Returns the date of the day z days after 1970-01-01 (before it for z negative): the inverse
// of days_since_1970, civil_from_days from the same paper, with floored division for the era.
constexpr Ymd date_of_days_since_1970(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
    const auto d = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// ---------------------------------------------------------------------------------------------
// Specialisation: the same conversion in unsigned 32-bit arithmetic, for the fast path.
//
// Source: the 32-bit to_rata_die and to_date of Cassio Neri and Lorenz Schneider, "Euclidean
// affine functions and their application to calendar algorithms", Software: Practice and
// Experience 53(4), 2023, with their shift of the era.
//
// A shifted day count is days_since_1970 plus SHIFTED_1970 (the count of 1970-01-01): days
// counted from 1 March of year -SHIFT_YEARS, a whole number of 400-year eras back, after which
// the calendar repeats, so that every count on the fast path is positive. The fast path takes
// years FAST_YEAR_MIN ... FAST_YEAR_MAX, months 1 ... 12 and days 0 ... 99: every date a date
// number holds, every real date of these years, and any step of 32-bit seconds from them.
// Why it exists, and how its tables were chosen: docs/performance.md.

constexpr std::uint32_t SHIFT_ERAS = 82;
constexpr std::uint32_t SHIFT_YEARS = 400 * SHIFT_ERAS;
// 719468 days from 0000-03-01 to 1970-01-01, and 146097 days in each era before.
constexpr std::uint32_t SHIFTED_1970 = 719468 + 146097 * SHIFT_ERAS;
constexpr std::uint32_t SHIFTED_GPS_EPOCH = SHIFTED_1970 + 3657; // 1980-01-06, a Sunday

// Every year a date number holds (up to 429496), and from far enough after -SHIFT_YEARS that
// any 32-bit step, about 136 years of days, keeps the count positive. Up to 2^30 days the
// arithmetic of date_of_shifted_days stays within 32 bits.
constexpr std::int32_t FAST_YEAR_MIN = -static_cast<std::int32_t>(SHIFT_YEARS) + 400;
constexpr std::int32_t FAST_YEAR_MAX = 429496;

// Returns the shifted day count of 1 March of year yy counted from -SHIFT_YEARS (yy below
// 2939745, so that 1461 * yy fits): the year part of to_rata_die.
constexpr std::uint32_t shifted_march_first(std::uint32_t yy) {
    const std::uint32_t c = yy / 100;
    return 1461 * yy / 4 - c + c / 4;
}

// The same for the 256 years from 1900, where GNSS data lives, computed at compile time, and
// the days from 1 March to the first of each month, January first: to_rata_die's
// (979 * m - 2919) / 32 for the months 3 ... 14 of a year that starts in March.
constexpr std::int32_t TABLE_FIRST_YEAR = 1900;
constexpr std::uint16_t DAYS_FROM_MARCH[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
struct Tables {
    std::uint32_t march_first[256]; // shifted_march_first of the years TABLE_FIRST_YEAR on
    std::uint16_t from_march[12];   // DAYS_FROM_MARCH
};
constexpr Tables TABLES = [] {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) t.march_first[i] = shifted_march_first(TABLE_FIRST_YEAR + SHIFT_YEARS + i);
    for (std::uint32_t i = 0; i < 12; ++i) t.from_march[i] = DAYS_FROM_MARCH[i];
    return t;
}();

// The year, counted from TABLE_FIRST_YEAR, of the 1 March that begins the year month m of year y
// falls in: January and February belong to the year before. Unsigned: a year before the table
// gives a large number, so that "< 256" alone asks whether the table holds it.
constexpr std::uint32_t table_year(std::int32_t y, std::int32_t m) {
    const std::uint32_t january_or_february = static_cast<std::uint32_t>(m <= 2);
    return static_cast<std::uint32_t>(y) - january_or_february - TABLE_FIRST_YEAR;
}

// Returns the days from 1 March to m-d of the year that starts then (month m within 1 ... 12,
// day d within 0 ... 99): the month and day part of to_rata_die.
constexpr std::uint32_t days_from_march_first(std::int32_t m, std::int32_t d) {
    return TABLES.from_march[static_cast<std::uint32_t>(m) - 1u] + static_cast<std::uint32_t>(d) - 1;
}

// Returns the shifted day count of y-m-d: to_rata_die. Takes y within FAST_YEAR_MIN ...
// FAST_YEAR_MAX, m within 1 ... 12 and d within 0 ... 99 (a day 0 is the day before the
// first, as in days_since_1970).
constexpr std::uint32_t shifted_days(std::int32_t y, std::int32_t m, std::int32_t d) {
    const std::uint32_t i = table_year(y, m);
    const std::uint32_t march_first = i < 256 ? TABLES.march_first[i]
                                              : shifted_march_first(i + TABLE_FIRST_YEAR + SHIFT_YEARS);
    return march_first + days_from_march_first(m, d);
}

// Returns whether y-m-d lies on the fast path, and then sets n to its shifted_days. A year of
// the table needs no range test of its own.
constexpr bool on_fast_path(std::int32_t y, std::int32_t m, std::int32_t d, std::uint32_t& n) {
    if ((static_cast<std::uint32_t>(m) - 1u >= 12u) | (static_cast<std::uint32_t>(d) > 99u)) return false;
    const std::uint32_t i = table_year(y, m);
    std::uint32_t march_first;
    if (i < 256) {
        march_first = TABLES.march_first[i];
    } else if (static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(FAST_YEAR_MIN) <=
               static_cast<std::uint32_t>(FAST_YEAR_MAX - FAST_YEAR_MIN)) {
        march_first = shifted_march_first(i + TABLE_FIRST_YEAR + SHIFT_YEARS);
    } else {
        return false;
    }
    n = march_first + days_from_march_first(m, d);
    return true;
}

// Returns the date of shifted day count n (below 2^30): to_date, the inverse of shifted_days.
constexpr Ymd date_of_shifted_days(std::uint32_t n) {
    const std::uint32_t n1 = 4 * n + 3;
    const std::uint32_t century = n1 / 146097;
    const std::uint32_t day_of_century = n1 % 146097 / 4;
    const std::uint32_t n2 = 4 * day_of_century + 3;
    const std::uint64_t p2 = std::uint64_t{2939745} * n2;
    const auto year_of_century = static_cast<std::uint32_t>(p2 >> 32);
    const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2) / 2939745 / 4; // from 1 March
    const std::uint32_t n3 = 2141 * day_of_year + 197913;
    const std::uint32_t month = n3 >> 16;                                    // [3, 14]
    const std::uint32_t day = (n3 & 0xFFFFu) / 2141;                         // [0, 30]
    const std::uint32_t j = static_cast<std::uint32_t>(day_of_year >= 306);  // January, February
    const std::uint32_t year = 100 * century + year_of_century + j;
    return {static_cast<std::int64_t>(year) - SHIFT_YEARS, static_cast<std::int32_t>(month - 12 * j),
            static_cast<std::int32_t>(day + 1)};
}

// The specialisation and the general conversion count the same days.
constexpr bool same_count(std::int32_t y, std::int32_t m, std::int32_t d) {
    std::uint32_t n = 0;
    return on_fast_path(y, m, d, n) && n == shifted_days(y, m, d) &&
           std::int64_t{n} - SHIFTED_1970 == days_since_1970(y, m, d);
}
constexpr bool same_date(std::uint32_t n) {
    const Ymd fast = date_of_shifted_days(n);
    const Ymd general = date_of_days_since_1970(std::int64_t{n} - SHIFTED_1970);
    return fast.y == general.y && fast.m == general.m && fast.d == general.d;
}
static_assert(same_count(1970, 1, 1) && same_count(1980, 1, 6) && same_count(2000, 2, 29) && same_count(2000, 3, 0));
static_assert(same_count(1899, 12, 31) && same_count(1900, 1, 1) && same_count(1900, 3, 1) && same_count(2155, 12, 99));
static_assert(same_count(2156, 2, 29) && same_count(2156, 3, 1) && same_count(FAST_YEAR_MIN, 1, 0) &&
              same_count(FAST_YEAR_MAX, 12, 99) && same_count(-1, 2, 29));
static_assert(shifted_days(1970, 1, 1) == SHIFTED_1970 && shifted_days(1980, 1, 6) == SHIFTED_GPS_EPOCH);
static_assert(shifted_days(FAST_YEAR_MIN, 1, 0) < shifted_days(FAST_YEAR_MIN, 1, 1)); // no wrap
static_assert(shifted_days(FAST_YEAR_MAX + 136, 12, 99) < (1u << 30));
static_assert(same_date(SHIFTED_1970) && same_date(shifted_days(2000, 2, 29)) && same_date(shifted_days(2100, 3, 1)) &&
              same_date(shifted_days(FAST_YEAR_MIN, 1, 0)) && same_date((1u << 30) - 1));

// Weeks and weekdays of a shifted day count: floored (n - SHIFTED_GPS_EPOCH) / 7 and its
// remainder. The epoch's count rounded up to whole weeks is added back, so that the division is
// unsigned.
constexpr std::uint32_t WEEKS_BEFORE_EPOCH = (SHIFTED_GPS_EPOCH + 6) / 7;
constexpr std::uint32_t WEEK_SHIFT = 7 * WEEKS_BEFORE_EPOCH - SHIFTED_GPS_EPOCH; // [0, 6]
// Returns n / 7, for n up to 1431655765, as one multiplication: 613566757 is (2^32 + 3) / 7, so
// n * 613566757 / 2^32 exceeds n / 7 by 3n / 7 / 2^32, less than the 1/7 that would change the
// quotient while 3n < 2^32 (a Euclidean affine function in Neri and Schneider's terms).
constexpr std::uint32_t div7(std::uint32_t n) {
    return static_cast<std::uint32_t>((std::uint64_t{n} * 613566757u) >> 32);
}
static_assert(div7(1431655765) == 1431655765 / 7 && div7(1431655764) == 1431655764 / 7 &&
              div7(1431655763) == 1431655763 / 7 && div7(6) == 0 && div7(7) == 1);
constexpr std::int32_t gps_week_of_shifted_days(std::uint32_t n) {
    return static_cast<std::int32_t>(div7(n + WEEK_SHIFT)) - static_cast<std::int32_t>(WEEKS_BEFORE_EPOCH);
}
// 0 for Sunday ... 6 for Saturday.
constexpr std::int32_t weekday_of_shifted_days(std::uint32_t n) {
    return static_cast<std::int32_t>(n + WEEK_SHIFT - 7 * div7(n + WEEK_SHIFT));
}

static_assert(gps_week_of_shifted_days(shifted_days(1980, 1, 5)) == -1 &&
              gps_week_of_shifted_days(shifted_days(1980, 1, 6)) == 0);
static_assert(weekday_of_shifted_days(shifted_days(2010, 10, 22)) == 5); // a Friday

// ---------------------------------------------------------------------------------------------

constexpr std::int64_t GPS_EPOCH_DAY = days_since_1970(1980, 1, 6); // a Sunday
constexpr double JULIAN_DATE_1970 = 2440587.5;                      // 1970-01-01 00:00
static_assert(GPS_EPOCH_DAY == 3657);
static_assert(floor_mod(GPS_EPOCH_DAY + 4, 7) == 0); // 1970-01-01 was a Thursday

// Returns the day of yyyy-mm-dd counted from the GPS epoch, negative before it.
constexpr std::int64_t days_since_gps_epoch(const ST_TIME* t) {
    return days_since_1970(t->yyyy, t->mm, t->dd) - GPS_EPOCH_DAY;
}

// Returns (y * 100 + m) * 100 + d modulo 2^32.
constexpr std::uint32_t date_number(std::int32_t y, std::int32_t m, std::int32_t d) {
    return (static_cast<std::uint32_t>(y) * 100u + static_cast<std::uint32_t>(m)) * 100u +
           static_cast<std::uint32_t>(d);
}

// Floored remainder of a + days modulo 7 for any 32-bit a and |days| below 2^31: shifted by a
// multiple of 7 above 2^32 so that the remainder is unsigned.
constexpr std::int32_t add_days_mod_7(std::int32_t a, std::int64_t days) {
    constexpr std::int64_t SHIFT = 7 * (std::int64_t{1} << 30);
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(a + days + SHIFT) % 7u);
}

// The answers for fields off the fast path, from the general conversion (out of line and cold:
// they are rare).
[[gnu::cold, gnu::noinline]] void general_set_counters(ST_TIME* t) {
    const std::int64_t day = days_since_gps_epoch(t);
    t->week_count = static_cast<std::int32_t>(floor_mod(day, 7) * SEC_PER_DAY);
    t->gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(day * SEC_PER_DAY));
}
[[gnu::cold, gnu::noinline]] std::int8_t general_weekday(const ST_TIME* t) {
    return static_cast<std::int8_t>(floor_mod(days_since_gps_epoch(t), 7));
}
[[gnu::cold, gnu::noinline]] double general_julian_date(const ST_TIME* t) {
    return static_cast<double>(days_since_1970(t->yyyy, t->mm, t->dd)) + JULIAN_DATE_1970;
}
[[gnu::cold, gnu::noinline]] std::int32_t general_day_of_year(const ST_TIME* t) {
    return static_cast<std::int32_t>(days_since_1970(t->yyyy, t->mm, t->dd) - days_since_1970(t->yyyy, 1, 1) + 1);
}
[[gnu::cold, gnu::noinline]] std::int32_t general_gps_week(const ST_TIME* t) {
    return static_cast<std::int32_t>(floor_div(days_since_gps_epoch(t), 7));
}
[[gnu::noinline]] Ymd general_move(std::int32_t y, std::int32_t m, std::int32_t d, std::int64_t days) {
    return date_of_days_since_1970(days_since_1970(y, m, d) + days);
}

// Moves the calendar fields by a nonzero number of whole days (|days| below 2^16) and rewrites
// date.
void move_days(ST_TIME* t, std::int64_t days) {
    const std::int32_t y = t->yyyy;
    const std::int32_t m = t->mm;
    const std::int32_t d = t->dd;
    bool moved = false;
    if (static_cast<std::uint32_t>(m) - 1u < 12u && d >= 1) {
        // Within a month of a real date: the common step of a day or a few.
        const std::int32_t length = month_length(y, m);
        const std::int64_t to = d + days;
        if (d <= length && to >= 1 && to <= length) {
            t->dd = static_cast<std::int32_t>(to);
            moved = true;
        }
    }
    if (!moved) {
        std::uint32_t n = 0;
        const Ymd c = on_fast_path(y, m, d, n) ? date_of_shifted_days(n + static_cast<std::uint32_t>(days))
                                               : general_move(y, m, d, days);
        t->yyyy = static_cast<std::int32_t>(c.y);
        t->mm = c.m;
        t->dd = c.d;
    }
    t->date = date_number(t->yyyy, t->mm, t->dd);
    const std::int64_t week = t->week + days;
    t->week = static_cast<std::uint64_t>(week) < 7u ? static_cast<std::int32_t>(week) : add_days_mod_7(t->week, days);
}

} // namespace

// A table defined once, in the library, so that C and Fortran callers reach it too.
const char* const WEEK_ARR[8] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "N/A"};

void Time_init(ST_TIME* TIME) { *TIME = ST_TIME{}; }

void Set_yyyy_mm_dd(ST_TIME* TIME, std::uint32_t date) {
    const std::uint32_t ym = date / 100u;
    const std::uint32_t y = ym / 100u; // [0, 429496]
    const std::uint32_t m = ym - y * 100u;
    const std::uint32_t d = date - ym * 100u;
    TIME->date = date;
    TIME->yyyy = static_cast<std::int32_t>(y);
    TIME->mm = static_cast<std::int32_t>(m);
    TIME->dd = static_cast<std::int32_t>(d);
    if (m - 1u < 12u) {
        // Every year and day a date number holds is on the fast path; one conversion gives both
        // counters.
        const std::uint32_t n = shifted_days(static_cast<std::int32_t>(y), static_cast<std::int32_t>(m),
                                          static_cast<std::int32_t>(d));
        // The seconds of week are the seconds since the epoch less the whole weeks, both modulo
        // 2^32: the true value, 0 ... 518400, is what remains. The weeks are counted from the
        // shifted origin, WEEKS_BEFORE_EPOCH weeks before the epoch, and the constant puts them
        // back.
        constexpr std::uint32_t BACK = WEEKS_BEFORE_EPOCH * static_cast<std::uint32_t>(SEC_PER_WEEK) -
                                       SHIFTED_GPS_EPOCH * static_cast<std::uint32_t>(SEC_PER_DAY);
        const std::uint32_t gps_seconds = (n - SHIFTED_GPS_EPOCH) * static_cast<std::uint32_t>(SEC_PER_DAY);
        const std::uint32_t shifted_weeks = div7(n + WEEK_SHIFT);
        TIME->gps_count = static_cast<std::int32_t>(gps_seconds);
        TIME->week_count = static_cast<std::int32_t>(n * static_cast<std::uint32_t>(SEC_PER_DAY) -
                                                     shifted_weeks * static_cast<std::uint32_t>(SEC_PER_WEEK) + BACK);
        return;
    }
    general_set_counters(TIME);
}

std::int8_t Week_culc(const ST_TIME* TIME) {
    const std::int32_t y = TIME->yyyy;
    const std::int32_t m = TIME->mm;
    const std::int32_t d = TIME->dd;
    // 7 unless the date number the fields make, (y * 100 + m) * 100 + d modulo 2^32, lies within
    // 20000102 ... 20991230 (one unsigned comparison): the number is tested, not the day it
    // names, so a month or day outside its range passes when the number does, and gets the
    // weekday of the day it runs on to.
    if (date_number(y, m, d) - 20000102u > 991128u) return 7;
    if (std::uint32_t n = 0; on_fast_path(y, m, d, n)) return static_cast<std::int8_t>(weekday_of_shifted_days(n));
    return general_weekday(TIME);
}

double yyyymmdd_to_Julius(const ST_TIME* TIME) {
    const std::int32_t y = TIME->yyyy;
    const std::int32_t m = TIME->mm;
    const std::int32_t d = TIME->dd;
    // Both sums are exact in a double (the counts are far below 2^52), so they agree to the bit.
    if (std::uint32_t n = 0; on_fast_path(y, m, d, n)) return static_cast<double>(n) + (JULIAN_DATE_1970 - SHIFTED_1970);
    return general_julian_date(TIME);
}

namespace {

// HH * 10000 + MM * 100 + SS for k = HH * 3600 + MM * 60 + SS, with m = k / 60 = HH * 60 + MM
// and h = k / 3600 = HH: k + 40 m + 4000 h, in the unsigned arithmetic of the longer form.
constexpr std::uint32_t hhmmss_of(std::uint32_t k) {
    const std::uint32_t m = k / 60u;
    const std::uint32_t h = m / 60u;
    return k + 40u * m + 4000u * h;
}
static_assert(hhmmss_of(45296) == 123456 && hhmmss_of(86399) == 235959 && hhmmss_of(3599) == 5959);

// The end of every step: count, clock and the two GPS counters.
inline void finish_step(ST_TIME* t, std::int32_t step, std::int64_t count) {
    t->count = static_cast<std::int32_t>(count);
    t->clock = hhmmss_of(static_cast<std::uint32_t>(count));
    t->gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(t->gps_count) + static_cast<std::uint32_t>(step));
    // The seconds of week folded into 0 ... 604799: one week back for a step into the next
    // week, the floored remainder for any other.
    std::int64_t wc = std::int64_t{t->week_count} + step;
    if (static_cast<std::uint64_t>(wc) >= static_cast<std::uint64_t>(SEC_PER_WEEK)) {
        if (static_cast<std::uint64_t>(wc - SEC_PER_WEEK) < static_cast<std::uint64_t>(SEC_PER_WEEK)) {
            wc -= SEC_PER_WEEK; // into the next week
        } else {
            // Floored remainder, unsigned after a shift of whole weeks above 2^32.
            constexpr std::int64_t SHIFT_WEEKS = std::int64_t{1} << 13;
            wc = static_cast<std::int64_t>(static_cast<std::uint64_t>(wc + SHIFT_WEEKS * SEC_PER_WEEK) %
                                           static_cast<std::uint64_t>(SEC_PER_WEEK));
        }
    }
    t->week_count = static_cast<std::int32_t>(wc);
}

// A step that crosses midnight, c seconds past the old midnight (out of line: a step within the
// day is the common one).
[[gnu::noinline]] void step_across_midnight(ST_TIME* t, std::int32_t step, std::int64_t c) {
    std::int64_t days = 1; // the common cases: into the next day, or back into the one before
    if (c < 0 && c >= -SEC_PER_DAY) {
        days = -1;
    } else if (static_cast<std::uint64_t>(c) >= static_cast<std::uint64_t>(2 * SEC_PER_DAY)) {
        // Floored days, unsigned after a shift of whole days above 2^32.
        constexpr std::int64_t SHIFT_DAYS = std::int64_t{1} << 16;
        days = static_cast<std::int64_t>(static_cast<std::uint64_t>(c + SHIFT_DAYS * SEC_PER_DAY) /
                                         static_cast<std::uint64_t>(SEC_PER_DAY)) -
               SHIFT_DAYS;
    }
    move_days(t, days);
    finish_step(t, step, c - days * SEC_PER_DAY); // [0, 86399]
}

} // namespace

std::uint32_t Count_to_Clock(std::uint32_t k) { return hhmmss_of(k); }

std::uint32_t Clock_to_Count(std::uint32_t k) {
    // HH * 3600 + MM * 60 + SS from k = HH * 10000 + MM * 100 + SS, with k / 100 = HH * 100 + MM:
    // k - 40 (k / 100) - 2400 (k / 10000). Wrapping unsigned arithmetic keeps every k's answer that
    // of the longer form (h * 36 - k / 100) * 100 + (k - h * 10000) / 100 * 60 + k.
    const std::uint32_t hm = k / 100u;
    return k - 40u * hm - 2400u * (hm / 100u);
}

void Increase_Clock(ST_TIME* TIME, std::int32_t increase_time) {
    // count and the step may be any 32-bit values: the sum needs 33 bits.
    const std::int64_t c = std::int64_t{TIME->count} + increase_time;
    if (static_cast<std::uint64_t>(c) >= static_cast<std::uint64_t>(SEC_PER_DAY)) {
        step_across_midnight(TIME, increase_time, c);
        return;
    }
    finish_step(TIME, increase_time, c);
}

std::int32_t Date2ddd(const ST_TIME* TIME) {
    const std::int32_t y = TIME->yyyy;
    const std::int32_t m = TIME->mm;
    if (static_cast<std::uint32_t>(m) - 1u < 12u) {
        // No conversion of the year: the days before the month, and any day number as it runs
        // on (modulo 2^32, as the general form's result is taken).
        const std::uint32_t before = static_cast<std::uint32_t>(DAYS_BEFORE[m - 1]) + (m > 2 && is_leap(y) ? 1u : 0u);
        return static_cast<std::int32_t>(before + static_cast<std::uint32_t>(TIME->dd));
    }
    return general_day_of_year(TIME);
}

std::int32_t Date2GPSweek(const ST_TIME* TIME) {
    const std::int32_t y = TIME->yyyy;
    const std::int32_t m = TIME->mm;
    const std::int32_t d = TIME->dd;
    if (std::uint32_t n = 0; on_fast_path(y, m, d, n)) return gps_week_of_shifted_days(n);
    return general_gps_week(TIME);
}

bool Is_real_date(std::uint32_t date) {
    const auto y = static_cast<std::int32_t>(date / 10000u);
    const auto m = static_cast<std::int32_t>(date / 100u % 100u);
    const auto d = static_cast<std::int32_t>(date % 100u);
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= month_length(y, m);
}
