// Uses the installed time module through the same include line as the project's own code.
#include <cstdio>

#include "time/st_time.hpp"

int main() {
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, 20101022);
    Increase_Clock(&t, 3600);
    if (t.week_count != 435600 || Date2GPSweek(&t) != 1606 || WEEK_ARR[Week_culc(&t)][0] != 'F') return 1;
    std::puts("consumer ok");
    return 0;
}
