// The list oracle: the epoch file a run must write, computed from the tests' own calendar
// (civil.hpp), never from the program or the time module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "civil.hpp"

namespace oracle {

// The line break of the epoch file on this system.
#ifdef _WIN32
inline const std::string LINE_BREAK = "\r\n";
#else
inline const std::string LINE_BREAK = "\n";
#endif

// The epoch file that START END OFFSET INTERVAL ask for, computed from the calendar: a line
// "yyyymmdd,seconds into the GPS week" for each sample from START's midnight plus OFFSET, every
// INTERVAL seconds, through the last sample on END; each line ends with line_break. GPS weeks
// start on Sunday at 00:00.
inline std::string epoch_list(std::int32_t start, std::int32_t end, std::int32_t offset, std::int32_t interval,
                              const std::string& line_break) {
    using namespace civil;
    const Day last = day_of(date_of_number(static_cast<std::uint32_t>(end)));
    std::string text;
    for (Seconds t = seconds_at(static_cast<std::uint32_t>(start), offset); floor_div(t, 86400) <= last;
         t += interval) {
        const Day day = floor_div(t, 86400);
        const long long into_week = weekday(day) * 86400LL + (t - day * 86400);
        text.append(std::to_string(number_of(date_of(day)))).append(1, ',').append(std::to_string(into_week));
        text.append(line_break);
    }
    return text;
}

// The complete list that a run of args (START END OFFSET INTERVAL) writes, each line ending
// with line_break (the system's own when not given).
inline std::string complete_list(const std::vector<std::string>& args, const std::string& line_break = LINE_BREAK) {
    return epoch_list(std::stoi(args.at(0)), std::stoi(args.at(1)), std::stoi(args.at(2)), std::stoi(args.at(3)),
                      line_break);
}

} // namespace oracle
