// Drives the command in-process with arbitrary texts for its four numbers. Each run must end in
// a refusal that leaves an existing file untouched, or in a file whose lines agree with
// std::chrono, and it must refuse exactly the inputs that an independent reading refuses.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "app/command.hpp"

namespace {

using namespace std::chrono;

// Lines written at the most; inputs that would write more are passed over.
constexpr std::int64_t MAX_LINES = 20000;

// Reads a whole number as strtol does, with white space allowed after it too.
std::optional<std::int32_t> oracle_number(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    for (const char* p = end; p != s + text.size(); ++p)
        if (*p != ' ' && (*p < '\t' || *p > '\r')) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<sys_days> oracle_date(std::int32_t v) {
    // chrono keeps years and days in narrow types: bound them before building the date.
    if (v < 10000 || v / 10000 > 9999) return std::nullopt;
    const year_month_day ymd{year{v / 10000}, month{static_cast<unsigned>(v / 100 % 100)},
                             day{static_cast<unsigned>(v % 100)}};
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of this process's own for the epoch file, removed at exit.
struct Scratch {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("epochlist-fuzz-" + std::to_string(getpid()));
    std::string path = (dir / "epochs.txt").string();
    std::FILE* out = std::fopen("/dev/null", "w");
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    // Four texts separated by newlines; a text may hold any other byte, NUL included.
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && texts.size() < 4) texts.emplace_back();
        else texts.back() += static_cast<char>(data[i]);
    }
    if (texts.size() != 4) return -1;

    // The independent reading: which inputs must be refused, and what a complete run writes.
    std::int32_t v[4] = {};
    bool refuse = false;
    for (int i = 0; i < 4; ++i) {
        const auto n = oracle_number(texts[static_cast<std::size_t>(i)]);
        if (!n) refuse = true;
        else v[i] = *n;
    }
    std::optional<sys_days> start, fin;
    if (!refuse) {
        start = oracle_date(v[0]);
        fin = oracle_date(v[1]);
        refuse = v[0] > v[1] || !start || !fin || v[3] < 1;
        // A first sample before 0001-01-01 00:00 has no date to write.
        if (!refuse) refuse = *start + seconds{v[2]} < sys_days{year{1} / January / 1};
    }
    std::string want;
    if (!refuse) {
        const std::int64_t span = (*fin - *start).count() * 86400 + 86400 - v[2];
        if (span / v[3] > MAX_LINES) return -1;
        const auto fin_number = static_cast<std::uint32_t>(v[1]);
        for (sys_seconds t = *start + seconds{v[2]};; t += seconds{v[3]}) {
            const year_month_day ymd{floor<days>(t)};
            const auto number = static_cast<std::uint32_t>(
                (std::int64_t{static_cast<int>(ymd.year())} * 100 + unsigned{ymd.month()}) * 100 + unsigned{ymd.day()});
            if (number > fin_number) break;
            const std::int64_t s = ((t - sys_days{year{1980} / January / 6}).count() % 604800 + 604800) % 604800;
            want += std::to_string(number) + "," + std::to_string(s) + "\n";
        }
    }

    { std::ofstream(scratch.path, std::ios::binary) << "kept\n"; }
    const std::vector<std::string_view> args = {texts[0], texts[1], texts[2], texts[3], scratch.path};
    const int status = run_epochlist(args, scratch.out);
    const std::string got = slurp(scratch.path);
    if (refuse ? (status != 1 || got != "kept\n") : (status != 0 || got != want)) std::abort();
    return 0;
}
