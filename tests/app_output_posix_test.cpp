// Replacing a file on POSIX systems changes its content and nothing else, and no signal, failure
// or race leaves a temporary file or a truncated list behind. Runs that need another user run
// as nobody through setpriv (when the tests run as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testrun::Child;
using testrun::complete_list;
using testrun::Limit;
using testrun::names_in;
using testrun::Options;
using testrun::read_file;
using testrun::with_path;
using testrun::write_file;

constexpr uid_t NOBODY = 65534; // also the group nogroup
constexpr uid_t OTHER = 65533;  // a second user with no name

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// 30 days at 1 s: 2,592,000 lines, 41 MB, long enough to be caught writing.
const std::vector<std::string> MONTH = {"20101001", "20101030", "0", "1"};
const std::vector<std::string> DAY = {"20101022", "20101022", "0", "21600"};
const std::string ECHO_DAY = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\n";

bool can_act_as_another_user() {
    return geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The raw bytes of an extended attribute, or nothing.
std::optional<std::string> attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

// Waits until ready() holds while the run goes on, then stops it; false when the run ended first.
bool stop_when(Child& child, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (child.ended() || std::chrono::steady_clock::now() > deadline) return false;
    }
    return child.stop();
}

std::string describe(int raw) {
    if (WIFEXITED(raw)) return "exit " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return std::string("signal ") + strsignal(WTERMSIG(raw));
    return "raw " + std::to_string(raw);
}

class PosixOutput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // No core files from the signals that dump one.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";

    bool temp_file_exists() const {
        for (const auto& name : names_in(dir.path())) {
            if (name.rfind(".epochs.txt.epochlist-", 0) == 0) return true;
        }
        return false;
    }

    void let_nobody_write_dir() const { ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); }
};

// Every signal that ends a process, caught while the list is being written: the process dies of
// that very signal, the old file is there byte for byte, and no temporary file is left.
TEST_F(PosixOutput, ASignalMidwayLeavesTheOldFileAndNoTemporaryFile) {
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT,  SIGILL,    SIGTRAP, SIGABRT,
                                SIGUSR1, SIGUSR2,   SIGPIPE,  SIGALRM,   SIGTERM, SIGXCPU,
                                SIGVTALRM, SIGPROF, SIGIO,    SIGPWR,    SIGSYS,  SIGSTKFLT,
                                SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};
    // A sanitizer takes these for itself, to report a fault.
    if (!SANITIZED) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
    for (const int sig : signals) {
        SCOPED_TRACE(testing::Message() << "signal " << sig << " (" << strsignal(sig) << ")");
        write_file(out, "old\n");
        bool caught = false;
        for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
            // A bare relative name, from the directory itself.
            Child child(with_path(MONTH, "epochs.txt"), Options().in(dir.path()));
            ASSERT_TRUE(child.started());
            if (!stop_when(child, [&] { return temp_file_exists(); })) continue;
            caught = true;
            kill(child.pid(), sig);
            kill(child.pid(), SIGCONT);
            const int raw = child.wait();
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << describe(raw);
        }
        ASSERT_TRUE(caught) << "no run was caught writing";
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

TEST_F(PosixOutput, ASignalIgnoredAtTheStartStaysIgnored) {
    write_file(out, "old\n");
    Child child(with_path(MONTH, out), Options().hup_ignored());
    ASSERT_TRUE(stop_when(child, [&] { return temp_file_exists(); })) << "no run was caught writing";
    kill(child.pid(), SIGHUP);
    kill(child.pid(), SIGCONT);
    const int raw = child.wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw);
    // 41 MB: a failure prints sizes, not a line diff that would take gigabytes.
    const std::string now = read_file(out), month = complete_list(MONTH);
    EXPECT_TRUE(now == month) << now.size() << " bytes of " << month.size();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A file written in place (its directory takes no new file) is emptied by a signal midway:
