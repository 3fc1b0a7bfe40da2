// GPS time record and calendar arithmetic.
//
// ST_TIME holds one instant in GPS time (epoch 1980-01-06 00:00, no leap seconds) as calendar
// fields and GPS counters side by side. Every operation takes a pointer to the record, named
// TIME, works in place, allocates nothing and keeps no state between calls. Dates are those of
// the proleptic Gregorian calendar; the arithmetic validates nothing (Is_real_date tells whether
// a date number names a real day) and never reads out of bounds, whatever the record holds.
//
// One header for C (C99 on) and C++ (C++11 on), with C linkage, so that C, C++ of any standard
// and Fortran through bind(C) link the same symbols.
#ifndef EPOCHLIST_ST_TIME_H
#define EPOCHLIST_ST_TIME_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One instant: a date, a time of day and two GPS counters, kept in step by Increase_Clock.
typedef struct ST_TIME {
    uint32_t clock;     // time of day as HHMMSS, [0, 235959]
    int32_t count;      // seconds since midnight, [0, 86399]
    uint32_t date;      // (yyyy * 100 + mm) * 100 + dd
    int32_t gps_count;  // seconds since 1980-01-06 00:00, negative before it, wraps modulo 2^32
    int32_t week_count; // seconds since Sunday 00:00 of the GPS week, [0, 604799]
    int32_t week;       // day counter modulo 7 moved with the date, [0, 6]; read by nobody
    int32_t yyyy;       // year
    int32_t mm;         // month, [1, 12]
    int32_t dd;         // day of month, [1, 31]
} ST_TIME;

// Day names indexed by the code of Week_culc; 7, the code for "outside its range", is "N/A".
// Defined in the library: "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "N/A".
extern const char* const WEEK_ARR[8];

// Sets all nine fields to 0.
void Time_init(ST_TIME* TIME);

// Splits a yyyymmdd number into date, yyyy, mm and dd, and sets week_count and gps_count to
// 00:00 of that day: the true GPS seconds of week and seconds since the epoch (gps_count wraps
// modulo 2^32). Leaves clock, count and week as they are. A number that is no real date is
// stored as it splits; its counters are those of the day it runs on to (2010-02-31 counts as
// 2010-03-03).
void Set_yyyy_mm_dd(ST_TIME* TIME, uint32_t date);

// Returns the day of the week of yyyy-mm-dd, 0 = Sunday ... 6 = Saturday, when the date number
// (yyyy * 100 + mm) * 100 + dd, modulo 2^32, lies within 20000102 ... 20991230 (for real dates
// 2000-01-02 to 2099-12-30), and 7 ("N/A" in WEEK_ARR) for any other number. The number is
// tested, not the day: fields outside their ranges whose number passes get the weekday of the
// day they run on to (2010-13-05 counts as 2011-01-05).
int8_t Week_culc(const ST_TIME* TIME);

// Returns the Julian date at 00:00 of yyyy-mm-dd (2444244.5 for 1980-01-06); exact for every
// Gregorian date of years 1 to 9999.
double yyyymmdd_to_Julius(const ST_TIME* TIME);

// Returns seconds since midnight k as HHMMSS (45296 gives 123456); hours are not folded at 24.
// The result is taken modulo 2^32: exact up to k = 1546189199 (429496:59:59), wrapping above.
uint32_t Count_to_Clock(uint32_t k);

// Returns HHMMSS clock number k as seconds since midnight (123456 gives 45296); the inverse of
// Count_to_Clock on every valid clock number.
uint32_t Clock_to_Count(uint32_t k);

// Moves the record by increase_time seconds, forward or back, exactly for every step: count
// lands in [0, 86399], the date moves by the whole days carried or borrowed, week by the same
// days modulo 7, clock follows count, week_count is the floored remainder modulo 604800 and
// gps_count moves by the step modulo 2^32. A step that stays within the day leaves the date
// fields as they are, real or not; a step that crosses midnight first carries a month outside
// 1 ... 12 or a day outside the month into the year and month, so the record then holds a real
// date.
void Increase_Clock(ST_TIME* TIME, int32_t increase_time);

// Returns the day of the year of yyyy-mm-dd, 1 for 1 January.
int32_t Date2ddd(const ST_TIME* TIME);

// Returns the GPS week of yyyy-mm-dd: 0 from 1980-01-06 to 1980-01-12, -1 for the week before.
int32_t Date2GPSweek(const ST_TIME* TIME);

// Returns whether the yyyymmdd number names a real day of years 1 to 9999.
bool Is_real_date(uint32_t date);

#ifdef __cplusplus
}
#endif

#endif
