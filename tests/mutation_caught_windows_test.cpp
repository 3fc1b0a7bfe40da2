// Runs writing one file in place take turns across systems: under Wine, a host program holding
// the byte a POSIX run writing in place locks refuses a Windows run writing in place, as in use.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "wine_host.hpp"

namespace {

using testrun::read_file;
using testrun::write_file;
using namespace wine_host;

TEST(InPlaceAcrossSystems, AHostRunsInPlaceLockRefusesAWindowsRunInPlace) {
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

} // namespace
