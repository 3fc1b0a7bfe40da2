/*
 * Converts between calendar dates and seconds since 1970-01-01 00:00 through month tables that
 * hold only from 1970 to 2099, and splits such seconds into GPS week and seconds of week.
 */
#include "conventional_time.hpp"

namespace {

constexpr std::int64_t GPS_EPOCH = 315964800; // 1980-01-06 00:00, seconds since 1970

// Day of the year of each month's first day in a common year.
constexpr int FIRST_DAY[12] = {1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// Month lengths of four years from 1970, the third a leap year.
constexpr int MONTH_LENGTH[48] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                  31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                  31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                  31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

std::int64_t conventional_epoch_to_time(const ConventionalEpoch& e) {
    if (e.year < 1970 || e.year > 2099 || e.month < 1 || e.month > 12) return 0;
    // (e.year - 1969) / 4 counts the leap days of earlier years, and the last term adds this
    // year's from March; 1972-03-01 gives 730 + 0 + 60 + 1 - 2 + 1 = 790.
    const int days = (e.year - 1970) * 365 + (e.year - 1969) / 4 + FIRST_DAY[e.month - 1] + e.day - 2 +
                     (e.year % 4 == 0 && e.month >= 3 ? 1 : 0);
    return std::int64_t{days} * 86400 + e.hour * 3600 + e.min * 60 + e.sec;
}

ConventionalEpoch conventional_time_to_epoch(std::int64_t t) {
    const auto days = static_cast<int>(t / 86400);
    const auto sec = static_cast<int>(t - std::int64_t{days} * 86400);
    // The day within the four-year block from 1970: day 790 walks 24 months down to 60, then
    // January and February down to 0, giving 1972-03-01.
    int d = days % 1461;
    int mon = 0;
    for (; mon < 48; ++mon) {
        if (d < MONTH_LENGTH[mon]) break;
        d -= MONTH_LENGTH[mon];
    }
    return {1970 + days / 1461 * 4 + mon / 12, mon % 12 + 1, d + 1, sec / 3600, sec % 3600 / 60, sec % 60};
}

int conventional_gps_week(std::int64_t t, std::int32_t* seconds_of_week) {
    const std::int64_t sec = t - GPS_EPOCH;
    // A GPS week is 604800 seconds, counted from GPS_EPOCH.
    const auto week = static_cast<int>(sec / 604800);
    *seconds_of_week = static_cast<std::int32_t>(sec - std::int64_t{week} * 604800);
    return week;
}
