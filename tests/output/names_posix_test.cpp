// Which file a name reaches, at the corners of POSIX paths: a file directly under /, a bare
// relative name, links followed to the file they name and kept as links (also hard links, loops,
// the kernel's own links in /proc, a link swapped in or retargeted while runs follow it), a name
// planted where the temporary file goes, long names of multibyte characters, and a name too long
// to exist.
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <random>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_text(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Whether text is whole UTF-8: no character cut short, none in a longer form than it needs.
bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size() || (n == 2 && lead < 0xC2)) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The names created in a directory (made, linked or moved there) while it is watched.
class Watch {
public:
    explicit Watch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~Watch() {
        if (fd_ >= 0) close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool watching() const { return fd_ >= 0; }

    std::vector<std::string> created() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[64 * 1024];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0) names.emplace_back(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

class NamesPosix : public PosixOutput {};

// The environment of a run that gets swap_link's swap of the name epochs.txt for the entry
// swap, marked in mark: at the run's open of the old file by its name, or (after_open) just after
// the kernel's answer.
std::vector<std::string> swapping(const std::string& mark, bool after_open) {
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + EPOCHLIST_SWAP_LINK_LIB,
                                    "ASAN_OPTIONS=verify_asan_link_order=0", "EPOCHLIST_SWAP_NAME=epochs.txt",
                                    "EPOCHLIST_SWAP_LINK=swap", "EPOCHLIST_SWAP_MARK=" + mark};
    if (after_open) env.push_back("EPOCHLIST_SWAP_AFTER_OPEN=1");
    return env;
}

// The directory part of "/name" is the root itself.
TEST_F(NamesPosix, AFileDirectlyUnderTheRoot) {
    if (access("/", W_OK) != 0) GTEST_SKIP() << "needs a root directory this user may write (root)";
    const std::string name = "epochlist-test-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    const std::string path = "/" + name;
    const auto others = [&] {
        std::vector<std::string> found;
        for (const auto& n : names_in("/"))
            if (n.find(name) != std::string::npos && n != name) found.push_back(n);
        return found;
    };
    for (const char* old : {"", "old\n"}) {
        SCOPED_TRACE(*old == '\0' ? "a new file" : "replacing");
        if (*old != '\0') write_file(path, old);
        const auto r = testrun::run(with_path(DAY, path));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(path), complete_list(DAY));
        EXPECT_EQ(others(), std::vector<std::string>{});
    }
    fs::remove(path);
}

