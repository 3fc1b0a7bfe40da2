// The signals that end the process: the handler removes the temporary file's name, or puts a
// file written in place back as it was, and then ends the process as the signal would have.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "app/posix/internal.hpp"

namespace posix_out {
namespace {

// What the handler cleans up. Changed only while every signal is blocked.
volatile int g_dir_fd = -1;                       // the directory of the temporary file
const char* volatile g_temp_name = nullptr;       // its name there, while it has one
const OldContent* volatile g_in_place = nullptr;  // a file written in place

void clean_up() {
    if (const char* name = g_temp_name; name != nullptr) (void)::unlinkat(g_dir_fd, name, 0);
    if (const OldContent* old = g_in_place; old != nullptr) old->restore();
}

extern "C" void clean_up_and_die(int sig) {
    // Every other signal is blocked here (sa_mask), so a second one waits until the first has
    // cleaned up and taken the process.
    clean_up();
    // End as the signal would have: the status (and a core, where due) stay the signal's. It is
    // blocked until the handler returns; then its default action takes it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Every signal whose default action ends the process, the real-time ones too.
std::vector<int> terminating_signals() {
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM,
                             SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGIO
    sigs.push_back(SIGIO);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigs.push_back(sig);
#endif
    return sigs;
}

} // namespace

// One that was ignored at the start (nohup's SIGHUP) stays ignored, and one that a runtime
// handles (a sanitizer's SIGSEGV) stays its. Done only by a run that writes a file it may have to
// clean up.
void take_signals() {
    static bool taken = false;
    if (taken) return;
    taken = true;
    struct sigaction act {};
    act.sa_handler = clean_up_and_die;
    sigfillset(&act.sa_mask);
    // Asked first and taken only where the default stands: taking it and giving it back would
    // leave a moment in which an inherited handler's signal (a watchdog's SIGALRM) ends the run.
    for (const int sig : terminating_signals()) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::sigaction(sig, &act, nullptr);
    }
    struct sigaction old {};
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGXFSZ, SIG_IGN);
}

void guard(int dir, const char* temp_name, const OldContent* in_place) {
    g_dir_fd = dir;
    g_temp_name = temp_name;
    g_in_place = in_place;
}

void unguard() { guard(-1, nullptr, nullptr); }

void clean_up_now() {
    const SignalsBlocked blocked;
    clean_up();
    unguard();
}

SignalsBlocked::SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old_);
}

SignalsBlocked::~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

} // namespace posix_out
