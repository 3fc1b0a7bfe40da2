// The conventional time conversion that GNSS codes use, written here as the yardstick of the
// time module's speed: an instant is seconds since 1970-01-01 00:00, a date becomes seconds
// through a table of the days before each month, and seconds become a date through a table of
// the 48 months of four years. Valid from 1970 to 2099 only, where every fourth year is a leap
// year. Compiled apart from its callers, as a library's functions would be.
#pragma once

#include <cstdint>

struct ConventionalEpoch {
    int year, month, day, hour, min, sec;
};

// Returns the seconds since 1970-01-01 00:00 of e, or 0 for a year or month out of range.
std::int64_t conventional_epoch_to_time(const ConventionalEpoch& e);

// Returns the calendar date and time of day of t seconds since 1970-01-01 00:00.
ConventionalEpoch conventional_time_to_epoch(std::int64_t t);

// Returns the GPS week of t seconds since 1970-01-01 00:00 and stores its seconds of week.
int conventional_gps_week(std::int64_t t, std::int32_t* seconds_of_week);