// A bare relative name as an unprivileged user, as the README runs it: the temporary file is
// made beside the target, where that user may write.
TEST_F(NamesPosix, ABareRelativeNameAsAnUnprivilegedUser) {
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

// The name given is a link: the link stays as it was, and the file it leads to is replaced by one
// with the list and its mode.
TEST_F(NamesPosix, ALinkAsTheOldFileStaysALink) {
    const std::string list = complete_list(DAY);
    fs::create_directory(dir / "data");
    const testrun::TempDir elsewhere;
    struct Case {
        const char* what;
        std::string text;   // of the link epochs.txt
        std::string target; // the file it leads to
        bool exists;
    };
    const std::vector<Case> cases = {
        {"relative", "data/real.txt", dir / "data/real.txt", true},
        {"absolute, into another directory", elsewhere / "real.txt", elsewhere / "real.txt", true},
        {"a link to a link", "data/link", dir / "data/real.txt", true},
        {"dangling", "data/new.txt", dir / "data/new.txt", false},
    };
    fs::create_symlink("real.txt", dir / "data/link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        fs::remove(dir / "data/new.txt");
        write_file(dir / "data/real.txt", "old\n");
        write_file(elsewhere / "real.txt", "old\n");
        chmod((dir / "data/real.txt").c_str(), 0640);
        chmod((elsewhere / "real.txt").c_str(), 0640);
        fs::create_symlink(c.text, out);
        struct stat before {};
        stat(c.target.c_str(), &before);
        const auto r = testrun::run(with_path(DAY, out));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(is_link(out));
        EXPECT_EQ(link_text(out), c.text);
        EXPECT_EQ(read_file(c.target), list);
        if (c.exists) {
            struct stat st {};
            ASSERT_EQ(stat(c.target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_NE(st.st_ino, before.st_ino) << "written in place, where a kill would leave part of a list";
        }
        EXPECT_TRUE(is_link(dir / "data/link"));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data", "epochs.txt"}));
        const std::vector<std::string> in_data =
            c.exists ? std::vector<std::string>{"link", "real.txt"} : std::vector<std::string>{"link", "new.txt", "real.txt"};
        EXPECT_EQ(names_in(dir / "data"), in_data);
        EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"real.txt"});
    }
}

// Hard links: the file is replaced under the name given, and its other names keep the old,
// complete list.
TEST_F(NamesPosix, AHardLinkKeepsTheOldList) {
    write_file(out, "old\n");
    fs::create_hard_link(out, dir / "other.txt");
    Child child(with_path(DAY, out));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(read_file(dir / "other.txt"), "old\n");
}

// Links that never reach a file are refused as a plain open refuses them, and nothing is made;
// a chain as long as the kernel follows is followed.
TEST_F(NamesPosix, ALinkLoopIsRefusedAtOpen) {
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    fs::create_symlink("self", dir / "self");
    fs::create_directory(dir / "sub");
    fs::create_symlink("../sub/../a", dir / "sub/via-dir");
    for (const std::string& path : {dir / "a", dir / "self", dir / "sub/via-dir"}) {
        SCOPED_TRACE(path);
        const auto r = testrun::run(with_path(DAY, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, cannot_open(path, ELOOP));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b", "self", "sub"}));
        EXPECT_EQ(names_in(dir.path() / "sub"), std::vector<std::string>{"via-dir"});
    }
    // Chains of links to a file: the program follows exactly as many as open() does.
    const testrun::TempDir chains;
    for (const int length : {39, 40, 41}) {
        SCOPED_TRACE(testing::Message() << length << " links");
        for (const auto& n : names_in(chains.path())) fs::remove(chains.path() / n);
        write_file(chains / "file", "old\n");
        const auto link = [](int i) { return std::string("l").append(std::to_string(i)); };
        for (int i = 0; i < length; ++i) fs::create_symlink(i + 1 == length ? std::string("file") : link(i + 1), chains / link(i));
        const int fd = open((chains / "l0").c_str(), O_RDONLY | O_CLOEXEC);
        const int kernel_error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        const auto r = testrun::run(with_path(DAY, chains / "l0"));
        if (kernel_error == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(chains / "file"), complete_list(DAY));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, cannot_open(chains / "l0", kernel_error));
            EXPECT_EQ(read_file(chains / "file"), "old\n");
        }
        EXPECT_EQ(names_in(chains.path()).size(), static_cast<std::size_t>(length) + 1);
    }
}