// never a truncated list that looks complete.
TEST_F(PosixOutput, ASignalWhileWritingInPlaceEmptiesTheFile) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const std::string full = complete_list(MONTH);
    Child child(with_path(MONTH, out), Options().nobody());
    const auto midway = [&] {
        const auto size = stat_of(out).st_size;
        return size > 4 && static_cast<std::size_t>(size) < full.size(); // more than "old\n"
    };
    ASSERT_TRUE(stop_when(child, midway)) << "no run was caught writing";
    kill(child.pid(), SIGTERM);
    kill(child.pid(), SIGCONT);
    const int raw = child.wait();
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << describe(raw);
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// Replacing keeps everything but the content, and the name gets a new file (the old one is
// never written in place, so a kill leaves it whole).
TEST_F(PosixOutput, ReplacingKeepsOwnerModeAclAndAttributes) {
    const std::string list = complete_list(DAY);
    const std::string real = dir / "real.txt";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> prepare;   // makes real.txt, the file replaced
        std::string path;                // what the run names
        std::string cwd;
    };
    const testrun::TempDir limits;
    const std::string long_dir = [&] {
        // Directories of 200 bytes each, to an absolute file name of 4,090 bytes.
        std::string d = limits.path().string();
        while (d.size() + 201 + 11 < 4090) d.append(1, '/').append(200, 'd');
        d.append(1, '/').append(4090 - d.size() - 12, 'e');
        return d;
    }();
    const std::string long_path = long_dir + "/epochs.txt";
    const std::string name255 = limits / std::string(255, 'n');
    const std::vector<Case> cases = {
        {"mode 0604, a bare relative name", false,
         [&] { write_file(real, "old\n"); chmod(real.c_str(), 0604); }, "real.txt", dir.path()},
        {"a POSIX ACL", false, [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0600);
             ASSERT_EQ(std::system(("setfacl -m u:65533:rw,g::--- " + real).c_str()), 0);
         }, real, ""},
        {"a user attribute", false, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(setxattr(real.c_str(), "user.orbit", "GPS", 3, 0), 0);
         }, real, ""},
        {"only the group differs", true, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(chown(real.c_str(), 0, NOBODY), 0);
             chmod(real.c_str(), 0664);
         }, real, ""},
        {"owner and group differ", true, [&] {
             write_file(real, "old\n");
             ASSERT_EQ(chown(real.c_str(), NOBODY, NOBODY), 0);
         }, real, ""},
        {"through a symbolic link", false, [&] {
             write_file(real, "old\n");
             chmod(real.c_str(), 0640);
             fs::create_symlink("real.txt", out);
         }, out, ""},
        {"through /proc/self/cwd", false, [&] { write_file(real, "old\n"); }, "/proc/self/cwd/real.txt", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names_in(dir.path())) fs::remove_all(dir.path() / name);
        if (c.needs_root && geteuid() != 0) continue;
        c.prepare();
        const struct stat before = stat_of(real);
        const auto acl = attribute(real, "system.posix_acl_access");
        const auto user = attribute(real, "user.orbit");
        Child child(with_path(DAY, c.path), Options().in(c.cwd));
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(real), list);
        const struct stat after = stat_of(real);
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(attribute(real, "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(real, "user.orbit"), user);
        if (c.path == out) {
            EXPECT_TRUE(fs::is_symlink(out));
        }
    }
    // Names at the limits: 255 bytes, and an absolute path of 4,090 bytes.
    for (const std::string& path : {name255, long_path}) {
        SCOPED_TRACE(path.size());
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, "old\n");
        Child child(with_path(DAY, path));
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(path), list);
        EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{fs::path(path).filename().string()});
    }
}

// A regular file is replaced wherever it lives and however it is named: on a memory file
// system, through a link whose text starts with /dev/.
TEST_F(PosixOutput, ARegularFileIsReplacedWhateverItsName) {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
    const std::string shm = "/dev/shm/epochlist-test-" + std::to_string(getpid());
    fs::create_symlink(shm, out);
    for (const std::string& path : {shm, out}) {
        SCOPED_TRACE(path);
        write_file(shm, "old\n");
        const auto before = stat_of(shm).st_ino;
        Child child(with_path(DAY, path));
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(read_file(shm), complete_list(DAY));
        EXPECT_NE(stat_of(shm).st_ino, before) << "written in place";
    }
    fs::remove(shm);
}

