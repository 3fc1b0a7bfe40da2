// A C++11 program built against the installed time module found by find_package.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <epochlist/st_time.h>

// The package must leave this project at the standard it chose.
static_assert(__cplusplus == 201103L, "built as C++11");

namespace {

int failures = 0;

void expect(const char* what, long long got, long long want) {
    if (got != want) {
        std::printf("%s: got %lld, want %lld\n", what, got, want);
        ++failures;
    }
}

} // namespace

int main() {
    // GPS week, day of the year and seconds of week at 00:00 of known days.
    struct Day {
        std::uint32_t date;
        std::int32_t gps_week;
        std::int32_t ddd;
        std::int32_t week_count;
    };
    const Day days[] = {
        {19800106u, 0, 6, 0},      // the GPS epoch, a Sunday
        {19990822u, 1024, 234, 0}, // the first week rollover
        {20101022u, 1606, 295, 432000},
        {20121231u, 1721, 366, 86400},
        {20240229u, 2303, 60, 345600},
    };
    ST_TIME t;
    for (const Day& d : days) {
        Time_init(&t);
        Set_yyyy_mm_dd(&t, d.date);
        char what[64];
        std::snprintf(what, sizeof what, "%lu GPS week", static_cast<unsigned long>(d.date));
        expect(what, Date2GPSweek(&t), d.gps_week);
        std::snprintf(what, sizeof what, "%lu day of year", static_cast<unsigned long>(d.date));
        expect(what, Date2ddd(&t), d.ddd);
        std::snprintf(what, sizeof what, "%lu week_count", static_cast<unsigned long>(d.date));
        expect(what, t.week_count, d.week_count);
    }

    // Steps through a Saturday midnight into the next GPS week, and one second back.
    Time_init(&t);
    Set_yyyy_mm_dd(&t, 20101022u);
    Increase_Clock(&t, 3600);
    expect("+3600 week_count", t.week_count, 435600);
    expect("+3600 clock", t.clock, 10000);
    Increase_Clock(&t, 82800 + 86399);
    expect("to Saturday 23:59:59 date", t.date, 20101023);
    expect("to Saturday 23:59:59 week_count", t.week_count, 604799);
    Increase_Clock(&t, 1);
    expect("+1 date", t.date, 20101024);
    expect("+1 week_count", t.week_count, 0);
    expect("+1 GPS week", Date2GPSweek(&t), 1607);
    Increase_Clock(&t, -1);
    expect("-1 date", t.date, 20101023);
    expect("-1 week_count", t.week_count, 604799);

    Set_yyyy_mm_dd(&t, 20101022u);
    expect("day name", std::strcmp(WEEK_ARR[Week_culc(&t)], "FRI"), 0);
    expect("Julian date * 2", static_cast<long long>(yyyymmdd_to_Julius(&t) * 2), 4910983);
    expect("Count_to_Clock", Count_to_Clock(45296u), 123456);
    expect("Clock_to_Count", Clock_to_Count(123456u), 45296);
    expect("Is_real_date(20120229)", Is_real_date(20120229u), 1);
    expect("Is_real_date(20100229)", Is_real_date(20100229u), 0);

    if (failures != 0) return 1;
    std::puts("C++ consumer ok");
    return 0;
}