// /proc/self/fd/N is the kernel's link to what descriptor N holds, whatever its text says: a
// file, a file no longer in any directory, a pipe.
TEST_F(NamesPosix, TheKernelsOwnLinksInProc) {
    const std::string list = complete_list(DAY);
    const auto through = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
    {
        SCOPED_TRACE("a file");
        write_file(out, "old\n");
        const int fd = open(out.c_str(), O_RDONLY); // passed on to the run
        ASSERT_GE(fd, 0);
        const auto r = testrun::run(with_path(DAY, through(fd)));
        close(fd);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(out), list);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    {
        SCOPED_TRACE("a file no longer in any directory");
        write_file(out, "old\n");
        const int fd = open(out.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fs::remove(out);
        const auto r = testrun::run(with_path(DAY, through(fd)));
        EXPECT_EQ(r.status, 0) << r.out;
        std::string now(list.size() + 16, '\0');
        const ssize_t n = pread(fd, now.data(), now.size(), 0);
        now.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        close(fd);
        EXPECT_EQ(now, list);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a pipe");
        int ends[2];
        ASSERT_EQ(pipe2(ends, 0), 0);
        fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        const auto r = testrun::run(with_path(DAY, through(ends[1])), Options().in(dir.path()));
        close(ends[1]);
        const std::string got = read_file("/proc/self/fd/" + std::to_string(ends[0]));
        close(ends[0]);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(got, list);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
}

// A link put in place of the old file between the run's look at it and its open (a preloaded
// library swaps it in there, and marks that it did) is not taken for the old file: the name
// stays that link, and the file it leads to is refused or written as a plain open would.
TEST_F(NamesPosix, ALinkSwappedInBeforeTheOpenIsNotTheOldFile) {
    const testrun::TempDir elsewhere;
    const std::string victim = elsewhere / "victim.txt";
    write_file(victim, "victim\n");
    chmod(victim.c_str(), 0644);
    write_file(out, "old\n");
    chmod(out.c_str(), 0600);
    fs::create_symlink(victim, dir / "swap");
    const std::string mark = elsewhere / "swapped";
    const auto r = testrun::run(
        with_path(DAY, out),
        Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_SWAP_LINK_LIB, "ASAN_OPTIONS=verify_asan_link_order=0",
                        "EPOCHLIST_SWAP_NAME=epochs.txt", "EPOCHLIST_SWAP_LINK=swap", "EPOCHLIST_SWAP_MARK=" + mark}));
    ASSERT_TRUE(fs::exists(mark)) << "no link was swapped in: the run never opened the old file by its name";
    EXPECT_TRUE(is_link(out)) << "the link was replaced by a file of its own; status " << r.status << ", " << r.out;
    EXPECT_EQ(link_text(out), victim);
    const std::string now = read_file(victim);
    if (r.status == 0) {
        EXPECT_EQ(now, complete_list(DAY));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(now, "victim\n");
    }
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A link retargeted while runs follow it, between v1 and a longer text (a path of 300 bytes),
// is read whole: the list goes to one of the two files, never to a name cut short.
TEST_F(NamesPosix, ALinkRetargetedDuringRunsIsReadWhole) {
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
    // Each run writes one of the two whole; runs go on until both were written (the link flipped
    // between runs and under them), within a bound. The longer path is written less often (under
    // load, once in 400 runs was seen).
    int written[2] = {0, 0};
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (; runs < 40 || ((written[0] == 0 || written[1] == 0) && std::chrono::steady_clock::now() < deadline); ++runs) {
        Child child(with_path(DAY, out));
        // A run that finds the name changed every time it looks is refused as busy: no file then.
        const bool refused = child.wait() != 0;
        if (refused) {
            EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EAGAIN) + "\n");
        }
        int got = 0;
        for (const int i : {0, 1}) {
            const std::string path = dir / (i == 0 ? std::string("v1") : longer);
            const std::string now = read_file(path);
            EXPECT_TRUE(now == "old\n" || now == list) << path << ": " << now.size() << " bytes";
            if (now == list) {
                ++written[i];
                ++got;
                write_file(path, "old\n");
            }
        }
        EXPECT_EQ(got, refused ? 0 : 1) << "run " << runs << " wrote " << got << " files";
    }
    done = true;
    flipper.join();
    EXPECT_GT(written[0], 0) << "v1 was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_GT(written[1], 0) << "the longer path was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{std::string(140, 'a'), "epochs.txt", "v1"}));
    EXPECT_EQ(names_in(dir / std::string(140, 'a')), std::vector<std::string>{std::string(140, 'b')});
    EXPECT_EQ(names_in(dir / sub), std::vector<std::string>{"v1.longer_release"});
}

