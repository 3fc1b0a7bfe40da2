// Preloaded into a run (LD_PRELOAD) to give it, before main, the signal state a parent may hand
// down: EPOCHLIST_BLOCK_SIGALRM=1 blocks SIGALRM, EPOCHLIST_SIGALRM=ignore ignores it and
// EPOCHLIST_SIGALRM=handle catches it with a handler that does nothing (as a library the program
// were linked with might, without SA_RESTART), and EPOCHLIST_ALARM_MS=N starts an interval timer
// (ITIMER_REAL) that first fires after N milliseconds, as a watchdog does.
#include <signal.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

namespace {

void on_alarm(int) {}

__attribute__((constructor)) void inherit() {
    const char* block = std::getenv("EPOCHLIST_BLOCK_SIGALRM");
    if (block != nullptr && *block == '1') {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, nullptr);
    }
    if (const char* what = std::getenv("EPOCHLIST_SIGALRM"); what != nullptr) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = std::strcmp(what, "ignore") == 0 ? SIG_IGN : on_alarm;
        sigaction(SIGALRM, &action, nullptr);
    }
    if (const char* ms = std::getenv("EPOCHLIST_ALARM_MS"); ms != nullptr && *ms != '\0') {
        const long n = std::atol(ms);
        const itimerval timer{{n / 1000, (n % 1000) * 1000}, {n / 1000, (n % 1000) * 1000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
}

} // namespace
