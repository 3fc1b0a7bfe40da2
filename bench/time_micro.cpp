// The time module per call, beside the conventional conversion (conventional_time.cpp) doing
// the same jobs: every function of the module, a date to GPS week and seconds of week, and steps
// of 30 s, 1 day + 17 s and 3 days + 17 s followed by reading the date and seconds of week.
// Both sides read the same inputs, dates spread evenly over 1980-01-06 to 2099-12-31 (the
// conventional conversion's range), in the same loop.
//
//   epochlist_time_bench [--reversed] [Google Benchmark flags]
//
// registers the benchmarks in the opposite order with --reversed, so that bench/compare.py
// --module can alternate which side of each pair runs first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conventional_time.hpp"
#include "time/st_time.hpp"

namespace {

constexpr std::size_t N = 4096; // inputs cycled through, a power of two
constexpr std::size_t MASK = N - 1;
constexpr std::int64_t FIRST = 315964800;   // 1980-01-06 00:00, seconds since 1970
constexpr std::int64_t LAST = 4102358400;   // 2099-12-31 00:00

struct Inputs {
    std::array<std::uint32_t, N> dates{};          // yyyymmdd
    std::array<ConventionalEpoch, N> epochs{};     // the same dates as fields
    std::array<std::int64_t, N> times{};           // the same dates' midnights since 1970
    std::array<ST_TIME, N> records{};              // reset records set to the same dates
    std::array<std::uint32_t, N> counts{};         // seconds of day
    std::array<std::uint32_t, N> clocks{};         // the same as HHMMSS
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs r;
        std::uint64_t x = 88172645463325252u; // xorshift64, a fixed sequence
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        for (std::size_t i = 0; i < N; ++i) {
            const auto day = static_cast<std::int64_t>(next() % static_cast<std::uint64_t>((LAST - FIRST) / 86400 + 1));
            r.times[i] = FIRST + day * 86400;
            r.epochs[i] = conventional_time_to_epoch(r.times[i]);
            const ConventionalEpoch& e = r.epochs[i];
            r.dates[i] = static_cast<std::uint32_t>((e.year * 100 + e.month) * 100 + e.day);
            Time_init(&r.records[i]);
            Set_yyyy_mm_dd(&r.records[i], r.dates[i]);
            r.counts[i] = static_cast<std::uint32_t>(next() % 86400);
            r.clocks[i] = r.counts[i] / 3600 * 10000 + r.counts[i] / 60 % 60 * 100 + r.counts[i] % 60;
        }
        return r;
    }();
    return in;
}

// A function of the module applied to the i-th input.
template <class F>
void each_input(benchmark::State& state, F f) {
    const Inputs& in = inputs();
    std::size_t i = 0;
    for (auto _ : state) {
        f(in, i & MASK);
        ++i;
    }
}

ST_TIME record_at(std::uint32_t date) {
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, date);
    return t;
}

// Steps of `step` seconds from 1980-01-06 00:00, each followed by reading the date and the
// seconds of week, back to the start after 2099.
void module_step(benchmark::State& state, std::int32_t step) {
    ST_TIME t = record_at(19800106);
    for (auto _ : state) {
        Increase_Clock(&t, step);
        benchmark::DoNotOptimize(t.date);
        benchmark::DoNotOptimize(t.week_count);
        if (t.yyyy > 2099) t = record_at(19800106);
    }
}

void conventional_step(benchmark::State& state, std::int32_t step) {
    std::int64_t t = FIRST;
    for (auto _ : state) {
        t += step;
        const ConventionalEpoch e = conventional_time_to_epoch(t);
        std::int32_t seconds_of_week = 0;
        benchmark::DoNotOptimize(conventional_gps_week(t, &seconds_of_week));
        const auto date = static_cast<std::uint32_t>((e.year * 100 + e.month) * 100 + e.day);
        benchmark::DoNotOptimize(date);
        benchmark::DoNotOptimize(seconds_of_week);
        if (e.year > 2099) t = FIRST;
    }
}

// name followed by the step, built by appending: GCC 12 warns wrongly about operator+ here.
std::string with_step(const char* name, std::int32_t step) {
    std::string s = name;
    s += std::to_string(step);
    return s;
}

struct Entry {
    std::string name;
    std::function<void(benchmark::State&)> run;
};

