// Preloaded into a run (LD_PRELOAD) to put it under a security module's rules before main: a
// Landlock ruleset that handles writing files and making regular files, and allows beneath the
// directory EPOCHLIST_LANDLOCK_DIR all of that but what EPOCHLIST_LANDLOCK_DENY names ("write"
// or "make"; or "remove" or "truncate", which the ruleset then handles too, allowing the rest);
// elsewhere all of it is denied. Files opened before (standard output) stay usable. It
// writes "restricted" to the file EPOCHLIST_LANDLOCK_LOG once the rules hold, so that a test sees
// that they did.
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(SYS_landlock_create_ruleset) && defined(LANDLOCK_ACCESS_FS_MAKE_REG)
// The truncation right (Landlock ABI 3, Linux 6.2), for headers older than the kernel.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#endif

#if defined(SYS_landlock_create_ruleset) && defined(LANDLOCK_ACCESS_FS_MAKE_REG)
__attribute__((constructor)) void restrict_self() {
    const char* dir = std::getenv("EPOCHLIST_LANDLOCK_DIR");
    const char* deny = std::getenv("EPOCHLIST_LANDLOCK_DENY");
    const char* log = std::getenv("EPOCHLIST_LANDLOCK_LOG");
    if (dir == nullptr || deny == nullptr || log == nullptr) return;
    const std::uint64_t denied = std::strcmp(deny, "write") == 0      ? LANDLOCK_ACCESS_FS_WRITE_FILE
                                 : std::strcmp(deny, "make") == 0     ? LANDLOCK_ACCESS_FS_MAKE_REG
                                 : std::strcmp(deny, "remove") == 0   ? LANDLOCK_ACCESS_FS_REMOVE_FILE
                                 : std::strcmp(deny, "truncate") == 0 ? LANDLOCK_ACCESS_FS_TRUNCATE
                                                                      : 0;
    const std::uint64_t handled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | denied;
    // The log is opened before the rules hold, and written once they do.
    const int log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = handled;
    const int rules = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = handled & ~denied;
    beneath.parent_fd = open(dir, O_PATH | O_CLOEXEC);
    if (rules >= 0 && beneath.parent_fd >= 0 &&
        syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0 &&
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, rules, 0) == 0 &&
        log_fd >= 0)
        (void)!write(log_fd, "restricted\n", 11);
    if (log_fd >= 0) close(log_fd);
    if (beneath.parent_fd >= 0) close(beneath.parent_fd);
    if (rules >= 0) close(rules);
}
#endif

} // namespace
