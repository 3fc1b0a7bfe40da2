// Preloaded into a run (LD_PRELOAD) to put it under a seccomp filter before main, as container
// runtimes do: EPOCHLIST_SECCOMP_REFUSE names one call and EPOCHLIST_SECCOMP_ERRNO the errno
// (a number) the filter answers it with, without the kernel ever seeing it:
// - "tmpfile": openat with O_TMPFILE (an unnamed file);
// - "fchown": fchown and fchownat (changing an owner);
// - "fallocate": fallocate but hole punching (reserving space);
// - "punch": fallocate punching a hole;
// - "ficlone": the FICLONE ioctl (a clone sharing extents);
// - "create": openat with O_CREAT (an open that may create, as the kernel refuses one of an
//   existing file in a sticky directory under fs.protected_regular);
// - "fsetxattr": fsetxattr (setting an extended attribute);
// - "tmpfile-excl": openat with O_TMPFILE and O_EXCL (an unnamed file that can never be linked);
// - "setflags": the FS_IOC_SETFLAGS ioctl (setting file flags).
// It writes "filtered" to the file EPOCHLIST_SECCOMP_LOG once the filter holds.
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/seccomp.h>) && __has_include(<linux/filter.h>)
#include <linux/audit.h>
#include <linux/falloc.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(SECCOMP_MODE_FILTER) && defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(SECCOMP_MODE_FILTER) && defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#endif

#if defined(SECCOMP_MODE_FILTER) && (defined(__x86_64__) || defined(__aarch64__))
using Program = std::vector<sock_filter>;

constexpr unsigned NR = offsetof(seccomp_data, nr);
constexpr unsigned arg(int n) { return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(n)); }

void load(Program& p, unsigned at) { p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }
void allow(Program& p) { p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)); }

// Refuses call nr when (argument n & mask) == value (mask 0: always); goes on to the next rule
// otherwise.
void refuse_when(Program& p, long nr, int n, unsigned mask, unsigned value, unsigned ret) {
    load(p, NR);
    const auto skip_at = p.size();
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 0));
    const auto start = p.size();
    if (mask != 0) {
        load(p, arg(n));
        p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
    p[skip_at].jf = static_cast<unsigned char>(p.size() - start);
}

__attribute__((constructor)) void filter_self() {
    const char* what = std::getenv("EPOCHLIST_SECCOMP_REFUSE");
    const char* err = std::getenv("EPOCHLIST_SECCOMP_ERRNO");
    const char* log = std::getenv("EPOCHLIST_SECCOMP_LOG");
    if (what == nullptr || err == nullptr || log == nullptr) return;
    const unsigned ret = SECCOMP_RET_ERRNO | (static_cast<unsigned>(std::atoi(err)) & SECCOMP_RET_DATA);
    Program p;
    load(p, offsetof(seccomp_data, arch));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0));
    allow(p);
    if (std::strcmp(what, "tmpfile") == 0) {
        refuse_when(p, SYS_openat, 2, O_TMPFILE, O_TMPFILE, ret);
    } else if (std::strcmp(what, "fchown") == 0) {
        refuse_when(p, SYS_fchown, 0, 0, 0, ret);
        refuse_when(p, SYS_fchownat, 0, 0, 0, ret);
    } else if (std::strcmp(what, "fallocate") == 0) {
        refuse_when(p, SYS_fallocate, 1, FALLOC_FL_PUNCH_HOLE, 0, ret);
    } else if (std::strcmp(what, "punch") == 0) {
        refuse_when(p, SYS_fallocate, 1, FALLOC_FL_PUNCH_HOLE, FALLOC_FL_PUNCH_HOLE, ret);
    } else if (std::strcmp(what, "ficlone") == 0) {
        refuse_when(p, SYS_ioctl, 1, 0xFFFFFFFFu, static_cast<unsigned>(FICLONE), ret);
    } else if (std::strcmp(what, "create") == 0) {
        refuse_when(p, SYS_openat, 2, O_CREAT, O_CREAT, ret);
    } else if (std::strcmp(what, "fsetxattr") == 0) {
        refuse_when(p, SYS_fsetxattr, 0, 0, 0, ret);
    } else if (std::strcmp(what, "tmpfile-excl") == 0) {
        refuse_when(p, SYS_openat, 2, O_TMPFILE | O_EXCL, O_TMPFILE | O_EXCL, ret);
    } else if (std::strcmp(what, "setflags") == 0) {
        refuse_when(p, SYS_ioctl, 1, 0xFFFFFFFFu, static_cast<unsigned>(FS_IOC_SETFLAGS), ret);
    } else {
        return;
    }
    allow(p);
    const sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    const int log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
        log_fd >= 0)
        (void)!write(log_fd, "filtered\n", 9);
    if (log_fd >= 0) close(log_fd);
}
#endif

} // namespace
