// The console guard on Windows: Ctrl-C, Ctrl-Break and a closed console window put the file
// back as a failure would before the process ends.
#include "app/windows/units.hpp"

namespace win_out {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
Guarded* g_guarded = nullptr;

BOOL WINAPI end_on_interrupt(DWORD) {
    // The lock is kept: the process ends with this event, and nothing may write or rename after.
    AcquireSRWLockExclusive(&g_lock);
    if (g_guarded != nullptr) g_guarded->undo();
    // Windows' own status for a process that Ctrl-C or Ctrl-Break ended.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

} // namespace

Locked::Locked() { AcquireSRWLockExclusive(&g_lock); }
Locked::~Locked() { ReleaseSRWLockExclusive(&g_lock); }

void take_console_events() {
    static const bool taken = SetConsoleCtrlHandler(end_on_interrupt, TRUE) != 0;
    (void)taken;
}

void guard(Guarded& g) {
    const Locked locked;
    g_guarded = &g;
}

void unguard(Guarded& g) {
    if (g_guarded == &g) g_guarded = nullptr;
}

} // namespace win_out
