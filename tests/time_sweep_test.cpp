// Every day from 0001-01-01 to 9999-12-31 against the tests' own calendar: setting, the
// weekday code, the Julian date, the day of year, the GPS week and steps of all sizes.
#include <gtest/gtest.h>

#include <climits>

#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

// Steps tried in turn, one per day, each from a different time of day.
constexpr std::int32_t STEPS[] = {1, -1, 43200, -43201, 86399, -86399, 172800 + 17, -172800 - 5,
                                  604800, -604801, 86400 * 400 + 3, -86400 * 1096, INT32_MAX, INT32_MIN};
constexpr std::int32_t START_SECONDS[] = {0, 1, 3599, 43200, 86399};

class Sweep : public testing::Test {
protected:
    // Reports the first mismatches only: one wrong formula would otherwise print millions.
    template <class A, class B>
    bool same(const A& got, const B& want, const char* what, std::uint32_t date, std::int32_t step = 0) {
        if (got == want) return true;
        if (++failures_ <= 10)
            ADD_FAILURE() << what << " for " << date << " step " << step << ": got " << got << ", want " << want;
        return false;
    }
    int failures_ = 0;
};

TEST_F(Sweep, EveryDayOfYears1To9999) {
    const civil::Day first = civil::day_of({1, 1, 1});
    const civil::Day last = civil::day_of({9999, 12, 31});
    const civil::Day week_culc_from = civil::day_of({2000, 1, 2});
    const civil::Day week_culc_to = civil::day_of({2099, 12, 30});
    std::size_t i = 0;
    for (civil::Day day = first; day <= last && failures_ <= 10; ++day, ++i) {
        const civil::Date ymd = civil::date_of(day);
        const std::uint32_t date = civil::number_of(ymd);
        ST_TIME t;
        Time_init(&t);
        Set_yyyy_mm_dd(&t, date);
        same(civil::fields_of(t), civil::fields_at(day * 86400), "Set_yyyy_mm_dd", date);
        same(Is_real_date(date), true, "Is_real_date", date);

        const bool in_range = day >= week_culc_from && day <= week_culc_to;
        same(int{Week_culc(&t)}, in_range ? civil::weekday(day) : 7, "Week_culc", date);
        same(yyyymmdd_to_Julius(&t), static_cast<double>(day) + 2440587.5, "yyyymmdd_to_Julius", date);
        same(Date2ddd(&t), static_cast<std::int32_t>(day - civil::day_of({ymd.y, 1, 1}) + 1), "Date2ddd", date);
        same(Date2GPSweek(&t), static_cast<std::int32_t>(civil::floor_div(day - civil::GPS_EPOCH, 7)),
             "Date2GPSweek", date);

        for (const std::int32_t step : {86400, -86400, STEPS[i % std::size(STEPS)]}) {
            const std::int32_t sec = step == 86400 || step == -86400 ? 0 : START_SECONDS[i % std::size(START_SECONDS)];
            ST_TIME s = t;
            Increase_Clock(&s, sec);
            const std::int32_t week_before = s.week;
            Increase_Clock(&s, step);
            const civil::Seconds end = day * 86400 + sec + step;
            same(civil::fields_of(s), civil::fields_at(end), "Increase_Clock", date, step);
            const auto moved = civil::floor_div(end, 86400) - day;
            same(s.week, static_cast<std::int32_t>(((week_before + moved) % 7 + 7) % 7), "week", date, step);
        }
    }
    EXPECT_EQ(failures_, 0);
}

} // namespace
