// Writing in place on Windows: runs take turns across systems (under Wine, a host program holding
// the byte a POSIX run writing in place locks refuses a Windows run writing in place, as in use),
// and a full disk is reported as what it is. A temporary file's name keeps as much of the
// target's name as fits.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "small_file_system.hpp"
#include "wine_host.hpp"

namespace {

using testrun::read_file;
using testrun::write_file;
using namespace wine_host;

TEST(WindowsInPlace, AHostRunsInPlaceLockRefusesAWindowsRunInPlace) {
    if (!under_wine()) GTEST_SKIP() << "holds the lock from a host program, under Wine";
    const testrun::TempDir dir;
    const std::string out = dir / "epochs.txt";
    write_file(testrun::u8path(out), "old\r\n");
    // Held without sharing deletion: the run writes it in place.
    const HANDLE holder = CreateFileW(testrun::u8path(out).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The byte a POSIX run writing in place locks: the largest file offset less two. Held until
    // the file "release" appears (at most 30 s).
    const std::string locker =
        "/usr/bin/python3 -c 'import fcntl, os, time\n"
        "fd = os.open(\"epochs.txt\", os.O_RDWR)\n"
        "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x7FFFFFFFFFFFFFFD)\n"
        "open(\"said\", \"w\").write(\"locked\\n\")\n"
        "for _ in range(3000):\n"
        "    if os.path.exists(\"release\"): break\n"
        "    time.sleep(0.01)\n"
        "'; echo released > said";
    ASSERT_TRUE(start_host_shell(locker, dir.path()));
    ASSERT_EQ(said(dir.path()), "locked\n");
    const auto r = testrun::run(testrun::with_path({"20101022", "20101022", "0", "21600"}, out));
    std::filesystem::remove(dir.path() / "said");
    write_file(dir.path() / "release", "");
    EXPECT_EQ(said(dir.path()), "released\n");
    CloseHandle(holder);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot open '" + out + "': ")), std::string::npos) << r.out;
    EXPECT_EQ(read_file(testrun::u8path(out)), "old\r\n");
}

// A held file written in place on a disk that fills midway gets its old content back, and the
// run says only why the list could not be written: putting the old content back did not fail.
TEST(WindowsInPlace, AFullDiskReportsOnlyTheFailedWrite) {
    if (!under_wine()) GTEST_SKIP() << "mounts a small file system with the host's mount, under Wine";
    const testrun::TempDir dir;
    const SmallFileSystem small(dir);
    if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
    const std::filesystem::path file = dir.path() / "small" / "f.txt";
    const std::string old(3000, 'o');
    write_file(file, old);
    const HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::string path = dir / "small/f.txt";
    // Eight days of one-second samples, 12 MB, on 256 KiB.
    const auto r = testrun::run(testrun::with_path({"20101001", "20101008", "0", "1"}, path));
    CloseHandle(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(testrun::printed("epochlist: cannot write '" + path + "': ")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("could not be put back"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(file) == old) << read_file(file).size() << " bytes";
    std::filesystem::remove(file);
}

// The temporary name beside a long name keeps as much of it as the limits allow:
// ".<name>.epochlist-" and six hex digits within 255 UTF-16 units and 255 UTF-8 bytes (the
// host's file system under Wine counts bytes), the name cut at a whole character.
TEST(TemporaryNames, ALongNameIsCutOnlyAsFarAsTheLimitsNeed) {
    struct Case {
        std::wstring name;
        std::size_t kept; // characters of name
    };
    // 250 ASCII letters: 237 fit. 85 of U+8ECC, three UTF-8 bytes each: 79 fit.
    for (const Case& c : {Case{std::wstring(250, L'a'), 237}, Case{std::wstring(85, L'\x8ECC'), 79}}) {
        SCOPED_TRACE(c.name.size());
        const testrun::TempDir dir;
        const std::string out = testrun::u8string(dir.path() / c.name);
        // Eight days of one-second samples, 12 MB: the temporary file is there for a while.
        const testrun::Process run = testrun::start(testrun::with_path({"20101001", "20101008", "0", "1"}, out));
        ASSERT_TRUE(testrun::started(run));
        std::wstring seen;
        while (seen.empty() && WaitForSingleObject(run.handle, 0) == WAIT_TIMEOUT) {
            WIN32_FIND_DATAW found;
            const HANDLE find = FindFirstFileW((dir.path().native() + L"\\.*.epochlist-*").c_str(), &found);
            if (find == INVALID_HANDLE_VALUE) continue;
            seen = found.cFileName;
            FindClose(find);
        }
        EXPECT_EQ(testrun::wait(run), 0);
        ASSERT_FALSE(seen.empty()) << "no temporary file was seen";
        const std::wstring start = L"." + c.name.substr(0, c.kept) + L".epochlist-";
        EXPECT_TRUE(seen.substr(0, start.size()) == start);
        EXPECT_EQ(seen.size(), start.size() + 6);
    }
}

} // namespace
