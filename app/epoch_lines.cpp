#include "app/epoch_lines.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Output is gathered in one buffer and handed to the stream in whole chunks. 256 KiB chunks
// reached the speed of dd bs=1M on a 499 MB list; smaller ones cost more system calls.
constexpr std::size_t CHUNK = std::size_t{1} << 18;

// Room one line may take: a 16-byte copy of the date prefix, up to 10 digits and the newline.
constexpr std::size_t LINE_ROOM = 32;

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Returns the number of decimal digits of v.
unsigned digit_count(std::uint32_t v) {
    unsigned n = 1;
    for (; v >= 10000; v /= 10000) n += 4;
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Writes v in decimal, without leading zeros, and returns the end.
char* put_decimal(char* p, std::uint32_t v) {
    char* const end = p + digit_count(v);
    char* q = end;
    for (; v >= 100; v /= 100) {
        q -= 2;
        std::memcpy(q, DIGIT_PAIRS + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        std::memcpy(q - 2, DIGIT_PAIRS + 2 * v, 2);
    } else {
        q[-1] = static_cast<char>('0' + v);
    }
    return end;
}

} // namespace

bool write_epoch_lines(ST_TIME* rec, std::uint32_t fin_date, std::int32_t interval, std::FILE* file) {
    const auto buffer = std::make_unique<char[]>(CHUNK);
    char* const begin = buffer.get();
    char* const limit = begin + CHUNK - LINE_ROOM;
    char* p = begin;

    char prefix[16] = {};
    std::size_t prefix_len = 0;
    bool have_prefix = false;
    std::uint32_t prefix_date = 0;

    while (rec->date <= fin_date) {
        if (!have_prefix || rec->date != prefix_date) {
            prefix_date = rec->date;
            have_prefix = true;
            char* e = put_decimal(prefix, prefix_date);
            *e++ = ',';
            prefix_len = static_cast<std::size_t>(e - prefix);
        }
        // The samples left before midnight and before the Sunday fold share the date, and their
        // seconds of week rise by exactly interval each: write them all, then make one step.
        const std::int64_t in_day = (86399 - std::int64_t{rec->count}) / interval + 1;
        const std::int64_t in_week = (604799 - std::int64_t{rec->week_count}) / interval + 1;
        const std::int64_t run = std::min(in_day, in_week);
        auto seconds = static_cast<std::uint32_t>(rec->week_count);
        for (std::int64_t left = run; left > 0;) {
            if (p > limit) {
                const auto size = static_cast<std::size_t>(p - begin);
                if (std::fwrite(begin, 1, size, file) != size) return false;
                p = begin;
            }
            const std::int64_t room = (limit - p) / static_cast<std::int64_t>(LINE_ROOM) + 1;
            for (std::int64_t n = std::min(left, room); n > 0; --n, --left) {
                std::memcpy(p, prefix, sizeof prefix);
                p = put_decimal(p + prefix_len, seconds);
                *p++ = '\n';
                seconds += static_cast<std::uint32_t>(interval);
            }
        }
        // run * interval is at most 86399 + interval when interval < 86400, else interval.
        Increase_Clock(rec, static_cast<std::int32_t>(run * interval));
    }
    const auto size = static_cast<std::size_t>(p - begin);
    return size == 0 || std::fwrite(begin, 1, size, file) == size;
}