// Where the new file cannot have what the old one had, the old file is written in place: its
// owner and attributes stay, and nothing of the old content is left after the list.
TEST_F(PosixOutput, WritesInPlaceWhenTheNewFileCouldNotMatchTheOld) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    let_nobody_write_dir();
    const std::string list = complete_list(DAY);
    const std::string longer(list.size() * 3, 'x');
    struct Case {
        const char* what;
        uid_t owner;
        const char* attribute; // one nobody may not set, or nullptr
    };
    for (const Case& c : {Case{"another user's file, group-writable", OTHER, nullptr},
                          Case{"an attribute nobody may not set", NOBODY, "security.epochlist"}}) {
        SCOPED_TRACE(c.what);
        write_file(out, longer);
        ASSERT_EQ(chown(out.c_str(), c.owner, NOBODY), 0);
        ASSERT_EQ(chmod(out.c_str(), 0664), 0);
        if (c.attribute != nullptr && setxattr(out.c_str(), c.attribute, "1", 1, 0) != 0) {
            std::cout << "skipped: this file system takes no " << c.attribute << "\n";
            continue;
        }
        const auto before = stat_of(out);
        Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
        const int raw = child.wait();
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(out), list);
        const auto after = stat_of(out);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.attribute != nullptr) {
            EXPECT_EQ(attribute(out, c.attribute), "1");
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// A new file gets what open(name, O_CREAT, 0666) gives it there: the umask, or the directory's
// default ACL.
TEST_F(PosixOutput, ANewFileGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    if (std::system(("setfacl -d -m u::rw,u:65533:rw,g::r,o::- " + acl_dir + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        const std::string reference = where + "/reference";
        const mode_t old_mask = umask(027);
        close(open(reference.c_str(), O_WRONLY | O_CREAT, 0666));
        Child child(with_path(DAY, where + "/new.txt"));
        umask(old_mask);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(stat_of(where + "/new.txt").st_mode, stat_of(reference).st_mode);
        EXPECT_EQ(attribute(where + "/new.txt", "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
    }
}

TEST_F(PosixOutput, RefusesWhatAPlainOpenRefuses) {
    // An empty name, before any line is written.
    Child empty(with_path(DAY, ""));
    EXPECT_EQ(empty.wait(), 1 << 8);
    EXPECT_EQ(empty.out(), ECHO_DAY + "epochlist: cannot open '': No such file or directory\n");
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    // A file its owner made read-only, in a directory the owner may write.
    let_nobody_write_dir();
    write_file(out, "old\n");
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
    EXPECT_EQ(child.wait(), 1 << 8);
    EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open 'epochs.txt': Permission denied\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A bare relative name as an unprivileged user, as the README runs it: the temporary file is
// made beside the target, where that user may write.
TEST_F(PosixOutput, ABareRelativeNameAsAnUnprivilegedUser) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ASSERT_EQ(chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    for (const char* old : {"", "old\n"}) {
        SCOPED_TRACE(*old == '\0' ? "new file" : "existing file");
        if (*old != '\0') {
            write_file(out, old);
            ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
        }
        Child child(with_path(DAY, "epochs.txt"), Options().in(dir.path()).nobody());
        const int raw = child.wait();
        EXPECT_EQ(raw, 0) << describe(raw) << child.out();
        EXPECT_EQ(read_file(out), complete_list(DAY));
        EXPECT_EQ(stat_of(out).st_uid, NOBODY);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

// The program's own standard output gets the list at its position, between the echo line and
// the closing line: through /dev/stdout, /dev/fd/1, or the very file stdout is redirected to.
TEST_F(PosixOutput, StandardOutputGetsTheListInOrder) {
    const std::string list = complete_list(DAY);
    struct Case {
        const char* name;
        bool append;
    };
    for (const Case& c : {Case{"/dev/stdout", false}, Case{"/dev/fd/1", false}, Case{"epochs.txt", false},
                          Case{"epochs.txt", true}, Case{"/dev/stdout", true}}) {
        SCOPED_TRACE(testing::Message() << c.name << (c.append ? " >>" : " >"));
        write_file(out, "earlier\n");
        Child child(with_path(DAY, c.name), Options().in(dir.path()).output(out, c.append));
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(read_file(out), (c.append ? "earlier\n" : "") + ECHO_DAY + list + "List created.\n");
        EXPECT_EQ(child.err(), "");
    }
    // A pipe.
    const auto piped = testrun::run(with_path(DAY, "/dev/stdout"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, ECHO_DAY + list + "List created.\n");
}

// A FIFO stays a FIFO, and a slow reader gets the whole list, though the writer is stopped and
// continued midway (which cuts its writes short). The reader never blocks, so a run that fails
// before it opens the FIFO cannot hang the test.
TEST_F(PosixOutput, AFifoReadSlowlyGetsTheWholeList) {
    const std::vector<std::string> day_at_1s = {"20101022", "20101022", "0", "1"};
    const std::string list = complete_list(day_at_1s);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child(with_path(day_at_1s, fifo));
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && child.ended()) break;
        if (reads % 16 == 0 && !child.ended() && child.stop()) {
            std::this_thread::sleep_for(1ms);
            kill(child.pid(), SIGCONT);
        }
        std::this_thread::sleep_for(50us);
    }
    close(reader);
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_TRUE(got == list) << got.size() << " bytes of " << list.size();
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A directory that takes new names but lets none go (chattr +a): the file is written in place,
// and no temporary file is stranded there.
TEST_F(PosixOutput, AnAppendOnlyDirectoryGetsTheFileInPlace) {
    const std::string ad = dir / "append-only";
    fs::create_directory(ad);
    write_file(ad + "/epochs.txt", "old\n");
    if (std::system(("chattr +a " + ad + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +a needs root and a file system that keeps the flag";
    for (const char* name : {"epochs.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        Child child(with_path(DAY, ad + "/" + name));
        EXPECT_EQ(child.wait(), 0) << child.out();
        EXPECT_EQ(read_file(ad + "/" + name), complete_list(DAY));
    }
    EXPECT_EQ(names_in(ad), (std::vector<std::string>{"epochs.txt", "new.txt"}));
    EXPECT_EQ(std::system(("chattr -a " + ad).c_str()), 0);
}

// A single file mounted over another (a container's volume) cannot be renamed over: it is
// written in place, and both names show the list.
TEST_F(PosixOutput, ABindMountedFileIsWrittenInPlace) {
    const std::string source = dir / "source.txt";
    write_file(source, "old\n");
    write_file(out, "");
    if (mount(source.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0) << child.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    umount(out.c_str());
    EXPECT_EQ(read_file(source), complete_list(DAY));
}

// A close that fails (a network file system reports a write error there) fails the run: the old
// file stays when it was being replaced, and is left empty when it was written in place.
TEST_F(PosixOutput, AFailedCloseIsAFailedWrite) {
    const std::string preload = std::string("LD_PRELOAD=") + EPOCHLIST_FAIL_CLOSE_LIB;
    // The sanitizers' runtime wants to come first; the preloaded library does not disturb it.
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    write_file(out, "old\n");
    Child replaced(with_path(DAY, out), Options().with({preload, asan, "EPOCHLIST_FAIL_CLOSE=.epochlist-"}));
    EXPECT_EQ(replaced.wait(), 1 << 8);
    EXPECT_EQ(replaced.out(), ECHO_DAY + "epochlist: cannot write '" + out + "': Input/output error\n");
    EXPECT_EQ(read_file(out), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to write in place as nobody";
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    Child in_place(with_path(DAY, out), Options().nobody().with({preload, asan, "EPOCHLIST_FAIL_CLOSE=/epochs.txt"}));
    EXPECT_EQ(in_place.wait(), 1 << 8);
    EXPECT_EQ(read_file(out), "");
}

// Memory that runs out while the list is written: "out of memory", status 1, the old file as it
// was and no temporary file. The limit is lowered until the run cannot start at all.
TEST_F(PosixOutput, RunningOutOfMemoryLeavesNothingBehind) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than any limit here allows";
    // One day at 1 s: 1.3 MB, enough for the writer's whole buffer.
    const std::vector<std::string> day_at_1s = {"20101022", "20101022", "0", "1"};
    write_file(out, "old\n");
    int out_of_memory = 0;
    for (int kib = 32 * 1024; kib >= 1024; kib -= 256) {
        const auto r = testrun::run(with_path(day_at_1s, out), Options().limit(Limit::address_space, static_cast<std::uint64_t>(kib) * 1024));
        if (r.status == 0) {
            write_file(out, "old\n");
            continue;
        }
        if (r.out.find("epochlist: out of memory\n") == std::string::npos) break; // too little to start
        ++out_of_memory;
        SCOPED_TRACE(kib);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    EXPECT_GT(out_of_memory, 0) << "no limit let the run start and then fail for memory";
}

// A link retargeted while runs follow it, between v1 and a longer text (a path of 300 bytes),
// is read whole: the list goes to one of the two files, never to a name cut short.
TEST_F(PosixOutput, ALinkRetargetedDuringRunsIsReadWhole) {
    const std::string list = complete_list(DAY);
    const std::string sub = std::string(140, 'a') + "/" + std::string(140, 'b');
    fs::create_directories(dir / sub);
    const std::string longer = sub + "/v1.longer_release";
    write_file(dir / "v1", "old\n");
    write_file(dir / longer, "old\n");
    fs::create_symlink("v1", out);
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        for (bool to_longer = true; !done; to_longer = !to_longer) {
            const std::string next = dir / "next";
            if (symlink(to_longer ? longer.c_str() : "v1", next.c_str()) == 0) rename(next.c_str(), out.c_str());
        }
    });
    for (int run = 0; run < 40; ++run) {
        Child child(with_path(DAY, out));
        EXPECT_EQ(child.wait(), 0) << child.out();
    }
    done = true;
    flipper.join();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{std::string(140, 'a'), "epochs.txt", "v1"}));
    EXPECT_EQ(names_in(dir / std::string(140, 'a')), std::vector<std::string>{std::string(140, 'b')});
    EXPECT_EQ(names_in(dir / sub), std::vector<std::string>{"v1.longer_release"});
    for (const std::string& name : {std::string("v1"), longer}) {
        const std::string now = read_file(dir / name);
        EXPECT_TRUE(now == "old\n" || now == list) << name;
    }
}

// Root writes into a directory another user owns, while a link there flips between that user's
// file and root's own: root's file never takes the other user's owner or mode.
TEST_F(PosixOutput, ALinkFlippedDuringRunsNeverMovesOwnersBetweenFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const testrun::TempDir private_dir;
    const std::string roots = private_dir / "root.txt";
    write_file(roots, "root\n");
    chmod(roots.c_str(), 0600);
    const std::string users = dir / "user.txt";
    write_file(users, "user\n");
    ASSERT_EQ(chown(users.c_str(), NOBODY, NOBODY), 0);
    chmod(users.c_str(), 0666);
    std::atomic<bool> done = false;
    std::thread flipper([&] {
        for (bool to_root = true; !done; to_root = !to_root) {
            const std::string next = dir / "next";
            if (symlink(to_root ? roots.c_str() : "user.txt", next.c_str()) == 0) rename(next.c_str(), out.c_str());
        }
    });
    for (int run = 0; run < 40; ++run) {
        Child child(with_path(DAY, out));
        EXPECT_EQ(child.wait(), 0) << child.out();
        const auto root_file = stat_of(roots);
        EXPECT_EQ(root_file.st_uid, 0u);
        EXPECT_EQ(root_file.st_mode & 07777, 0600u);
        const auto user_file = stat_of(users);
        EXPECT_EQ(user_file.st_uid, NOBODY);
        EXPECT_EQ(user_file.st_mode & 07777, 0666u);
    }
    done = true;
    flipper.join();
}

// Hard links: the file is replaced under the name given, and its other names keep the old,
// complete list.
TEST_F(PosixOutput, AHardLinkKeepsTheOldList) {
    write_file(out, "old\n");
    fs::create_hard_link(out, dir / "other.txt");
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(read_file(dir / "other.txt"), "old\n");
}

TEST_F(PosixOutput, AFileSizeLimitFailsTheRunAndKeepsTheOldFile) {
    // With SIGXFSZ at its default action a size limit would kill the run without a word.
    fs::create_symlink("epochs.txt", dir / "link");
    for (const std::string& path : {out, dir / "link"}) {
        SCOPED_TRACE(path);
        write_file(out, "old\n");
        const auto r = testrun::run(with_path(MONTH, path), Options().limit(Limit::file_size, 64 * 512));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "startDate = 20101001, finDate = 20101030, offset = 0, interval = 1\n"
                         "epochlist: cannot write '" + path + "': File too large\n");
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"epochs.txt", "link"}));
    }
}

// A file the user may write in a directory the user may not: written in place, emptied by a
// failure, and never left holding part of a list.
TEST_F(PosixOutput, WritesInPlaceWhereTheDirectoryTakesNoNewFile) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    write_file(out, std::string(100000, 'x'));
    ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
    const auto before = stat_of(out).st_ino;
    Child ok(with_path(DAY, out), Options().nobody());
    EXPECT_EQ(ok.wait(), 0) << ok.out();
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(stat_of(out).st_ino, before);
    const auto failed = testrun::run(with_path(MONTH, out), Options().limit(Limit::file_size, 64 * 512).nobody());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("File too large"), std::string::npos) << failed.out;
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

} // namespace
