// Micro-benchmarks: the clock step and the cost of one epoch line.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/epoch_lines.hpp"
#include "time/st_time.hpp"

namespace {

ST_TIME record_at(std::uint32_t date) {
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, date);
    Increase_Clock(&t, 0);
    return t;
}

// Steps of one second, one day and about eight months, the last through the whole-day carry.
void BM_Step(benchmark::State& state) {
    const auto step = static_cast<std::int32_t>(state.range(0));
    ST_TIME t = record_at(20101022);
    for (auto _ : state) {
        Increase_Clock(&t, step);
        benchmark::DoNotOptimize(t);
        if (t.yyyy > 9000) t = record_at(20101022);
    }
}
BENCHMARK(BM_Step)->Arg(1)->Arg(86400)->Arg(20000000);

// One day of one-second lines through the writer into a sink that drops them; the rate is lines per second.
void BM_WriterLines(benchmark::State& state) {
    struct Discard final : ChunkSink {
        bool write(const char* data, std::size_t) override {
            benchmark::DoNotOptimize(data);
            return true;
        }
    } discard;
    for (auto _ : state) {
        ST_TIME t = record_at(20101022);
        benchmark::DoNotOptimize(write_epoch_lines(&t, 20101022, 1, "\n", discard));
    }
    state.SetItemsProcessed(state.iterations() * 86400);
}
BENCHMARK(BM_WriterLines);

// The same line formatted by snprintf, as a plain loop would.
void BM_SnprintfLine(benchmark::State& state) {
    ST_TIME t = record_at(20101022);
    char line[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(line, sizeof line, "%lu,%lu\n", static_cast<unsigned long>(t.date),
                                               static_cast<unsigned long>(t.week_count)));
        Increase_Clock(&t, 1);
        if (t.date > 20101022) t = record_at(20101022);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfLine);

} // namespace

BENCHMARK_MAIN();