// Root writes into a directory another user owns, while a link there flips between that user's
// file and root's own: root's file never takes the other user's owner or mode. A run that finds
// the name changed every time it looks is refused as busy, which moves nothing either.
TEST_F(NamesPosix, ALinkFlippedDuringRunsNeverMovesOwnersBetweenFiles) {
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
    // Runs go on until each file was written (the link flipped under the runs), within a bound.
    const std::string list = complete_list(DAY);
    int written[2] = {0, 0};
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (; runs < 40 || ((written[0] == 0 || written[1] == 0) && std::chrono::steady_clock::now() < deadline); ++runs) {
        Child child(with_path(DAY, out));
        if (child.wait() != 0) {
            EXPECT_EQ(child.out(), ECHO_DAY + "epochlist: cannot open '" + out + "': " + std::strerror(EAGAIN) + "\n");
        }
        const auto root_file = stat_of(roots);
        EXPECT_EQ(root_file.st_uid, 0u);
        EXPECT_EQ(root_file.st_mode & 07777, 0600u);
        const auto user_file = stat_of(users);
        EXPECT_EQ(user_file.st_uid, NOBODY);
        EXPECT_EQ(user_file.st_mode & 07777, 0666u);
        if (read_file(roots) == list) ++written[0], write_file(roots, "root\n");
        if (read_file(users) == list) ++written[1], write_file(users, "user\n");
    }
    done = true;
    flipper.join();
    EXPECT_GT(written[0], 0) << "root's file was never written in " << runs << " runs: the link did not flip under them";
    EXPECT_GT(written[1], 0) << "the user's file was never written in " << runs << " runs: the link did not flip under them";
}

// A name planted where the temporary file goes (".<name>.epochlist-XXXXXX") is never written,
// truncated or followed: the run takes another name. The clock, process ID and random source are
// fixed in the run (a preloaded library), so that the name it takes can be known beforehand.
TEST_F(NamesPosix, ANamePlantedAtTheTemporaryNameIsNeverTouched) {
    const Options fixed = Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_FIXED_SEED_LIB,
                                          "ASAN_OPTIONS=verify_asan_link_order=0"});
    const std::string list = complete_list(DAY);
    // The names a run makes beside the file, other than the file itself.
    const auto temporary_names = [&] {
        Watch watch(dir.path());
        EXPECT_TRUE(watch.watching());
        const auto r = testrun::run(with_path(DAY, out), fixed);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> names;
        for (const auto& n : watch.created())
            if (n != "epochs.txt") names.push_back(n);
        return names;
    };
    write_file(out, "old\n");
    const auto first = temporary_names();
    if (first.empty()) GTEST_SKIP() << "the run made no temporary name beside the file to plant one at";
    ASSERT_EQ(temporary_names(), first) << "the preloaded library did not fix the temporary name";
    const std::string taken = first.front();
    EXPECT_EQ(taken.rfind(".epochs.txt.epochlist-", 0), 0u) << taken;
    const testrun::TempDir elsewhere;
    const std::string victim = elsewhere / "victim.txt";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const std::vector<Case> cases = {
        {"a file", [&](const std::string& at) { write_file(at, "planted\n"); }},
        {"a link to another file", [&](const std::string& at) { fs::create_symlink(victim, at); }},
        {"a dangling link", [&](const std::string& at) { fs::create_symlink(elsewhere / "made.txt", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, "old\n");
        write_file(victim, "victim\n");
        const std::string planted = dir / taken;
        c.plant(planted);
        const auto r = testrun::run(with_path(DAY, out), fixed);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(out), list);
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "the planted name is gone";
        if (!is_link(planted)) {
            EXPECT_EQ(read_file(planted), "planted\n");
        }
        EXPECT_EQ(read_file(victim), "victim\n");
        EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{taken, "epochs.txt"}));
        fs::remove(planted);
    }
}

// Names of 255 bytes of multibyte characters, at the file system's limit: the temporary name is
// cut to fit, and never in the middle of a character.
TEST_F(NamesPosix, LongNamesAreCutAtACharacter) {
    const auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    const std::string list = complete_list(DAY);
    for (const std::string& name : {repeat("\xD0\xB6", 127) + "a",               // ж: 2 bytes
                                    repeat("\xE8\xBB\x8C", 85),                   // 軌: 3 bytes
                                    "a" + repeat("\xF0\x9F\x9B\xB0", 63) + "bc",  // 🛰: 4 bytes
                                    "ab" + repeat("\xF0\x9F\x9B\xB0", 63) + "c"}) {
        ASSERT_EQ(name.size(), 255u);
        for (const char* old : {"", "old\n"}) {
            SCOPED_TRACE(testing::Message() << name << (*old == '\0' ? ", new" : ", replacing"));
            const std::string path = dir / name;
            if (*old != '\0') write_file(path, old);
            Watch watch(dir.path());
            const auto r = testrun::run(with_path(DAY, path));
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(path), list);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
            for (const auto& made : watch.created()) {
                EXPECT_LE(made.size(), 255u);
                EXPECT_TRUE(is_utf8(made)) << "a name cut inside a character: " << made;
            }
        }
        fs::remove(dir / name);
    }
}

