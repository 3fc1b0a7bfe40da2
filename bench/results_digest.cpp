// A digest of every result of the time module over its whole input domains, to show that a
// rewrite of the module changes no result, bit for bit: build it against the module as it was and
// as it is, and compare the two outputs.
//
//   epochlist_results_digest            every 32-bit date number set and queried, every 32-bit
//                                       clock and count converted, 2^28 random records (any
//                                       32-bit fields) queried and stepped by random steps
//
// Against an earlier version of the module:
//   git show REV:time/st_time.cpp > /tmp/st_time_rev.cpp
//   c++ -std=c++20 -O2 -I time/include -I . bench/results_digest.cpp /tmp/st_time_rev.cpp -o /tmp/digest_rev
//   c++ -std=c++20 -O2 -I time/include -I . bench/results_digest.cpp time/st_time.cpp -o /tmp/digest_now
//   diff <(/tmp/digest_rev) <(/tmp/digest_now)
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "time/st_time.hpp"

namespace {

// FNV-1a over the bytes of each value.
struct Digest {
    std::uint64_t h = 14695981039346656037u;
    template <class T>
    void add(const T& v) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        for (const unsigned char b : bytes) h = (h ^ b) * 1099511628211u;
    }
    void add_record(const ST_TIME& t) {
        add(t.clock), add(t.count), add(t.date), add(t.gps_count), add(t.week_count), add(t.week), add(t.yyyy),
            add(t.mm), add(t.dd);
    }
};

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// A 32-bit field: mostly near the edges that matter (small values, the months, the days of a
// month, a year of the table and of date numbers), sometimes anything.
std::int32_t field(std::uint64_t r) {
    const auto small = static_cast<std::int32_t>((r >> 8) % 64) - 16;
    switch (r % 8) {
    case 0: return static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 32));
    case 1: return small;
    case 2: return 1900 + static_cast<std::int32_t>((r >> 8) % 300);
    case 3: return 429496 - small;
    case 4: return -32800 + small * 25;
    case 5: return INT32_MAX - small;
    case 6: return INT32_MIN + small + 16;
    default: return static_cast<std::int32_t>((r >> 8) % 10000);
    }
}

} // namespace

int main() {
    Digest dates, clocks, records;
    for (std::uint64_t v = 0; v <= UINT32_MAX; ++v) {
        ST_TIME t;
        Time_init(&t);
        Set_yyyy_mm_dd(&t, static_cast<std::uint32_t>(v));
        dates.add_record(t);
        dates.add(Week_culc(&t)), dates.add(yyyymmdd_to_Julius(&t)), dates.add(Date2ddd(&t)),
            dates.add(Date2GPSweek(&t)), dates.add(Is_real_date(static_cast<std::uint32_t>(v)));
        clocks.add(Count_to_Clock(static_cast<std::uint32_t>(v))), clocks.add(Clock_to_Count(static_cast<std::uint32_t>(v)));
    }
    std::printf("date numbers: %016llx\nclocks and counts: %016llx\n", static_cast<unsigned long long>(dates.h),
                static_cast<unsigned long long>(clocks.h));

    std::uint64_t seed = 20101022;
    for (std::uint32_t i = 0; i < (1u << 28); ++i) {
        ST_TIME t;
        Time_init(&t);
        t.yyyy = field(splitmix(seed));
        t.mm = field(splitmix(seed));
        t.dd = field(splitmix(seed));
        t.count = static_cast<std::int32_t>(splitmix(seed) % 86400);
        t.week = static_cast<std::int32_t>(splitmix(seed) % 7);
        const std::uint64_t r = splitmix(seed);
        t.week_count = static_cast<std::int32_t>(r % 604800);
        t.gps_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 32));
        t.date = (static_cast<std::uint32_t>(t.yyyy) * 100u + static_cast<std::uint32_t>(t.mm)) * 100u +
                 static_cast<std::uint32_t>(t.dd);
        records.add(Week_culc(&t)), records.add(yyyymmdd_to_Julius(&t)), records.add(Date2ddd(&t)),
            records.add(Date2GPSweek(&t));
        const std::uint64_t s = splitmix(seed);
        const std::int32_t steps[] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(s)),
                                      static_cast<std::int32_t>(s % 200000) - 100000,
                                      86400 * static_cast<std::int32_t>((s >> 40) % 9) - 4 * 86400};
        ST_TIME u = t;
        Increase_Clock(&u, steps[i % 3]);
        records.add_record(u);
    }
    std::printf("random records and steps: %016llx\n", static_cast<unsigned long long>(records.h));
    return 0;
}
