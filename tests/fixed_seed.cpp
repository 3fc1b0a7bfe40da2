// Preloaded into runs whose temporary names must repeat (LD_PRELOAD): the clock, the process ID
// and the system's random bytes, where a name could be drawn from, are the same in every run.
// The test that uses it checks that two runs drew the same name before relying on it.
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern "C" {

int clock_gettime(clockid_t, struct timespec* ts) {
    ts->tv_sec = 1287705600; // 2010-10-22
    ts->tv_nsec = 123456789;
    return 0;
}

int gettimeofday(struct timeval* tv, void*) {
    tv->tv_sec = 1287705600;
    tv->tv_usec = 123456;
    return 0;
}

time_t time(time_t* t) {
    if (t != nullptr) *t = 1287705600;
    return 1287705600;
}

// Only the name is drawn from it: the program signals itself with raise(), never by its ID.
pid_t getpid() { return 4242; }

ssize_t getrandom(void* buf, size_t n, unsigned) {
    std::memset(buf, 0x5a, n);
    return static_cast<ssize_t>(n);
}

} // extern "C"
