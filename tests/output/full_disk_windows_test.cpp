// A full disk on Windows (a small file system of the test's own, under Wine): what is written in
// place gets its old content back, what the run made is gone again.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "small_file_system.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

class FullDiskWindows : public OutputTest {};

TEST_F(FullDiskWindows, AFailedWriteInPlaceKeepsTheOldContent) {
    // A folder that takes no new file (immutable, which root may set) on a full disk (a small
    // file system of the test's own): the file is written in place, and a failure puts its old
    // content back.
    if (!under_wine()) GTEST_SKIP() << "makes its folder with the host's mount and chattr, under Wine";
    const SmallFileSystem small(dir);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    fs::create_directory(dir.path() / "small" / "locked");
    write_file(dir.path() / "small" / "locked" / "f.txt", "old\n");
    HostAttribute immutable(dir, "small/locked", "i");
    if (!immutable.apply()) GTEST_SKIP() << "cannot make a folder immutable (root and chattr needed)";
    const std::string path = dir / "small/locked/f.txt";
    const auto ok = run(with_path(DAY, path));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(read_file(testrun::u8path(path)), complete_list(DAY));
    const auto failed = run(with_path(WEEK, path));
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << failed.out;
    EXPECT_EQ(read_file(testrun::u8path(path)), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path() / "small" / "locked"), std::vector<std::string>{"f.txt"});
}

TEST_F(FullDiskWindows, AFullDiskLeavesHeldFilesNewStreamsAndLinksAsTheyWere) {
    // On a full disk (a small file system of the test's own): a file held sharing writing, which
    // is written in place, and an existing stream, written in place too, get their old content
    // back; a new stream and the file a dangling link names, which this run created, are gone
    // again, and the link stays a link.
    if (!under_wine()) GTEST_SKIP() << "mounts a small file system and makes links with the host's tools, under Wine";
    const SmallFileSystem small(dir);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    const fs::path folder = dir.path() / "small";
    {
        SCOPED_TRACE("held");
        const std::string old = old_content(3000);
        write_file(folder / "f.txt", old);
        const HANDLE holder = CreateFileW((folder / "f.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const std::string path = dir / "small/f.txt";
        const auto r = run(with_path(WEEK, path));
        CloseHandle(holder);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << r.out;
        EXPECT_TRUE(read_file(folder / "f.txt") == old) << read_file(folder / "f.txt").size() << " bytes";
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.txt"});
        fs::remove(folder / "f.txt");
    }
    {
        // A stream of a file (under Wine, a file of that name), which only in place can write.
        SCOPED_TRACE("a new stream");
        write_file(folder / "s.txt", "old\r\n");
        const std::string path = dir / "small/s.txt:notes";
        const auto r = run(with_path(WEEK, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << r.out;
        EXPECT_EQ(read_file(folder / "s.txt"), "old\r\n");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"s.txt"});
        fs::remove(folder / "s.txt");
    }
    {
        // An existing stream, written in place too: its old content is put back, and it stays.
        SCOPED_TRACE("an existing stream");
        const std::string path = dir / "small/s.txt:notes", old = old_content(3000);
        write_file(folder / "s.txt", "old\r\n");
        write_file(testrun::u8path(path), old);
        const auto r = run(with_path(WEEK, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << r.out;
        EXPECT_EQ(read_file(folder / "s.txt"), "old\r\n");
        EXPECT_TRUE(read_file(testrun::u8path(path)) == old) << read_file(testrun::u8path(path)).size() << " bytes";
        EXPECT_EQ(names_in(folder).size(), 2u);
        fs::remove(testrun::u8path(path));
        fs::remove(folder / "s.txt");
    }
    {
        SCOPED_TRACE("a dangling link");
        ASSERT_EQ(host_shell("ln -s real.txt small/named.txt && echo made > said || echo failed > said", dir), "made\n");
        const std::string path = dir / "small/named.txt";
        const auto r = run(with_path(WEEK, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot write '" + path + "': "), std::string::npos) << r.out;
        // Listed by the host: a dangling link is no name Windows lists.
        EXPECT_EQ(host_shell("echo $(ls -A small) > said", dir), "named.txt\n");
        EXPECT_EQ(host_shell("readlink small/named.txt > said || echo no link > said", dir), "real.txt\n");
    }
}

} // namespace
