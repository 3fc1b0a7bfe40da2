// The per-line loop that writes an epoch file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "time/st_time.hpp"

// Writes one line "yyyymmdd,<seconds of week>\n" for the sample at *rec and for every sample
// interval seconds later, while the sample's date is at most fin_date (both unsigned), then
// leaves *rec at the first sample after the last line. The record must have been stepped by
// Increase_Clock at least once, so that count and week_count are in range; interval must be at
// least 1. Returns false as soon as a write fails, with errno as the write left it.
bool write_epoch_lines(ST_TIME* rec, std::uint32_t fin_date, std::int32_t interval, std::FILE* file);
