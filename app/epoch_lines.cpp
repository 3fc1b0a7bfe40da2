#include "app/epoch_lines.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace {

// Output is gathered in one buffer and handed to the stream in whole chunks: fewer, larger
// writes make long lists faster, and gains level off by 1 MiB. A shorter list gets a buffer of
// its own size instead, left uninitialised, so that a short run touches only the pages its
// lines fill: page faults are a large part of a short list's run. The figures are in
// docs/performance.md.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Bytes one line advances the output by at most: a date of up to 10 digits, a comma, seconds of
// week of up to 6 digits and a line break of up to 2 bytes.
constexpr std::size_t LINE_ADVANCE = 19;

// Bytes past its start that writing one line may touch: a 16-byte copy of the date prefix, then
// 4-byte copies of the seconds and a 2-byte copy of the line break.
constexpr std::size_t LINE_ROOM = 32;

// 0 ... 999 as text, each in 4 bytes: without leading zeros (and its length), and zero-padded
// to three digits. Copying all 4 bytes and advancing by the length needs no loop.
struct Thousands {
    char plain[1000][4];
    std::uint8_t plain_len[1000];
    char padded[1000][4];
};

constexpr Thousands make_thousands() {
    Thousands t{};
    for (unsigned v = 0; v < 1000; ++v) {
        const char d[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                           static_cast<char>('0' + v % 10)};
        const unsigned len = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        for (unsigned i = 0; i < 3; ++i) t.padded[v][i] = d[i];
        for (unsigned i = 0; i < len; ++i) t.plain[v][i] = d[3 - len + i];
        t.plain_len[v] = static_cast<std::uint8_t>(len);
    }
    return t;
}

constexpr Thousands THOUSANDS = make_thousands();

// Writes seconds of week thousands * 1000 + units (thousands below 1000) and returns the end.
char* put_seconds(char* p, std::uint32_t thousands, std::uint32_t units) {
    if (thousands == 0) {
        std::memcpy(p, THOUSANDS.plain[units], 4);
        return p + THOUSANDS.plain_len[units];
    }
    std::memcpy(p, THOUSANDS.plain[thousands], 4);
    p += THOUSANDS.plain_len[thousands];
    std::memcpy(p, THOUSANDS.padded[units], 4);
    return p + 3;
}

// Returns the size of the buffer for the lines from *rec through the last sample dated fin_date:
// room for all of them, at most CHUNK. The loop flushes a full buffer whatever its size, so
// this count decides only how many chunks the list goes out in, never its bytes.
std::size_t buffer_size(const ST_TIME& rec, std::uint32_t fin_date, std::int32_t interval) {
    ST_TIME fin;
    Time_init(&fin);
    Set_yyyy_mm_dd(&fin, fin_date);
    // Whole days, exact in a double, and bounded by the 32-bit years of any record.
    const auto days = static_cast<std::int64_t>(yyyymmdd_to_Julius(&fin) - yyyymmdd_to_Julius(&rec));
    // Seconds from the first sample to the end of the last day.
    const std::int64_t span = (days + 1) * 86400 - rec.count;
    const std::int64_t lines = span <= 0 ? 0 : (span - 1) / interval + 1;
    constexpr std::int64_t fit = (CHUNK - LINE_ROOM) / LINE_ADVANCE + 1;
    if (lines >= fit) return CHUNK;
    return static_cast<std::size_t>(std::max<std::int64_t>(lines, 1) - 1) * LINE_ADVANCE + LINE_ROOM;
}

// The lines left from *rec that share its date and whose seconds of week rise by exactly interval
// each: those before midnight and before the week folds.
std::int64_t lines_in_run(const ST_TIME& rec, std::int32_t interval) {
    const std::int64_t in_day = (86399 - std::int64_t{rec.count}) / interval + 1;
    const std::int64_t in_week = (604799 - std::int64_t{rec.week_count}) / interval + 1;
    return std::min(in_day, in_week);
}

} // namespace

