// The epoch-line writer gives exactly the bytes of the plain loop: one step and one snprintf per line,
// with either line break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/epoch_lines.hpp"
#include "civil.hpp"
#include "list_oracle.hpp"
#include "time/st_time.hpp"

namespace {

// The largest array the program asks for while a test watches (the writer's buffer is one).
bool g_watch_arrays = false;
std::size_t g_largest_array = 0;

} // namespace

// Array new and delete of this test program, so that the writer's buffer can be seen.
void* operator new[](std::size_t size) {
    if (g_watch_arrays) g_largest_array = std::max(g_largest_array, size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Span {
    std::uint32_t start;
    std::int32_t offset;
    std::uint32_t fin;
    std::int32_t interval;
};

// Gathers the writer's chunks; refuses the chunk that would pass fail_after bytes.
struct StringSink final : ChunkSink {
    std::string text;
    std::size_t fail_after = std::string::npos;
    std::size_t chunks = 0;
    bool write(const char* data, std::size_t size) override {
        ++chunks;
        if (text.size() + size > fail_after) return false;
        text.append(data, size);
        return true;
    }
};

// One step and one snprintf per line; leaves t at the first sample after the last line.
std::string plain_loop(ST_TIME* t, std::uint32_t fin, std::int32_t interval, const char* line_break) {
    std::string s;
    while (t->date <= fin) {
        char line[32];
        std::snprintf(line, sizeof line, "%lu,%lu%s", static_cast<unsigned long>(t->date),
                      static_cast<unsigned long>(t->week_count), line_break);
        s += line;
        Increase_Clock(t, interval);
    }
    return s;
}

std::string writer(ST_TIME* t, std::uint32_t fin, std::int32_t interval, const char* line_break) {
    StringSink sink;
    EXPECT_TRUE(write_epoch_lines(t, fin, interval, line_break, sink));
    return sink.text;
}

// Compares two long outputs and reports the first line where they differ, not a diff of
// megabytes.
testing::AssertionResult SameLines(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                      want.begin()).first - got.begin());
    const std::size_t newline = at == 0 ? std::string::npos : got.rfind('\n', at - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const auto line_at = [&](const std::string& s) { return s.substr(begin, s.find('\n', begin) - begin); };
    return testing::AssertionFailure()
           << "line " << std::count(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(begin), '\n') + 1
           << " differs: got '" << line_at(got) << "', want '" << line_at(want) << "' (sizes " << got.size()
           << " and " << want.size() << ")";
}

TEST(EpochLines, SameBytesAsThePlainLoop) {
    for (const Span r : {
             Span{20101022, 0, 20101022, 21600},
             Span{20101023, 3600, 20101024, 43200},     // Sunday fold
             Span{20101231, 82800, 20110101, 7200},     // year end
             Span{20120227, 0, 20120302, 7919},         // leap day, an interval that does not divide the day
             Span{20100130, 1, 20100302, 3607},         // month ends
             Span{20101016, 0, 20101031, 1},            // 1-second list over two weeks: many chunks
             Span{20101022, 999, 20101025, 999},        // units that carry into thousands every line
             Span{20101022, 86399, 20101030, 86401},    // slightly more than a day
             Span{20101022, 0, 20101130, 86400},        // exactly a day: every step crosses midnight
             Span{20101022, 0, 20201231, 999999},       // steps of days across weeks
             Span{20101022, -3600, 20101023, 60},       // negative offset
             Span{20101022, 100, 20381231, INT32_MAX},  // one line, then far beyond the end
             Span{19800101, 0, 19800110, 600},          // before and across the GPS epoch
             Span{99991230, 0, 99991231, 3600},         // the last supported days
             Span{10101, 0, 10103, 3600},               // year 1: five-digit dates
         }) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.offset << " " << r.fin << " " << r.interval);
        for (const char* line_break : {"\n", "\r\n"}) {
            ST_TIME fast = civil::record_at(r.start, r.offset);
            ST_TIME plain = fast;
            // The size reckoned before the first line is that of the list, to the byte.
            const std::uint64_t reckoned = epoch_list_size(fast, r.fin, r.interval, line_break);
            const std::string want = plain_loop(&plain, r.fin, r.interval, line_break);
            EXPECT_EQ(reckoned, want.size());
            EXPECT_TRUE(SameLines(writer(&fast, r.fin, r.interval, line_break), want));
            // Both leave the record at the first sample after the last line.
            EXPECT_EQ(fast.date, plain.date);
            EXPECT_EQ(fast.count, plain.count);
            EXPECT_EQ(fast.week_count, plain.week_count);
        }
    }
}

