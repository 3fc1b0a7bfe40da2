// The epochlist command, callable in-process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

// Returns the whole signed 32-bit decimal number that text holds: white space before and after
// and one sign are accepted, as atoi accepts them, anything else ("", "1x", "2.5", a value
// out of range) gives nothing.
std::optional<std::int32_t> parse_int32(std::string_view text);

// Runs the command on its arguments (without the program name): startDate finDate offset
// interval outName. Messages go to out. Returns the exit status: 0 when the epoch file is
// complete, 1 on any refusal or failed write.
int run_epochlist(std::span<const std::string_view> args, std::FILE* out);