std::vector<Entry> entries() {
    std::vector<Entry> e;
    // The compound uses, each beside the conventional conversion doing the same.
    e.push_back({"module/date_to_gps_week", [](benchmark::State& s) {
                     ST_TIME t;
                     Time_init(&t);
                     each_input(s, [&t](const Inputs& in, std::size_t i) {
                         Set_yyyy_mm_dd(&t, in.dates[i]);
                         benchmark::DoNotOptimize(Date2GPSweek(&t));
                         benchmark::DoNotOptimize(t.week_count);
                     });
                 }});
    e.push_back({"conventional/date_to_gps_week", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         const std::uint32_t n = in.dates[i];
                         const ConventionalEpoch epoch{static_cast<int>(n / 10000), static_cast<int>(n / 100 % 100),
                                                       static_cast<int>(n % 100), 0, 0, 0};
                         std::int32_t seconds_of_week = 0;
                         benchmark::DoNotOptimize(
                             conventional_gps_week(conventional_epoch_to_time(epoch), &seconds_of_week));
                         benchmark::DoNotOptimize(seconds_of_week);
                     });
                 }});
    for (const std::int32_t step : {30, 86400 + 17, 3 * 86400 + 17}) {
        e.push_back({with_step("module/step_and_read/", step), [step](benchmark::State& s) { module_step(s, step); }});
        e.push_back({with_step("conventional/step_and_read/", step),
                     [step](benchmark::State& s) { conventional_step(s, step); }});
    }
    // The conventional conversion on its own, the yardstick of every function below.
    e.push_back({"conventional/epoch_to_time", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(conventional_epoch_to_time(in.epochs[i]));
                     });
                 }});
    e.push_back({"conventional/time_to_epoch", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(conventional_time_to_epoch(in.times[i]));
                     });
                 }});
    // Every function of the module.
    e.push_back({"module/Time_init", [](benchmark::State& s) {
                     ST_TIME t;
                     each_input(s, [&t](const Inputs&, std::size_t) {
                         Time_init(&t);
                         benchmark::DoNotOptimize(t);
                     });
                 }});
    e.push_back({"module/Set_yyyy_mm_dd", [](benchmark::State& s) {
                     ST_TIME t;
                     Time_init(&t);
                     each_input(s, [&t](const Inputs& in, std::size_t i) {
                         Set_yyyy_mm_dd(&t, in.dates[i]);
                         benchmark::DoNotOptimize(t);
                     });
                 }});
    e.push_back({"module/Week_culc", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Week_culc(&in.records[i]));
                     });
                 }});
    e.push_back({"module/yyyymmdd_to_Julius", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(yyyymmdd_to_Julius(&in.records[i]));
                     });
                 }});
    e.push_back({"module/Date2ddd", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Date2ddd(&in.records[i]));
                     });
                 }});
    e.push_back({"module/Date2GPSweek", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Date2GPSweek(&in.records[i]));
                     });
                 }});
    e.push_back({"module/Count_to_Clock", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Count_to_Clock(in.counts[i]));
                     });
                 }});
    e.push_back({"module/Clock_to_Count", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Clock_to_Count(in.clocks[i]));
                     });
                 }});
    e.push_back({"module/Is_real_date", [](benchmark::State& s) {
                     each_input(s, [](const Inputs& in, std::size_t i) {
                         benchmark::DoNotOptimize(Is_real_date(in.dates[i]));
                     });
                 }});
    // Steps without the reading, both ways, and one across many years.
    for (const std::int32_t step : {30, -30, 86400 + 17, -86400 - 17, 3 * 86400 + 17, -3 * 86400 - 17, 20000000}) {
        e.push_back({with_step("module/Increase_Clock/", step), [step](benchmark::State& s) {
                         ST_TIME t = record_at(20400101);
                         for (auto _ : s) {
                             Increase_Clock(&t, step);
                             benchmark::DoNotOptimize(t);
                             if (t.yyyy > 2099 || t.yyyy < 1980) t = record_at(20400101);
                         }
                     }});
    }
    return e;
}

} // namespace

int main(int argc, char** argv) {
    bool reversed = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reversed") == 0) {
            reversed = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    std::vector<Entry> all = entries();
    if (reversed) std::reverse(all.begin(), all.end());
    for (Entry& entry : all) benchmark::RegisterBenchmark(entry.name.c_str(), entry.run);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
