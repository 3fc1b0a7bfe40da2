// The straightforward epoch-file writer that epochlist is measured against: one clock step and
// one fprintf per line into a default-buffered stream. Same arguments, same bytes.
#include <cstdio>
#include <cstdlib>

#include "time/st_time.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: epochlist_baseline startDate finDate offset interval outName\n", stderr);
        return 1;
    }
    const auto start = static_cast<std::uint32_t>(std::atoi(argv[1]));
    const auto fin = static_cast<std::uint32_t>(std::atoi(argv[2]));
    ST_TIME t;
    Time_init(&t);
    Set_yyyy_mm_dd(&t, start);
    Increase_Clock(&t, std::atoi(argv[3]));
    const int interval = std::atoi(argv[4]);
    std::FILE* f = std::fopen(argv[5], "w");
    if (f == nullptr) return 1;
    while (t.date <= fin) {
        std::fprintf(f, "%lu,%lu\n", static_cast<unsigned long>(t.date), static_cast<unsigned long>(t.week_count));
        Increase_Clock(&t, interval);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
