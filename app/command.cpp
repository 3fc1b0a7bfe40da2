#include "app/command.hpp"

#include <charconv>
#include <new>
#include <string>

#include "app/epoch_lines.hpp"
#include "app/output_file.hpp"
#include "time/st_time.hpp"

namespace {

constexpr std::string_view ARG_NAMES[5] = {"startDate", "finDate", "offset", "interval", "outName"};

constexpr const char* USAGE =
    "epochlist " EPOCHLIST_VERSION "\n"
    "usage: epochlist startDate finDate offset interval outName\n"
    "Writes outName, one line yyyymmdd,<GPS seconds of week> per sample time, from startDate at\n"
    "offset seconds past 00:00, every interval seconds, through the last sample dated finDate.\n"
    "  startDate  first date, yyyymmdd\n"
    "  finDate    last date, yyyymmdd, inclusive\n"
    "  offset     seconds from 00:00 of startDate to the first sample\n"
    "  interval   seconds between samples, at least 1\n"
    "  outName    path of the epoch file to create or overwrite\n";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Prints "epochlist: <name> '<text>' <complaint>" and returns the status of a refusal.
int refuse(std::FILE* out, std::size_t arg, std::string_view text, const char* complaint) {
    std::fprintf(out, "epochlist: %.*s '%.*s' %s\n", static_cast<int>(ARG_NAMES[arg].size()),
                 ARG_NAMES[arg].data(), static_cast<int>(text.size()), text.data(), complaint);
    return 1;
}

// Writes the epoch file from the prepared record. On any failure it reports the path and the
// system's reason, leaves no partial list behind, and returns false.
bool write_epoch_file(const std::string& path, ST_TIME rec, std::uint32_t fin_date,
                      std::int32_t interval, std::FILE* out) {
    // The echo line goes out before the file is opened, which may be this same stdout.
    std::fflush(out);
    OutputFile file;
    if (!file.open(path, epoch_list_size(rec, fin_date, interval, LINE_BREAK))) {
        std::fprintf(out, "epochlist: cannot open '%s': %s\n", path.c_str(), file.reason().c_str());
        return false;
    }
    if (write_epoch_lines(&rec, fin_date, interval, LINE_BREAK, file) && file.commit()) return true;
    file.abandon();
    std::fprintf(out, "epochlist: cannot write '%s': %s\n", path.c_str(), file.reason().c_str());
    return false;
}

} // namespace

std::optional<std::int32_t> parse_int32(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt; // "+-5"
    }
    std::int32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

namespace {

int run(std::span<const std::string_view> args, std::FILE* out) {
    if (args.size() != 5) {
        std::fputs(USAGE, out);
        return 1;
    }
    std::int32_t value[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto parsed = parse_int32(args[i]);
        if (!parsed) return refuse(out, i, args[i], "is not a whole number from -2147483648 to 2147483647");
        value[i] = *parsed;
    }
    const auto [start_date, fin_date, offset, interval] = value;
    std::fprintf(out, "startDate = %d, finDate = %d, offset = %d, interval = %d\n", start_date,
                 fin_date, offset, interval);
    if (start_date > fin_date) {
        // Misspelt ("SATRT") and kept so: stored scripts match this message byte for byte.
        std::fputs("PLEASE MAKE STOP DATE MORE THAN SATRT DATE.\n", out);
        return 1;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!Is_real_date(static_cast<std::uint32_t>(value[i])))
            return refuse(out, i, args[i], "is not a real date yyyymmdd of years 1 to 9999");
    }
    if (interval < 1) return refuse(out, 3, args[3], "is not a positive number of seconds");
    const std::string_view path = args[4];
    if (path.find('\0') != std::string_view::npos) return refuse(out, 4, path, "holds a NUL byte");

    ST_TIME rec;
    Time_init(&rec);
    Set_yyyy_mm_dd(&rec, static_cast<std::uint32_t>(start_date));
    Increase_Clock(&rec, offset);
    // Before year 1 there is no yyyymmdd date to write.
    if (rec.yyyy < 1) return refuse(out, 2, args[2], "puts the first sample before 0001-01-01 00:00");
    if (!write_epoch_file(std::string(path), rec, static_cast<std::uint32_t>(fin_date), interval, out))
        return 1;
    std::fputs("List created.\n", out);
    return 0;
}

} // namespace

int run_epochlist(std::span<const std::string_view> args, std::FILE* out) {
    // A file being written is abandoned as the exception passes, so nothing is left behind.
    try {
        return run(args, out);
    } catch (const std::bad_alloc&) {
        std::fputs("epochlist: out of memory\n", out);
        return 1;
    }
}
