// Expected values from std::chrono's civil calendar, independent of the time module.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "time/st_time.hpp"

namespace civil {

using namespace std::chrono;

inline constexpr sys_days GPS_EPOCH = sys_days{year{1980} / January / 6};

inline year_month_day ymd_of(std::uint32_t yyyymmdd) {
    return year{static_cast<int>(yyyymmdd / 10000)} / month{yyyymmdd / 100 % 100} / day{yyyymmdd % 100};
}

inline std::uint32_t number_of(year_month_day ymd) {
    return static_cast<std::uint32_t>(static_cast<int>(ymd.year())) * 10000u +
           static_cast<unsigned>(ymd.month()) * 100u + static_cast<unsigned>(ymd.day());
}

// The record fields a correct module holds at instant t (week is left out: it counts days moved).
struct Fields {
    std::uint32_t date;
    std::int32_t yyyy, mm, dd;
    std::int32_t count;
    std::uint32_t clock;
    std::int32_t week_count;
    std::int32_t gps_count;
};

inline Fields fields_at(sys_seconds t) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    const std::int64_t since_epoch = (t - GPS_EPOCH).count();
    std::int64_t in_week = since_epoch % 604800;
    if (in_week < 0) in_week += 604800;
    return {number_of(ymd),
            static_cast<int>(ymd.year()),
            static_cast<std::int32_t>(static_cast<unsigned>(ymd.month())),
            static_cast<std::int32_t>(static_cast<unsigned>(ymd.day())),
            static_cast<std::int32_t>((t - day).count()),
            static_cast<std::uint32_t>(hms.hours().count() * 10000 + hms.minutes().count() * 100 +
                                       hms.seconds().count()),
            static_cast<std::int32_t>(in_week),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(since_epoch))};
}

inline Fields fields_of(const ST_TIME& t) {
    return {t.date, t.yyyy, t.mm, t.dd, t.count, t.clock, t.week_count, t.gps_count};
}

inline bool operator==(const Fields& a, const Fields& b) {
    return a.date == b.date && a.yyyy == b.yyyy && a.mm == b.mm && a.dd == b.dd && a.count == b.count &&
           a.clock == b.clock && a.week_count == b.week_count && a.gps_count == b.gps_count;
}

inline std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << "{date " << f.date << ", count " << f.count << ", clock " << f.clock << ", week_count "
              << f.week_count << ", gps_count " << f.gps_count << "}";
}

// A reset record set to yyyymmdd and stepped to sec_of_day seconds past midnight.
inline ST_TIME record_at(std::uint32_t yyyymmdd, std::int32_t sec_of_day = 0) {
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, yyyymmdd);
    Increase_Clock(&t, sec_of_day);
    return t;
}

// The epoch file that START END OFFSET INTERVAL ask for, computed from the calendar: a line
// "yyyymmdd,seconds into the GPS week" for each sample from START's midnight plus OFFSET, every
// INTERVAL seconds, through the last sample on END; each line ends with line_break. GPS weeks
// start on Sunday at 00:00.
inline std::string epoch_list(std::int32_t start, std::int32_t end, std::int32_t offset, std::int32_t interval,
                              const std::string& line_break) {
    const sys_days last{ymd_of(static_cast<std::uint32_t>(end))};
    std::string text;
    for (sys_seconds t = sys_days{ymd_of(static_cast<std::uint32_t>(start))} + seconds{offset};
         floor<days>(t) <= last; t += seconds{interval}) {
        const sys_days day = floor<days>(t);
        const long long into_week = weekday{day}.c_encoding() * 86400LL + (t - day).count();
        text.append(std::to_string(number_of(year_month_day{day}))).append(1, ',').append(std::to_string(into_week));
        text.append(line_break);
    }
    return text;
}

} // namespace civil
