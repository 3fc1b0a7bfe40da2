// A new name gets what open(name, O_CREAT, 0666) gives a file there (the umask, or the
// directory's default ACL), whether the list goes to an unnamed file or, where the file system
// or the kernel allows none, to a named temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "posix_support.hpp"

namespace {

using namespace posix_test;

class NewNamePosix : public PosixOutput {};

// A new file gets what open(name, O_CREAT, 0666) gives it there: the umask, or the directory's
// default ACL.
TEST_F(NewNamePosix, ANewFileGetsWhatAPlainOpenGives) {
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

// A new file made under a name of its own (no O_TMPFILE) gets what open(name, O_CREAT, 0666)
// gives it there, as the unnamed one does: the umask, or the directory's default ACL.
TEST_F(NewNamePosix, ANamedTemporaryFileGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    const bool acl = std::system(("setfacl -d -m u::rw,u:65533:rw,g::r,o::- " + acl_dir + " 2>/dev/null").c_str()) == 0;
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        if (where == acl_dir && !acl) GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
        for (const mode_t mask : {mode_t{027}, mode_t{002}, mode_t{077}}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
            const std::string reference = where + "/reference", made = where + "/new.txt";
            fs::remove(reference);
            fs::remove(made);
            const FaultLog faults;
            const mode_t old_mask = umask(mask);
            close(open(reference.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            Child child(with_path(DAY, made), Options().with(without_tmpfile(faults, where)));
            umask(old_mask);
            EXPECT_EQ(child.wait(), 0) << child.out();
            const auto refused = faults.fired("refuse-tmpfile");
            EXPECT_FALSE(refused.empty()) << "no unnamed file was asked for";
            for (const auto& path : refused) EXPECT_EQ(path, where + "/.") << faults.text();
            EXPECT_EQ(read_file(made), complete_list(DAY));
            EXPECT_EQ(stat_of(made).st_mode, stat_of(reference).st_mode);
            EXPECT_EQ(attribute(made, "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
            std::vector<std::string> names = {"new.txt", "reference"};
            if (where != acl_dir) names.insert(names.begin(), "acl");
            EXPECT_EQ(names_in(where), names);
        }
    }
}

// Where the kernel lets the run give no unnamed file a name by its descriptor (older kernels, to
// a user who may not read any file; a preloaded library plays one), the list goes to a named
// temporary file, and a new name still gets what open(name, O_CREAT, 0666) gives it there: the
// umask, or a directory's default ACL of any size (more than 64 entries here).
TEST_F(NewNamePosix, WithoutLinkingByDescriptorANewNameGetsWhatAPlainOpenGives) {
    const std::string acl_dir = dir / "acl";
    fs::create_directory(acl_dir);
    std::string entries = "u::rw,g::r,o::-";
    for (int id = 2000; id < 2070; ++id) entries += ",u:" + std::to_string(id) + ":r";
    if (std::system(("setfacl -d -m " + entries + " " + testrun::shell_quote(acl_dir) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no setfacl, or no ACLs on this file system";
    for (const std::string& where : {dir.path().string(), acl_dir}) {
        SCOPED_TRACE(where);
        const std::string reference = where + "/reference", made = where + "/new.txt";
        close(open(reference.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        const testrun::TempDir logs;
        const std::string log = logs / "refused";
        const auto r = testrun::run(with_path(DAY, made),
                                    Options().with({std::string("LD_PRELOAD=") + EPOCHLIST_IGNORE_CHANGES_LIB,
                                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                                    "EPOCHLIST_REFUSE_LINK_BY_FD=1", "EPOCHLIST_IGNORE_LOG=" + log}));
        EXPECT_NE(read_file(log), "") << "the run never asked to link a file in by its descriptor";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(made), complete_list(DAY));
        EXPECT_EQ(stat_of(made).st_mode, stat_of(reference).st_mode);
        EXPECT_EQ(attribute(made, "system.posix_acl_access"), attribute(reference, "system.posix_acl_access"));
        EXPECT_EQ(names_in(where).size(), where == acl_dir ? 2u : 3u) << "a temporary file was left";
    }
}

// Where no unnamed file can be made to ask whether the new name may be given, nothing is asked
// before the list: the link at the end answers, and the new file is written.
TEST_F(NewNamePosix, ANewNameNeedsNoFileToAskWith) {
    SeccompFilter filter;
    const auto r = testrun::run(with_path(DAY, out), filter.options("tmpfile-excl", EACCES));
    if (!filter.filtered()) GTEST_SKIP() << "no seccomp filter could be put on a run here";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(out), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

// A named temporary file says whose it is: ".<name>.epochlist-" and six letters or digits, the
// name cut to fit 255 bytes, at a character's start.
TEST_F(NewNamePosix, ANamedTemporaryFileBearsTheTargetsName) {
    // start, then s n times.
    const auto repeat = [](std::string start, const std::string& s, int n) {
        for (int i = 0; i < n; ++i) start += s;
        return start;
    };
    struct Case {
        std::string name, kept;
    };
    for (const Case& c : {Case{"epochs.txt", "epochs.txt"},
                          Case{repeat("", "\xD0\xB6", 127) + "a", repeat("", "\xD0\xB6", 118)}, // 2-byte characters
                          Case{repeat("a", "\xF0\x9F\x9B\xB0", 63) + "bc", repeat("a", "\xF0\x9F\x9B\xB0", 59)}}) {
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (exists ? ", replacing" : ", new"));
            const std::string path = dir / c.name;
            if (exists) write_file(path, "old\n");
            const FaultLog faults;
            std::vector<std::string> env = faults.env("EPOCHLIST_REFUSE_TMPFILE", dir.path().string());
            env.push_back("EPOCHLIST_STOP_AT_CREATE=" + dir.path().string() + "/");
            Child child(with_path(DAY, path), Options().with(env));
            for (int stops = 0; wait_for_self_stop(child); ++stops) {
                ASSERT_LT(stops, 10) << "the run kept stopping: " << faults.text();
                kill(child.pid(), SIGCONT);
            }
            EXPECT_EQ(child.wait(), 0) << child.out();
            EXPECT_EQ(read_file(path), complete_list(DAY));
            const auto made = faults.fired("stop-at-create");
            ASSERT_FALSE(made.empty()) << "no named temporary file was made: " << faults.text();
            for (const std::string& temp : made) {
                const std::string name = fs::path(temp).filename().string();
                const std::string start = "." + c.kept + ".epochlist-";
                EXPECT_EQ(name.substr(0, start.size()), start);
                ASSERT_EQ(name.size(), start.size() + 6) << name;
                const auto letter = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
                EXPECT_TRUE(std::all_of(name.end() - 6, name.end(), letter)) << name;
            }
            fs::remove(path);
        }
    }
}

} // namespace
