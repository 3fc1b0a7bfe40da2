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

// Returns the days since 1970-01-01 of y-m-d in the proleptic Gregorian calendar. A month
// outside 1 ... 12 is carried into the year and a day outside the month runs on linearly, so
// every triple names some day. Years within +-2^40 stay exact.
// This is days_from_civil from Howard Hinnant's "chrono-Compatible Low-Level Date Algorithms",
// with floored division in place of its signed-era adjustment and the month carried first.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y += floor_div(m - 1, 12);
    m = floor_mod(m - 1, 12) + 1;                                    // [1, 12]
    y -= m <= 2 ? 1 : 0;                                             // years start on 1 March
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                          // [0, 399]
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5; // [0, 365], before d
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
    return era * 146097 + doe + (d - 1) - 719468;
}

struct Civil {
    std::int64_t y;
    std::int32_t m; // [1, 12]
    std::int32_t d; // [1, 31]
};

// Returns the calendar date of day z counted from 1970-01-01: civil_from_days from the same
// paper, with floored division for the era.
constexpr Civil civil_from_days(std::int64_t z) {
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

constexpr std::int64_t GPS_EPOCH_DAY = days_from_civil(1980, 1, 6); // a Sunday
constexpr double JULIAN_DATE_1970 = 2440587.5;                      // 1970-01-01 00:00
static_assert(GPS_EPOCH_DAY == 3657);
static_assert(floor_mod(GPS_EPOCH_DAY + 4, 7) == 0); // 1970-01-01 was a Thursday

// Returns the day of yyyy-mm-dd counted from the GPS epoch, negative before it.
constexpr std::int64_t gps_day(const ST_TIME* t) {
    return days_from_civil(t->yyyy, t->mm, t->dd) - GPS_EPOCH_DAY;
}

// Returns (y * 100 + m) * 100 + d modulo 2^32.
constexpr std::uint32_t date_number(std::int32_t y, std::int32_t m, std::int32_t d) {
    return (static_cast<std::uint32_t>(y) * 100u + static_cast<std::uint32_t>(m)) * 100u +
           static_cast<std::uint32_t>(d);
}

// Moves the calendar fields by a nonzero number of whole days and rewrites date.
void move_days(ST_TIME* t, std::int64_t days) {
    const bool plain = t->mm >= 1 && t->mm <= 12 && t->dd >= 1;
    if (days == 1 && plain && t->dd < month_length(t->yyyy, t->mm)) {
        ++t->dd; // the common midnight, within the month
    } else if (days == -1 && plain && t->dd > 1 && t->dd <= month_length(t->yyyy, t->mm)) {
        --t->dd;
    } else {
        const Civil c = civil_from_days(days_from_civil(t->yyyy, t->mm, t->dd) + days);
        t->yyyy = static_cast<std::int32_t>(c.y);
        t->mm = c.m;
        t->dd = c.d;
    }
    t->date = date_number(t->yyyy, t->mm, t->dd);
    t->week = static_cast<std::int32_t>(floor_mod(t->week + days, 7));
}

} // namespace

// A table defined once, in the library, so that C and Fortran callers reach it too.
const char* const WEEK_ARR[8] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "N/A"};

void Time_init(ST_TIME* TIME) { *TIME = ST_TIME{}; }

void Set_yyyy_mm_dd(ST_TIME* TIME, std::uint32_t date) {
    TIME->date = date;
    TIME->yyyy = static_cast<std::int32_t>(date / 10000u);
    TIME->mm = static_cast<std::int32_t>(date / 100u % 100u);
    TIME->dd = static_cast<std::int32_t>(date % 100u);
    const std::int64_t day = gps_day(TIME);
    TIME->week_count = static_cast<std::int32_t>(floor_mod(day, 7) * SEC_PER_DAY);
    TIME->gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(day * SEC_PER_DAY));
}

std::int8_t Week_culc(const ST_TIME* TIME) {
    // One unsigned comparison: is the date within 2000-01-02 ... 2099-12-30?
    if (date_number(TIME->yyyy, TIME->mm, TIME->dd) - 20000102u > 991128u) return 7;
    return static_cast<std::int8_t>(floor_mod(gps_day(TIME), 7));
}

double yyyymmdd_to_Julius(const ST_TIME* TIME) {
    return static_cast<double>(days_from_civil(TIME->yyyy, TIME->mm, TIME->dd)) + JULIAN_DATE_1970;
}

std::uint32_t Count_to_Clock(std::uint32_t k) {
    return k / 3600u * 10000u + k / 60u % 60u * 100u + k % 60u;
}

std::uint32_t Clock_to_Count(std::uint32_t k) {
    // The first term is negative for every clock of 100 or more; the unsigned sum wraps back.
    const std::uint32_t h = k / 10000u;
    return (h * 36u - k / 100u) * 100u + (k - h * 10000u) / 100u * 60u + k;
}

void Increase_Clock(ST_TIME* TIME, std::int32_t increase_time) {
    std::int64_t c = std::int64_t{TIME->count} + increase_time;
    if (c < 0 || c >= SEC_PER_DAY) {
        const std::int64_t days = floor_div(c, SEC_PER_DAY);
        c -= days * SEC_PER_DAY; // [0, 86399]
        move_days(TIME, days);
    }
    TIME->count = static_cast<std::int32_t>(c);
    TIME->clock = Count_to_Clock(static_cast<std::uint32_t>(c));
    TIME->gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(TIME->gps_count) +
                                                static_cast<std::uint32_t>(increase_time));
    std::int64_t wc = std::int64_t{TIME->week_count} + increase_time;
    if (wc < 0 || wc >= SEC_PER_WEEK) wc = floor_mod(wc, SEC_PER_WEEK);
    TIME->week_count = static_cast<std::int32_t>(wc);
}

std::int32_t Date2ddd(const ST_TIME* TIME) {
    return static_cast<std::int32_t>(days_from_civil(TIME->yyyy, TIME->mm, TIME->dd) -
                                     days_from_civil(TIME->yyyy, 1, 1) + 1);
}

std::int32_t Date2GPSweek(const ST_TIME* TIME) {
    return static_cast<std::int32_t>(floor_div(gps_day(TIME), 7));
}

bool Is_real_date(std::uint32_t date) {
    const auto y = static_cast<std::int32_t>(date / 10000u);
    const auto m = static_cast<std::int32_t>(date / 100u % 100u);
    const auto d = static_cast<std::int32_t>(date % 100u);
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= month_length(y, m);
}
