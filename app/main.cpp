// epochlist: writes the GPS sample times between two dates to an epoch file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/posix/abandon.hpp"

namespace {

// Room for the exception that reports memory running out: when an allocation first fails, this
// is given back so that std::bad_alloc itself can be allocated and thrown (else the runtime
// ends the run with std::terminate), and the run ends with "out of memory", cleaning up as the
// exception passes. Without it (too little memory even for that), the run cleans up and ends
// here.
void* g_reserve = nullptr;

void give_back_reserve() {
    if (g_reserve == nullptr) {
        abandon_output_now();
        std::fflush(stdout);
        std::fputs("epochlist: out of memory\n", stdout);
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::free(g_reserve);
    g_reserve = nullptr;
    std::set_new_handler(nullptr); // the failed allocation is tried once more, then throws
}

} // namespace

int main(int argc, char** argv) {
    // malloc: a nothrow new throws and catches inside, which needs the very room it lacks.
    g_reserve = static_cast<char*>(std::malloc(64 * 1024));
    std::set_new_handler(give_back_reserve);
    int status = 1;
    try {
        const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        status = run_epochlist(args, stdout);
    } catch (const std::bad_alloc&) {
        std::fputs("epochlist: out of memory\n", stdout);
    }
    // Messages that never reached standard output (a full disk, a closed pipe's EIO) fail the
    // run, said where it can still be read; the list, written or not, stays as the run left it.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if (!flushed || std::ferror(stdout)) {
        std::fprintf(stderr, "epochlist: write error on standard output: %s\n", std::strerror(err != 0 ? err : EIO));
        return 1;
    }
    return status;
}
