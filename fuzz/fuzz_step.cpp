// Drives Increase_Clock with arbitrary records and steps, and checks what every step must keep:
// count within the day, clock as its HHMMSS, both GPS counters moved by the step, the week
// counter and a real date after any midnight, and for a record on a real date the date that
// std::chrono gives.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "time/st_time.hpp"

namespace {

using namespace std::chrono;

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ST_TIME t;
    std::int32_t step = 0;
    if (size < sizeof t + sizeof step) return -1;
    std::memcpy(&t, data, sizeof t);
    std::memcpy(&step, data + sizeof t, sizeof step);
    const ST_TIME before = t;
    Increase_Clock(&t, step);

    check(t.count >= 0 && t.count < 86400);
    const auto c = static_cast<std::uint32_t>(t.count);
    check(t.clock == c / 3600 * 10000 + c / 60 % 60 * 100 + c % 60);
    check(static_cast<std::uint32_t>(t.gps_count) ==
          static_cast<std::uint32_t>(before.gps_count) + static_cast<std::uint32_t>(step));
    check(t.week_count >= 0 && t.week_count < 604800);
    check((std::int64_t{t.week_count} - before.week_count - step) % 604800 == 0);

    const std::int64_t moved_days = std::int64_t{before.count} + step < 0
                                        ? -((-(std::int64_t{before.count} + step) + 86399) / 86400)
                                        : (std::int64_t{before.count} + step) / 86400;
    if (moved_days == 0) {
        check(t.yyyy == before.yyyy && t.mm == before.mm && t.dd == before.dd && t.date == before.date &&
              t.week == before.week);
        return 0;
    }
    check(t.week >= 0 && t.week < 7);
    check(t.date == (static_cast<std::uint32_t>(t.yyyy) * 100u + static_cast<std::uint32_t>(t.mm)) * 100u +
                        static_cast<std::uint32_t>(t.dd));
    check(t.mm >= 1 && t.mm <= 12 && t.dd >= 1);
    // chrono keeps years and days in narrow types: bound them before building the date.
    const bool plain = before.yyyy >= -30000 && before.yyyy <= 30000 && before.mm >= 1 && before.mm <= 12 &&
                       before.dd >= 1 && before.dd <= 31;
    const year_month_day old{year{plain ? before.yyyy : 0}, month{static_cast<unsigned>(plain ? before.mm : 1)},
                             day{static_cast<unsigned>(plain ? before.dd : 1)}};
    if (plain && old.ok()) {
        const year_month_day now{sys_days{old} + days{moved_days}};
        check(now.ok() && t.yyyy == static_cast<int>(now.year()) && t.mm == static_cast<int>(unsigned{now.month()}) &&
              t.dd == static_cast<int>(unsigned{now.day()}));
    } else {
        check(t.dd <= 31);
    }
    return 0;
}