// A name longer than the file system takes fails as a plain open fails, before anything is
// written: "cannot open", and nothing made.
TEST_F(NamesPosix, ANameTooLongIsRefusedAtOpen) {
    std::string cyrillic;
    for (int i = 0; i < 128; ++i) cyrillic += "\xD0\xB6";
    std::string deep = dir.path().string();
    while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
    fs::create_directory(dir / "sub");
    for (const std::string& path : {dir / std::string(256, 'n'), dir / cyrillic, dir / (std::string(256, 'n') + "/x"),
                                    deep + "/epochs.txt"}) {
        SCOPED_TRACE(path.substr(0, 120) + "... (" + std::to_string(path.size()) + " bytes)");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_LT(fd, 0);
        ASSERT_EQ(errno, ENAMETOOLONG);
        const auto r = testrun::run(with_path(DAY, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, cannot_open(path, ENAMETOOLONG));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
    }
}

// The old file became a link after the run looked at it: the run looks again and writes where
// the link leads, as a plain open would, rather than failing on the link it did not expect.
TEST_F(NamesPosix, AnOldFileThatBecameALinkIsLookedAtAgain) {
    const testrun::TempDir marks;
    const std::string mark = marks / "swapped";
    const testrun::TempDir elsewhere;
    const std::string target = elsewhere / "target.txt";
    write_file(target, "target\n");
    write_file(out, "old\n");
    fs::create_symlink(target, dir / "swap");
    const auto r = testrun::run(with_path(DAY, out), Options().with(swapping(mark, false)));
    ASSERT_TRUE(fs::exists(mark)) << "no link was swapped in: the run never opened the old file by its name";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, ECHO_DAY + "List created.\n");
    EXPECT_EQ(read_file(target), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// The old file's name was removed after the run looked at it: the run looks again and makes
// the file anew, as a plain open would, rather than failing on the name it no longer finds.
TEST_F(NamesPosix, AnOldFileRemovedBeforeItsOpenIsMadeAnew) {
    const testrun::TempDir marks;
    const std::string mark = marks / "swapped";
    write_file(out, "old\n");
    std::vector<std::string> env = swapping(mark, false);
    env.push_back("EPOCHLIST_SWAP_REMOVE=1");
    const auto r = testrun::run(with_path(DAY, out), Options().with(env));
    ASSERT_TRUE(fs::exists(mark)) << "the name was not removed: the run never opened the old file by its name";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A FIFO that became a link to nothing after the kernel's answer: the file the run's open makes
// there gets what a plain open gives it (0666 less the umask), and then the list.
TEST_F(NamesPosix, AFifoThatBecameALinkToNothingGetsAPlainOpensMode) {
    const testrun::TempDir marks;
    const std::string mark = marks / "swapped";
    ASSERT_EQ(mkfifo(out.c_str(), 0644), 0);
    fs::create_symlink("made.txt", dir / "swap");
    const mode_t mask = umask(022);
    const auto r = testrun::run(with_path(DAY, "epochs.txt"), Options().in(dir.path()).with(swapping(mark, true)));
    umask(mask);
    ASSERT_TRUE(fs::exists(mark)) << "no link was swapped in: the run never asked the kernel about the name";
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string made = dir / "made.txt";
    EXPECT_EQ(read_file(made), complete_list(DAY));
    EXPECT_EQ(stat_of(made).st_mode & 07777, 0644u);
}

} // namespace
