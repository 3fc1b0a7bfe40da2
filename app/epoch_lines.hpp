// The per-line loop that writes an epoch file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "time/st_time.hpp"

// Takes the writer's output in whole chunks.
class ChunkSink {
public:
    // Takes size bytes; returns false when they could not all be written.
    virtual bool write(const char* data, std::size_t size) = 0;

protected:
    ChunkSink() = default;
    ChunkSink(const ChunkSink&) = default;
    ChunkSink& operator=(const ChunkSink&) = default;
    ~ChunkSink() = default;
};

// Writes one line "yyyymmdd,<seconds of week>" and line_break (at most 2 bytes: "\n" or
// "\r\n") for the sample at *rec and for every sample interval seconds later, while the
// sample's date is at most fin_date (both unsigned), then leaves *rec at the first sample after
// the last line. The record must have been stepped by Increase_Clock at least once, so that
// count and week_count are in range; interval must be at least 1. The lines are gathered in a
// buffer of about the list's size, reckoned from the record's yyyy, mm, dd and count, and of at
// most 1 MiB, which goes to the sink whenever it is full. Returns false as soon as the sink
// refuses a chunk.
bool write_epoch_lines(ST_TIME* rec, std::uint32_t fin_date, std::int32_t interval,
                       std::string_view line_break, ChunkSink& sink);

// The exact number of bytes write_epoch_lines writes for the same arguments, counted without
// writing them (a step per run of lines, not per line), so that the list's space can be asked
// for before its first line.
std::uint64_t epoch_list_size(ST_TIME rec, std::uint32_t fin_date, std::int32_t interval,
                              std::string_view line_break);