std::uint64_t epoch_list_size(ST_TIME rec, std::uint32_t fin_date, std::int32_t interval,
                              std::string_view line_break) {
    const std::uint64_t eol = std::min<std::size_t>(line_break.size(), 2);
    std::uint64_t total = 0;
    while (rec.date <= fin_date) {
        char digits[16];
        const auto date_len = static_cast<std::uint64_t>(std::to_chars(digits, digits + sizeof digits, rec.date).ptr - digits);
        const std::int64_t run = lines_in_run(rec, interval);
        // Seconds of week w + k * interval for k below run: one digit each, and one more for
        // every power of ten a line reaches.
        const std::int64_t w = rec.week_count;
        std::int64_t digit_count = run;
        for (std::int64_t power = 10; power <= 100000; power *= 10) {
            const std::int64_t below = w >= power ? 0 : (power - w + interval - 1) / interval;
            digit_count += std::max<std::int64_t>(run - below, 0);
        }
        total += static_cast<std::uint64_t>(run) * (date_len + 1 + eol) + static_cast<std::uint64_t>(digit_count);
        Increase_Clock(&rec, static_cast<std::int32_t>(run * interval));
    }
    return total;
}

bool write_epoch_lines(ST_TIME* rec, std::uint32_t fin_date, std::int32_t interval,
                       std::string_view line_break, ChunkSink& sink) {
    // The break is copied as 2 bytes and the pointer advanced by its length.
    char eol[2] = {};
    const std::size_t eol_len = std::min(line_break.size(), sizeof eol);
    std::memcpy(eol, line_break.data(), eol_len);

    const std::size_t size = buffer_size(*rec, fin_date, interval);
    // Default-initialised: only the bytes the lines are written to are ever touched.
    const std::unique_ptr<char[]> buffer(new char[size]);
    char* const begin = buffer.get();
    char* const limit = begin + size - LINE_ROOM;
    char* p = begin;

    // "yyyymmdd," of the current date; empty until the first line.
    char prefix[16] = {};
    std::size_t prefix_len = 0;
    std::uint32_t prefix_date = 0;

    const auto step_thousands = static_cast<std::uint32_t>(interval) / 1000;
    const auto step_units = static_cast<std::uint32_t>(interval) % 1000;

    while (rec->date <= fin_date) {
        if (prefix_len == 0 || rec->date != prefix_date) {
            prefix_date = rec->date;
            // At most 10 digits and the comma: the 16-byte prefix always has room.
            char* e = std::to_chars(prefix, prefix + sizeof prefix, prefix_date).ptr;
            *e++ = ',';
            prefix_len = static_cast<std::size_t>(e - prefix);
        }
        // Lines go out in runs: the samples left before midnight and before the week folds share
        // the date, and their seconds of week rise by exactly interval each, so they are written
        // without stepping the record, which then makes one step past them. Formatting and
        // stepping per line would cost many times more (BM_WriterLines, docs/performance.md);
        // the tests compare these bytes with that plain loop.
        const std::int64_t run = lines_in_run(*rec, interval);
        // The seconds of week, below 604800, counted as thousands and units so that no line
        // needs a division.
        auto thousands = static_cast<std::uint32_t>(rec->week_count) / 1000;
        auto units = static_cast<std::uint32_t>(rec->week_count) % 1000;
        for (std::int64_t left = run; left > 0;) {
            if (p > limit) {
                if (!sink.write(begin, static_cast<std::size_t>(p - begin))) return false;
                p = begin;
            }
            const std::int64_t room = (limit - p) / static_cast<std::int64_t>(LINE_ADVANCE) + 1;
            for (std::int64_t n = std::min(left, room); n > 0; --n, --left) {
                std::memcpy(p, prefix, sizeof prefix);
                p = put_seconds(p + prefix_len, thousands, units);
                std::memcpy(p, eol, sizeof eol);
                p += eol_len;
                thousands += step_thousands;
                units += step_units;
                if (units >= 1000) {
                    units -= 1000;
                    ++thousands;
                }
            }
        }
        // run * interval is at most 86399 + interval when interval < 86400, else interval.
        Increase_Clock(rec, static_cast<std::int32_t>(run * interval));
    }
    const auto rest = static_cast<std::size_t>(p - begin);
    return rest == 0 || sink.write(begin, rest);
}
