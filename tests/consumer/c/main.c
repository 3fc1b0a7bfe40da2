/* A C99 program built against the installed time module with pkg-config. */
#include <stdio.h>
#include <string.h>

#include <epochlist/st_time.h>

static int failures = 0;

static void expect(const char* what, long long got, long long want) {
    if (got != want) {
        printf("%s: got %lld, want %lld\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    /* GPS week, day of the year and seconds of week at 00:00 of known days. */
    static const struct {
        uint32_t date;
        int32_t gps_week;
        int32_t ddd;
        int32_t week_count;
    } days[] = {
        {19800106u, 0, 6, 0},         /* the GPS epoch, a Sunday */
        {19990822u, 1024, 234, 0},    /* the first week rollover */
        {20101022u, 1606, 295, 432000},
        {20121231u, 1721, 366, 86400},
        {20240229u, 2303, 60, 345600},
    };
    ST_TIME t;
    size_t i;
    for (i = 0; i < sizeof days / sizeof days[0]; ++i) {
        char what[64];
        Time_init(&t);
        Set_yyyy_mm_dd(&t, days[i].date);
        snprintf(what, sizeof what, "%lu GPS week", (unsigned long)days[i].date);
        expect(what, Date2GPSweek(&t), days[i].gps_week);
        snprintf(what, sizeof what, "%lu day of year", (unsigned long)days[i].date);
        expect(what, Date2ddd(&t), days[i].ddd);
        snprintf(what, sizeof what, "%lu week_count", (unsigned long)days[i].date);
        expect(what, t.week_count, days[i].week_count);
    }

    /* Steps through a Saturday midnight into the next GPS week, and one second back. */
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
    expect("day name", strcmp(WEEK_ARR[Week_culc(&t)], "FRI"), 0);
    expect("Julian date * 2", (long long)(yyyymmdd_to_Julius(&t) * 2), 4910983);
    expect("Count_to_Clock", Count_to_Clock(45296u), 123456);
    expect("Clock_to_Count", Clock_to_Count(123456u), 45296);
    expect("Is_real_date(20120229)", Is_real_date(20120229u), 1);
    expect("Is_real_date(20100229)", Is_real_date(20100229u), 0);

    if (failures != 0) return 1;
    puts("C consumer ok");
    return 0;
}
