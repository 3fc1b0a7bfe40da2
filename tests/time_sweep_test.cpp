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

// The record moved forward by `eras` cycles of 400 years: the calendar repeats after each, 146097
// days, a whole number of weeks, so only the year, the date number and the GPS seconds change.
ST_TIME moved_by_eras(ST_TIME t, std::int32_t eras) {
    t.yyyy += 400 * eras;
    t.date = (static_cast<std::uint32_t>(t.yyyy) * 100u + static_cast<std::uint32_t>(t.mm)) * 100u +
             static_cast<std::uint32_t>(t.dd);
    t.gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.gps_count) +
                                            static_cast<std::uint32_t>(std::int64_t{146097} * 86400 * eras));
    return t;
}

// Years far from today hold what the same days whole 400-year cycles nearer hold, which the sweep
// above checks against the calendar: from -32800, where a 68-year step back meets the floor of the
// fast conversions' day count, and the last 402 years a date number holds. Setting, every query
// and steps of 2^31 s either way; where no date number reaches, the record is set field by field.
TEST_F(Sweep, YearsFarFromTodayRepeatTheCalendar) {
    struct Span {
        std::int32_t first, last; // years
        std::int32_t eras;        // cycles of 400 years from the years the sweep checks
    };
    std::size_t i = 0;
    for (const Span span : {Span{-32800, -32000, -83}, Span{429095, 429496, 1067}}) {
        for (std::int32_t y = span.first - 400 * span.eras; y <= span.last - 400 * span.eras; ++y)
            for (std::uint32_t md = 101; md <= 1231 && failures_ <= 10; ++md) {
                const std::uint32_t nearby_date = static_cast<std::uint32_t>(y) * 10000u + md;
                if (!Is_real_date(nearby_date)) continue;
                const ST_TIME nearby = civil::record_at(nearby_date);
                const ST_TIME want = moved_by_eras(nearby, span.eras);
                ST_TIME distant;
                Time_init(&distant);
                if (want.yyyy >= 0) {
                    Set_yyyy_mm_dd(&distant, want.date);
                } else {
                    distant.yyyy = want.yyyy;
                    distant.mm = want.mm;
                    distant.dd = want.dd;
                    distant.date = want.date;
                    distant.week_count = want.week_count;
                    distant.gps_count = want.gps_count;
                }
                same(civil::fields_of(distant), civil::fields_of(want), "Set_yyyy_mm_dd", want.date);
                same(int{Week_culc(&distant)}, 7, "Week_culc", want.date);
                same(yyyymmdd_to_Julius(&distant), yyyymmdd_to_Julius(&nearby) + 146097.0 * span.eras, "yyyymmdd_to_Julius",
                     want.date);
                same(Date2ddd(&distant), Date2ddd(&nearby), "Date2ddd", want.date);
                same(Date2GPSweek(&distant), Date2GPSweek(&nearby) + 20871 * span.eras, "Date2GPSweek", want.date);

                const std::int32_t step = i % 2 == 0 ? INT32_MAX : INT32_MIN;
                const std::int32_t sec = START_SECONDS[i++ % std::size(START_SECONDS)];
                ST_TIME distant_step = distant;
                ST_TIME nearby_step = nearby;
                for (const std::int32_t s : {sec, step}) {
                    Increase_Clock(&distant_step, s);
                    Increase_Clock(&nearby_step, s);
                }
                same(civil::fields_of(distant_step), civil::fields_of(moved_by_eras(nearby_step, span.eras)),
                     "Increase_Clock", want.date, step);
                same(distant_step.week, nearby_step.week, "week", want.date, step);
            }
    }
    EXPECT_EQ(failures_, 0);
}

} // namespace
