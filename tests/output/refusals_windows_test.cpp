// What Windows refuses to a plain open for writing, refused before any line with the system's
// reason: files held without sharing writing, read-only files, folders that take no file, locks.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

class RefusalsWindows : public OutputTest {};

TEST_F(RefusalsWindows, AFileHeldWithoutSharingWritingIsReportedInUseBeforeAnyLine) {
    // Held by another process that lets nobody write it, as a plain open would find it: "cannot
    // open", with the system's reason, before a line is written.
    struct Case {
        const char* what;
        DWORD share;
    };
    const Case cases[] = {
        {"shared for reading", FILE_SHARE_READ},
        {"shared for reading and deletion", FILE_SHARE_READ | FILE_SHARE_DELETE},
    };
    const std::wstring wide = testrun::u8path(out).native();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, "old\n");
        const HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const auto r = run(with_path(WEEK, out));
        CloseHandle(holder);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot open '" + out + "': " + system_text(ERROR_SHARING_VIOLATION) + "\n")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(out), "old\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

TEST_F(RefusalsWindows, ANewNameInAFolderThatTakesNoFileIsRefusedWithTheSystemsReason) {
    // A folder that takes no new file (immutable, chattr +i under Wine): a new name there is
    // refused at open, as a plain open refuses it, with the system's reason, and nothing is made.
    // (An existing file there is written in place: AFailedWriteInPlaceKeepsTheOldContent.)
    if (!under_wine()) GTEST_SKIP() << "makes its folder with the host's chattr, under Wine";
    fs::create_directory(dir.path() / "locked");
    HostAttribute immutable(dir, "locked", "i");
    if (!immutable.apply()) GTEST_SKIP() << "cannot make a folder immutable (root and chattr needed)";
    const std::string path = dir / "locked/new.txt";
    const auto r = run(with_path(DAY, path));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot open '" + path + "': " + system_text(ERROR_ACCESS_DENIED) + "\n")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(names_in(dir.path() / "locked"), std::vector<std::string>{});
}

TEST_F(RefusalsWindows, AReadOnlyFileIsRefusedWithItsFlagKept) {
    // Marked read-only, the file is refused as a plain open refuses it, before any line, and
    // keeps its content and its flag; reached through a link (under Wine, a host's), the flag
    // read is the file's.
    const fs::path file = dir.path() / "ro.txt";
    // Writable again and without its link before the directory goes, which Wine's removal of a
    // link to a read-only file would never end.
    struct Writable {
        const testrun::TempDir& dir;
        const fs::path& file;
        ~Writable() {
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (under_wine()) host_shell("rm -f named.txt; echo gone > said", dir);
        }
    } writable{dir, file};
    for (const bool link : {false, true}) {
        if (link && !under_wine()) continue;
        SCOPED_TRACE(link ? "through a link" : "the file");
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        write_file(file, "old\r\n");
        ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
        if (link) {
            ASSERT_EQ(host_shell("ln -sf ro.txt named.txt && echo made > said || echo failed > said", dir), "made\n");
        }
        const std::string path = dir / (link ? "named.txt" : "ro.txt");
        const auto r = run(with_path(DAY, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot open '" + path + "': " + system_text(ERROR_ACCESS_DENIED) + "\n")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(file), "old\r\n");
        EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
        for (const auto& name : names_in(dir.path()))
            EXPECT_TRUE(name == "ro.txt" || name == "named.txt" || name == "said") << name;
    }
}

TEST_F(RefusalsWindows, AByteRangeLockOverTheContentRefusesTheRunBeforeAnyLine) {
    // Another process holds the file sharing writing (so that it is written in place) and locks
    // a range of it: within the old content, or past it within the list's length. Writing there
    // would be refused, and so would putting the old content back: the run is refused at open,
    // the file untouched.
    const std::wstring wide = testrun::u8path(out).native();
    struct Case {
        const char* what;
        DWORD flags;
        DWORD from;
    };
    const Case cases[] = {
        {"shared, over the old content", 0, 10},
        {"exclusive, over the old content", LOCKFILE_EXCLUSIVE_LOCK, 10},
        {"exclusive, past the old content", LOCKFILE_EXCLUSIVE_LOCK, 100000},
    };
    const std::string old = old_content(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, old);
        const HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        OVERLAPPED at{};
        at.Offset = c.from;
        ASSERT_TRUE(LockFileEx(holder, c.flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
        const auto r = run(with_path(WEEK, out));
        UnlockFileEx(holder, 0, 100, 0, &at);
        CloseHandle(holder);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot open '" + out + "': " +
                                              system_text(ERROR_LOCK_VIOLATION) + "\n")),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(read_file(out) == old) << read_file(out).size() << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

} // namespace