TEST(EpochLines, FoldsTheWeekEvenWhenItDoesNotStartAtMidnight) {
    // A caller's record may hold seconds of week that are not aligned with its seconds of day;
    // the week must still fold where the plain loop folds it.
    struct Case { std::int32_t week_count, interval; };
    for (const Case c : {Case{604000, 300},    // the fold falls between two samples
                         Case{604200, 300}}) { // a sample falls on 604800 itself: it is written 0
        SCOPED_TRACE(testing::Message() << c.week_count << " " << c.interval);
        ST_TIME t = civil::record_at(20101022);
        t.week_count = c.week_count;
        ST_TIME plain = t;
        EXPECT_TRUE(SameLines(writer(&t, 20101022, c.interval, "\n"), plain_loop(&plain, 20101022, c.interval, "\n")));
    }
}

TEST(EpochLines, StepsOfWholeWeeksShowTheSecondOfWeekTheCalendarGives) {
    // From a week's start, a step of two weeks lands on the next but one week's start: second 0,
    // never 604800. Compared with the calendar, not with the step the writer uses.
    for (const Span r : {Span{20101017, 0, 20101231, 1209600}, Span{20101017, 0, 20101231, 604800},
                         Span{20101022, 43200, 20110301, 1209600}, Span{20101016, 86399, 20101231, 1209601}}) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.offset << " " << r.fin << " " << r.interval);
        ST_TIME t = civil::record_at(r.start, r.offset);
        EXPECT_TRUE(SameLines(writer(&t, r.fin, r.interval, "\n"),
                              oracle::epoch_list(static_cast<std::int32_t>(r.start), static_cast<std::int32_t>(r.fin),
                                                r.offset, r.interval, "\n")));
    }
}

TEST(EpochLines, StopsAtTheFirstRefusedChunk) {
    // The last chunk is partial and the first of many is whole: a refusal of either must count.
    struct Case {
        std::int32_t interval;
        std::size_t fail_after;
        std::size_t chunks;
    };
    for (const Case c : {Case{21600, 0, 1},             // a four-line list, refused whole
                         Case{1, (1u << 20) + 1, 2},  // the second of three chunks
                         Case{1, 2u << 20, 3}}) {     // the partial last chunk
        SCOPED_TRACE(c.fail_after);
        ST_TIME t = civil::record_at(20101022);
        StringSink sink;
        sink.fail_after = c.fail_after;
        EXPECT_FALSE(write_epoch_lines(&t, 20101023, c.interval, "\n", sink));
        EXPECT_EQ(sink.chunks, c.chunks);
    }
}

TEST(EpochLines, BuffersOnlyWhatTheListNeeds) {
    // A short list gets a buffer of about its own size and goes out in one write; a long one
    // gets 1 MiB and goes out in chunks of at most that. Untouched pages cost a short run more
    // than its lines do.
    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    struct Case {
        Span span;
        std::size_t lines;
        std::size_t chunks;
    };
    for (const Case c : {Case{{20101022, 86399, 20101022, 1}, 1, 1},
                         Case{{20101022, 0, 20101022, 21600}, 4, 1},
                         Case{{20101023, 3600, 20101024, 43200}, 4, 1},      // across the week's fold
                         Case{{20101022, 0, 20101022, 30}, 2880, 1},         // the everyday orbit list
                         Case{{20100101, 0, 20101231, 3600}, 8760, 1},       // a year of hours
                         Case{{20101231, 0, 20110101, 3}, 57600, 1},         // just under 1 MiB, across a year
                         Case{{20101022, 0, 20101023, 1}, 172800, 3}}) {     // 2.8 MB
        SCOPED_TRACE(testing::Message() << c.span.start << " " << c.span.offset << " " << c.span.fin << " "
                                        << c.span.interval);
        for (const char* line_break : {"\n", "\r\n"}) {
            ST_TIME t = civil::record_at(c.span.start, c.span.offset);
            ST_TIME plain = t;
            StringSink sink;
            g_largest_array = 0;
            g_watch_arrays = true;
            const bool ok = write_epoch_lines(&t, c.span.fin, c.span.interval, line_break, sink);
            g_watch_arrays = false;
            EXPECT_TRUE(ok);
            EXPECT_TRUE(SameLines(sink.text, plain_loop(&plain, c.span.fin, c.span.interval, line_break)));
            EXPECT_EQ(static_cast<std::size_t>(std::count(sink.text.begin(), sink.text.end(), '\n')), c.lines);
            // A few bytes of slack per line (a line holds 11 to 17 bytes here), never over 1 MiB.
            EXPECT_LE(g_largest_array, std::min(CHUNK, c.lines * 24 + 64));
            EXPECT_GT(g_largest_array, 0u);
            EXPECT_EQ(sink.chunks, c.chunks);
        }
    }
}

} // namespace

