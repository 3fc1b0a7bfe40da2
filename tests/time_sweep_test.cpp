// Every day from 0001-01-01 to 9999-12-31 against std::chrono's civil calendar: setting, the
// weekday code, the Julian date, the day of year, the GPS week and steps of all sizes.
#include <gtest/gtest.h>

#include <climits>

#include "civil.hpp"
#include "time/st_time.hpp"

namespace {

using namespace std::chrono;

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
    const sys_days first = sys_days{year{1} / January / 1};
    const sys_days last = sys_days{year{9999} / December / 31};
    const sys_days week_culc_from = sys_days{year{2000} / January / 2};
    const sys_days week_culc_to = sys_days{year{2099} / December / 30};
    std::size_t i = 0;
    for (sys_days day = first; day <= last && failures_ <= 10; day += days{1}, ++i) {
        const year_month_day ymd{day};
        const std::uint32_t date = civil::number_of(ymd);
        ST_TIME t;
        Time_init(&t);
        Set_yyyy_mm_dd(&t, date);
        same(civil::fields_of(t), civil::fields_at(day), "Set_yyyy_mm_dd", date);
        same(Is_real_date(date), true, "Is_real_date", date);

        const unsigned weekday = std::chrono::weekday{day}.c_encoding();
        const bool in_range = day >= week_culc_from && day <= week_culc_to;
        same(int{Week_culc(&t)}, in_range ? static_cast<int>(weekday) : 7, "Week_culc", date);
        same(yyyymmdd_to_Julius(&t), static_cast<double>(day.time_since_epoch().count()) + 2440587.5,
             "yyyymmdd_to_Julius", date);
        same(Date2ddd(&t), static_cast<std::int32_t>((day - sys_days{ymd.year() / January / 1}).count() + 1),
             "Date2ddd", date);
        same(Date2GPSweek(&t), static_cast<std::int32_t>(floor<weeks>(day - civil::GPS_EPOCH).count()),
             "Date2GPSweek", date);

        for (const std::int32_t step : {86400, -86400, STEPS[i % std::size(STEPS)]}) {
            const std::int32_t sec = step == 86400 || step == -86400 ? 0 : START_SECONDS[i % std::size(START_SECONDS)];
            ST_TIME s = t;
            Increase_Clock(&s, sec);
            const std::int32_t week_before = s.week;
            Increase_Clock(&s, step);
            const sys_seconds start = day + seconds{sec};
            const sys_seconds end = start + seconds{step};
            same(civil::fields_of(s), civil::fields_at(end), "Increase_Clock", date, step);
            const auto moved = (floor<days>(end) - day).count();
            same(s.week, static_cast<std::int32_t>(((week_before + moved) % 7 + 7) % 7), "week", date, step);
        }
    }
    EXPECT_EQ(failures_, 0);
}

// The calendar repeats every 400 years: 146097 days, a whole number of weeks. The fields of
// instant t moved forward by `eras` such cycles.
civil::Fields shifted(civil::Fields f, std::int32_t eras) {
    f.yyyy += 400 * eras;
    f.date = (static_cast<std::uint32_t>(f.yyyy) * 100u + static_cast<std::uint32_t>(f.mm)) * 100u +
             static_cast<std::uint32_t>(f.dd);
    f.gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.gps_count) +
                                            static_cast<std::uint32_t>(std::int64_t{146097} * 86400 * eras));
    return f;
}

// Years far from today: from the earliest std::chrono holds on, and the last ones a date number
// holds, checked against the same days a whole number of 400-year cycles earlier. Setting,
// every query and steps of 68 years either way; where no date number reaches, the record is
// set field by field.
TEST_F(Sweep, YearsFarFromToday) {
    struct Span {
        std::int32_t first, last; // years
        std::int32_t eras;        // cycles of 400 years from the days std::chrono checks
    };
    for (const Span span : {Span{-32800, -32000, -1}, Span{429095, 429496, 1067}}) {
        const sys_days from = sys_days{year{span.first - 400 * span.eras} / January / 1};
        const sys_days to = sys_days{year{span.last - 400 * span.eras} / December / 31};
        std::size_t i = 0;
        for (sys_days day = from; day <= to && failures_ <= 10; day += days{1}, ++i) {
            const year_month_day ymd{day};
            const civil::Fields want = shifted(civil::fields_at(day), span.eras);
            ST_TIME t;
            Time_init(&t);
            if (want.yyyy >= 0) {
                Set_yyyy_mm_dd(&t, want.date);
                same(civil::fields_of(t), want, "Set_yyyy_mm_dd", want.date);
            } else {
                t.yyyy = want.yyyy;
                t.mm = want.mm;
                t.dd = want.dd;
                t.date = want.date;
                t.week_count = want.week_count;
                t.gps_count = want.gps_count;
            }
            const std::int64_t since_1970 = day.time_since_epoch().count() + std::int64_t{146097} * span.eras;
            same(Week_culc(&t), std::int8_t{7}, "Week_culc", want.date);
            same(yyyymmdd_to_Julius(&t), static_cast<double>(since_1970) + 2440587.5, "yyyymmdd_to_Julius", want.date);
            same(Date2ddd(&t), static_cast<std::int32_t>((day - sys_days{ymd.year() / January / 1}).count() + 1),
                 "Date2ddd", want.date);
            const std::int64_t since_epoch = since_1970 - (civil::GPS_EPOCH.time_since_epoch().count());
            same(Date2GPSweek(&t), static_cast<std::int32_t>(since_epoch >= 0 ? since_epoch / 7 : (since_epoch - 6) / 7),
                 "Date2GPSweek", want.date);

            const std::int32_t step = i % 2 == 0 ? INT32_MAX : INT32_MIN;
            const std::int32_t sec = START_SECONDS[i % std::size(START_SECONDS)];
            ST_TIME s = t;
            Increase_Clock(&s, sec);
            Increase_Clock(&s, step);
            same(civil::fields_of(s), shifted(civil::fields_at(day + seconds{sec} + seconds{step}), span.eras),
                 "Increase_Clock", want.date, step);
        }
    }
    EXPECT_EQ(failures_, 0);
}

} // namespace
