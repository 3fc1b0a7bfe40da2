// The file written in place on Windows: held sharing writing, in a folder that lets no name go,
// its old content copied first and put back after a failure.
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

// The system's temporary folder of the runs started while it lives (TMP and TEMP, which runs
// inherit), put back after.
struct TemporaryFolder {
    std::wstring tmp, temp;
    explicit TemporaryFolder(const std::wstring& to) : tmp(get(L"TMP")), temp(get(L"TEMP")) {
        SetEnvironmentVariableW(L"TMP", to.c_str());
        SetEnvironmentVariableW(L"TEMP", to.c_str());
    }
    ~TemporaryFolder() {
        SetEnvironmentVariableW(L"TMP", tmp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    static std::wstring get(const wchar_t* name) {
        wchar_t value[32768];
        const DWORD n = GetEnvironmentVariableW(name, value, 32768);
        return std::wstring(value, n < 32768 ? n : 0);
    }
};

class InPlaceWindows : public OutputTest {};

// Other processes that hold the file sharing reading and writing but not its deletion.
struct HolderCase {
    const char* what;
    DWORD access;
};
const HolderCase HOLDERS[] = {
    {"a reader", GENERIC_READ},
    {"a reader and writer", GENERIC_READ | GENERIC_WRITE},
};

TEST_F(InPlaceWindows, AnAppendOnlyFolderGetsTheListInPlace) {
    // A folder that takes new names and lets none go (chattr +a under Wine): nothing that could
    // never be removed again is filled there; the list is written into the file itself.
    if (!under_wine()) GTEST_SKIP() << "makes its folder with the host's chattr, under Wine";
    fs::create_directory(dir.path() / "kept");
    write_file(dir.path() / "kept" / "f.txt", "old\n");
    HostAttribute append_only(dir, "kept", "a");
    if (!append_only.apply()) GTEST_SKIP() << "cannot make a folder append-only (root and chattr needed)";
    const std::string list = complete_list(DAY);
    for (const char* name : {"f.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        const auto r = run(with_path(DAY, dir / (std::string("kept/") + name)));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir.path() / "kept" / name), list);
        // What the folder keeps beside it can only be the empty file that found it out.
        for (const auto& other : names_in(dir.path() / "kept")) {
            if (other == "f.txt" || other == "new.txt") continue;
            EXPECT_NE(other.find(".epochlist-"), std::string::npos) << other;
            EXPECT_EQ(read_file(dir.path() / "kept" / testrun::u8path(other)), "") << other;
        }
    }
}

TEST_F(InPlaceWindows, AFileHeldSharingWritingIsWrittenInPlace) {
    // Another process holds the file sharing reading and writing but not its deletion (a log
    // viewer; on Windows, cmd's redirection): no rename can replace it, and a plain open would
    // write it. The list goes into the file itself, which the holder's handle then shows.
    const std::string list = complete_list(DAY);
    const std::wstring wide = testrun::u8path(out).native();
    for (const auto& c : HOLDERS) {
        SCOPED_TRACE(c.what);
        write_file(out, old_content(3000));
        const HANDLE holder =
            CreateFileW(wide.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const auto r = run(with_path(DAY, out));
        std::string seen(4096, '\0');
        DWORD n = 0;
        ReadFile(holder, seen.data(), static_cast<DWORD>(seen.size()), &n, nullptr);
        seen.resize(n);
        CloseHandle(holder);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(seen, list);
        EXPECT_EQ(read_file(out), list);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

TEST_F(InPlaceWindows, ASecondRunIsRefusedWhileAHeldFileIsWrittenInPlace) {
    // Two runs writing one held file in place at once would each keep the other's half-written
    // list as the old content: while the first writes (a year's list, held still midway and
    // ended once the second is done), the second is refused as in use, and writes nothing.
    const std::wstring wide = testrun::u8path(out).native();
    write_file(out, "old\r\n");
    const HANDLE holder =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    testrun::Child first(with_path(YEAR, out));
    ASSERT_TRUE(first.started());
    // Midway: part of the list is in the file.
    EXPECT_TRUE(wait_until([&] { return size_of(wide) > (1 << 20) || first.ended(); }));
    const bool midway = first.stop();
    const long long before = size_of(wide);
    const auto second = run(with_path(DAY, out));
    first.end_at_once();
    EXPECT_EQ(first.status(), 137);
    CloseHandle(holder);
    ASSERT_TRUE(midway) << "the first run ended before the second";
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find(testrun::printed("epochlist: cannot open '" + out + "': " +
                                               system_text(ERROR_SHARING_VIOLATION) + "\n")),
              std::string::npos)
        << second.out;
    // The first run's list from its start: the second wrote nothing over it.
    EXPECT_GE(size_of(wide), before);
    EXPECT_EQ(read_file(out).substr(0, 17), "20100101,432000\r\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
}

TEST_F(InPlaceWindows, InPlaceWithNoRoomForACopyIsRefusedBeforeTheFileIsTouched) {
    // Written in place, a file too large to copy into memory is copied into the system's
    // temporary folder first; where there is none, the run is refused and the file untouched.
    if (!under_wine()) GTEST_SKIP() << "locks its folder with the host's chattr, under Wine";
    fs::create_directory(dir.path() / "locked");
    const std::string old = old_content(20 << 20);
    write_file(dir.path() / "locked" / "f.txt", old);
    HostAttribute immutable(dir, "locked", "i");
    if (!immutable.apply()) GTEST_SKIP() << "cannot make a folder immutable (root and chattr needed)";
    const std::string path = dir / "locked/f.txt";
    {
        const TemporaryFolder nowhere((dir.path() / "no such folder").native() + L"\\");
        const auto r = run(with_path(DAY, path));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot open '" + path + "': no copy of its old content can be kept: "),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(read_file(testrun::u8path(path)) == old) << read_file(testrun::u8path(path)).size() << " bytes";
    }
    const auto r = run(with_path(DAY, path));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(testrun::u8path(path)), complete_list(DAY));
    EXPECT_EQ(names_in(dir.path() / "locked"), std::vector<std::string>{"f.txt"});
}

TEST_F(InPlaceWindows, TheCopyOfALargeOldContentIsNeverLeftInTheTemporaryFolder) {
    // Written in place (held sharing writing), a file of over 16 MiB has its old content copied
    // into the system's temporary folder (here one of the test's own) before the first line; the
    // copy goes with the run, whether it completes or is ended at once (TaskKill /F).
    const std::wstring wide = testrun::u8path(out).native();
    const fs::path folder = dir.path() / "temp";
    fs::create_directory(folder);
    const TemporaryFolder temp(folder.native() + L"\\");
    const std::string old = old_content((std::size_t{16} << 20) + 1);
    for (const bool end_it : {false, true}) {
        SCOPED_TRACE(end_it ? "ended at once" : "completed");
        write_file(out, old);
        const HANDLE holder =
            CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        {
            // Scoped: the run's logs are in a folder of its own in temp, gone with it.
            testrun::Child child(with_path(end_it ? YEAR : WEEK, out));
            ASSERT_TRUE(child.started());
            // The whole copy in the folder.
            const auto copied = [&] {
                for (const auto& name : names_in(folder))
                    if (size_of((folder / testrun::u8path(name)).native()) == static_cast<long long>(old.size()))
                        return true;
                return false;
            };
            // The copy is made before the first line and kept to the end: it is looked for once
            // the list has begun over the old content.
            const auto list_begun = [&] {
                const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
                char head[9] = {};
                DWORD n = 0;
                if (h != INVALID_HANDLE_VALUE) {
                    ReadFile(h, head, sizeof head, &n, nullptr);
                    CloseHandle(h);
                }
                return n == sizeof head && old.compare(0, sizeof head, head, sizeof head) != 0;
            };
            const bool seen = wait_until([&] { return list_begun() || child.ended(); }) && copied() && !child.ended();
            if (end_it) {
                EXPECT_TRUE(seen) << "no copy of the old content was seen in the temporary folder";
                child.end_at_once();
                EXPECT_EQ(child.wait(), 137);
            } else {
                EXPECT_EQ(child.wait(), 0) << child.out();
                EXPECT_TRUE(read_file(out) == complete_list(WEEK)) << read_file(out).size() << " bytes";
            }
        }
        CloseHandle(holder);
        // Gone once the run is: the system removes it as the run's last handle to it closes.
        EXPECT_TRUE(wait_until([&] { return names_in(folder).empty(); }));
        for (const auto& name : names_in(folder)) ADD_FAILURE() << "left in the temporary folder: " << name;
    }
}

TEST_F(InPlaceWindows, AHolderArrivingWhileTheListIsWrittenGetsItInPlace) {
    // Another process opens the file after the run has begun its list, sharing reading and
    // writing but not deletion, and holds it past the rename's wait: no rename can replace the
    // file then, and a plain open would have written it. The complete list goes into the file
    // itself, which the holder's handle then shows; nothing is left beside it.
    const std::string week = complete_list(WEEK);
    const std::wstring wide = testrun::u8path(out).native();
    for (const auto& c : HOLDERS) {
        SCOPED_TRACE(c.what);
        bool midway = false;
        for (int attempt = 0; attempt < 10 && !midway; ++attempt) {
            write_file(out, old_content(3000));
            testrun::Child child(with_path(WEEK, out));
            ASSERT_TRUE(child.started());
            wait_until([&] { return !temporary_file(dir.path()).empty() || child.ended(); });
            const HANDLE holder =
                CreateFileW(wide.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            // Arrived while the list was being written: the old file was there, and the run not done.
            midway = holder != INVALID_HANDLE_VALUE && !child.ended() && size_of(wide) == 3000;
            const int status = child.wait();
            std::string seen(4096, '\0');
            DWORD n = 0;
            if (holder != INVALID_HANDLE_VALUE) {
                ReadFile(holder, seen.data(), static_cast<DWORD>(seen.size()), &n, nullptr);
                CloseHandle(holder);
            }
            seen.resize(n);
            if (!midway) continue;
            EXPECT_EQ(status, 0) << child.out();
            EXPECT_TRUE(read_file(out) == week) << read_file(out).size() << " bytes";
            EXPECT_TRUE(seen == week.substr(0, seen.size())) << "the holder read " << seen.size() << " bytes of another content";
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        }
        EXPECT_TRUE(midway) << "the holder never arrived while the list was written";
    }
}

TEST_F(InPlaceWindows, AnOldContentThatCannotBePutBackIsReported) {
    // Written in place (held sharing writing), the file becomes unwritable midway (the host's
    // chattr +i, under Wine): the write fails, and so does putting the old content back, which
    // the message says after the write's reason.
    if (!under_wine()) GTEST_SKIP() << "makes the file unwritable with the host's chattr, under Wine";
    const std::wstring wide = testrun::u8path(out).native();
    write_file(out, old_content(3000));
    const HANDLE holder =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    testrun::Child child(with_path(YEAR, out));
    ASSERT_TRUE(child.started());
    const bool midway = wait_until([&] { return size_of(wide) > (1 << 20) || child.ended(); }) && !child.ended();
    HostAttribute immutable(dir, "epochs.txt", "i");
    const bool applied = immutable.apply();
    if (!applied) child.end_at_once();
    const int status = child.wait();
    CloseHandle(holder);
    if (!applied) GTEST_SKIP() << "cannot make a file immutable (root and chattr needed)";
    ASSERT_TRUE(midway) << "the run never wrote a part of its list";
    EXPECT_EQ(status, 1);
    const std::string denied = system_text(ERROR_ACCESS_DENIED);
    EXPECT_NE(child.out().find(testrun::printed("epochlist: cannot write '" + out + "': " + denied +
                                                "; the old content could not be put back: " + denied + "\n")),
              std::string::npos)
        << child.out();
}

// Under Wine a host program holding the byte a POSIX run writing in place locks refuses a
// Windows run writing in place, as in use: runs take turns across the two systems.
TEST_F(InPlaceWindows, AHostRunsInPlaceLockRefusesAWindowsRunInPlace) {
    if (!under_wine()) GTEST_SKIP() << "holds the lock from a host program, under Wine";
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
TEST_F(InPlaceWindows, AFullDiskReportsOnlyTheFailedWrite) {
    if (!under_wine()) GTEST_SKIP() << "mounts a small file system with the host's mount, under Wine";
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

} // namespace
