// Start-up cost: what a run of a short list pays besides its lines. A change that makes small
// runs slow (a large buffer touched, a shared library more to load, more set-up calls) shows
// here, while the per-line benchmarks of epochlist_micro stay the same.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"

extern char** environ;

namespace {

// Where the lists go: a file in the build tree, on the disk the project's lists would go to.
const std::string TARGET = std::string(EPOCHLIST_BENCH_DIR) + "/startup-list.txt";

// Runs the program with standard output discarded; returns its wall time from start to end in
// seconds, or a negative number when it could not run or failed.
double whole_run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    const std::size_t n = xs.size();
    return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// Whole runs of epochlist into a new file, each paired with a run of the plain loop (one step
// and one fprintf per line) on the same list, in turns first. The time is epochlist's; the
// counters give the plain loop's median time and the median of the pairs' ratios, which load
// from elsewhere moves far less than either time. The argument is the interval: 21600 makes
// 4 lines, 30 the everyday 2,880.
void BM_WholeRun(benchmark::State& state) {
    const std::string interval = std::to_string(state.range(0));
    const std::vector<std::string> tool = {EPOCHLIST_EXE, "20101022", "20101022", "0", interval, TARGET};
    const std::vector<std::string> plain = {EPOCHLIST_BASELINE_EXE, "20101022", "20101022", "0", interval, TARGET};
    std::vector<double> tool_times, plain_times, ratios;
    for (auto _ : state) {
        double t[2] = {};
        for (int k = 0; k < 2; ++k) {
            const int which = (k + static_cast<int>(ratios.size())) % 2;
            std::remove(TARGET.c_str());
            t[which] = whole_run(which == 0 ? tool : plain);
        }
        if (t[0] < 0 || t[1] < 0) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(t[0]);
        tool_times.push_back(t[0]);
        plain_times.push_back(t[1]);
        ratios.push_back(t[0] / t[1]);
    }
    std::remove(TARGET.c_str());
    if (ratios.empty()) return;
    state.counters["epochlist_ms"] = median(tool_times) * 1e3;
    state.counters["plain_loop_ms"] = median(plain_times) * 1e3;
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_WholeRun)->Arg(21600)->Arg(30)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The command in this process on a 4-line list into a new file: parsing, the output file's
// set-up and commit, the writer's buffer and the messages, without the program's loading.
void BM_CommandFourLines(benchmark::State& state) {
    const std::string_view args[5] = {"20101022", "20101022", "0", "21600", TARGET};
    std::FILE* out = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        std::remove(TARGET.c_str());
        if (run_epochlist(args, out) != 0) {
            state.SkipWithError("the run failed");
            break;
        }
    }
    std::fclose(out);
    std::remove(TARGET.c_str());
}
BENCHMARK(BM_CommandFourLines)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
