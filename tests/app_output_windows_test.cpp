// The epoch file on Windows where other processes, links made outside Windows, devices, pipes and
// names that are no plain file name meet it. Under Wine, host programs (sh, ln, mkfifo) make what
// Windows itself cannot.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"

namespace {

namespace fs = std::filesystem;
using testrun::complete_list;
using testrun::names_in;
using testrun::read_file;
using testrun::run;
using testrun::with_path;
using testrun::write_file;

const std::vector<std::string> DAY = {"20101022", "20101022", "0", "21600"};
// Eight days of one-second samples: 691,200 lines, 12 MB.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The host system's name for a Windows path, under Wine.
std::string host_path(const fs::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return {};
    char* unix_path = to_unix(path.native().c_str());
    if (unix_path == nullptr) return {};
    std::string text = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return text;
}

// Starts the host's sh (Wine starts host programs) on script in dir. Wine gives no handle to
// wait on for a host program: the script says when it is done.
bool start_host_shell(const std::string& script, const fs::path& dir) {
    fs::remove(dir / "said");
    const std::string in_dir = "cd '" + host_path(dir) + "' && " + script;
    std::wstring cmd = L"sh -c " + testrun::quote_arg(testrun::widen(in_dir));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hThread != nullptr) CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
    return true;
}

// What a script started by start_host_shell wrote to the file "said" as its last step (one
// line, whether its work succeeded or not), once it is there; at most 40 s.
std::string said(const fs::path& dir) {
    for (int waited_ms = 0; waited_ms < 40000; waited_ms += 10) {
        const std::string text = read_file(dir / "said");
        if (!text.empty() && text.back() == '\n') return text;
        Sleep(10);
    }
    return {};
}

// Runs script in dir to its end; what it said.
std::string host_shell(const std::string& script, const testrun::TempDir& dir) {
    EXPECT_TRUE(start_host_shell(script, dir.path()));
    return said(dir.path());
}

class WindowsOutput : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

TEST_F(WindowsOutput, AScannerOpeningTheTemporaryFileNeverStrandsIt) {
    // Scanners, indexers and sync clients open each new file for reading without sharing its
    // deletion, as fast as they see it, and hold it for a while.
    const std::string week = complete_list(WEEK);
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::thread scanner([&] {
        const std::wstring pattern = dir.path().native() + L"\\.epochs.txt.epochlist-*";
        while (!stop) {
            WIN32_FIND_DATAW found;
            const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
            if (find == INVALID_HANDLE_VALUE) continue;
            FindClose(find);
            const std::wstring path = dir.path().native() + L"\\" + found.cFileName;
            const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) continue;
            ++held;
            Sleep(1500);
            CloseHandle(h);
        }
    });
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        write_file(out, "old\n");
        const auto r = run(with_path(WEEK, out));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(out) == week) << read_file(out).size() << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    stop = true;
    scanner.join();
    std::cout << "the scanner held a temporary file " << held << " times\n";
}

TEST_F(WindowsOutput, AnEndAtOnceLeavesNoTemporaryFile) {
    // The temporary file is marked for deletion until its rename: TerminateProcess (TaskKill /F)
    // at any moment leaves the old list or the new one, and nothing beside it.
    const std::string week = complete_list(WEEK);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 60);
    int ended_midway = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        write_file(out, "old\n");
        const testrun::Process p = testrun::start(with_path(WEEK, out));
        ASSERT_TRUE(testrun::started(p));
        Sleep(static_cast<DWORD>(delay_ms(random)));
        testrun::terminate(p);
        if (testrun::wait(p) != 0) ++ended_midway;
        const std::string now = read_file(out);
        EXPECT_TRUE(now == "old\n" || now == week) << now.size() << " bytes";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    EXPECT_GT(ended_midway, 0) << "no run was ended midway: the delays are too long";
}

TEST_F(WindowsOutput, FollowsLinksMadeOutsideWindows) {
    if (!under_wine()) GTEST_SKIP() << "links made by the host system exist under Wine";
    const std::string list = complete_list(DAY);
    struct Case {
        const char* what;
        const char* link;   // ln -s <link> named.txt
        const char* file;   // the file it names, relative to the test directory
        bool old;           // whether that file exists before the run
    };
    const Case cases[] = {
        {"a relative link", "real.txt", "real.txt", true},
        {"a link into a folder", "sub/real.txt", "sub/real.txt", true},
        {"a link to a link", "link2.txt", "real.txt", true},
        {"a dangling link", "nowhere.txt", "nowhere.txt", false},
        {"a dangling link into a folder", "sub/nowhere.txt", "sub/nowhere.txt", false},
    };
    fs::create_directory(dir.path() / "sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names_in(dir.path()))
            if (name != "sub") fs::remove(dir.path() / testrun::u8path(name));
        for (const auto& name : names_in(dir.path() / "sub")) fs::remove(dir.path() / "sub" / name);
        if (c.old) write_file(dir.path() / testrun::u8path(c.file), "old\n");
        ASSERT_EQ(host_shell(std::string("rm -f link2.txt named.txt; ln -s real.txt link2.txt && ln -s ") + c.link + " named.txt && echo made > said || echo failed > said",
                             dir),
                  "made\n");
        const auto r = run(with_path(DAY, dir / "named.txt"));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir.path() / testrun::u8path(c.file)), list);
        // The link stays a link, and nothing is left beside what it names.
        EXPECT_EQ(host_shell("readlink named.txt > said || echo no link > said", dir), std::string(c.link) + "\n");
        for (const auto& name : names_in(dir.path()))
            EXPECT_TRUE(name == "said" || name == "sub" || name.find(".epochlist-") == std::string::npos) << name;
        for (const auto& name : names_in(dir.path() / "sub")) EXPECT_EQ(name.find(".epochlist-"), std::string::npos) << name;
    }
}

TEST_F(WindowsOutput, WritesThePipeOrFifoItIsGiven) {
    const std::string list = complete_list(DAY);
    // A named pipe with room for one client: one open, no probe first.
    const std::wstring pipe_name = L"\\\\.\\pipe\\epochlist-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount());
    const HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0,
                                           65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string received;
    std::atomic<bool> connected{false};
    std::thread reader([&] {
        if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        connected = true;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(server, buf, sizeof buf, &n, nullptr) && n > 0) received.append(buf, n);
    });
    const auto r = run(with_path(DAY, testrun::u8string(fs::path(pipe_name))));
    EXPECT_EQ(r.status, 0) << r.out;
    // A run that never connected must not leave the reader waiting: connect and leave.
    if (!connected) CloseHandle(CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    reader.join();
    CloseHandle(server);
    EXPECT_EQ(received, list);

    if (!under_wine()) return;
    // A FIFO of the host system, read by a host program (which gives up after 30 s). Removed by
    // the host too, before the test's directory: the directory's removal would wait on it.
    struct RemovedFifo {
        const testrun::TempDir& dir;
        ~RemovedFifo() { host_shell("rm -f fifo; echo gone > said", dir); }
    } removed{dir};
    ASSERT_EQ(host_shell("mkfifo fifo && echo made > said || echo failed > said", dir), "made\n");
    ASSERT_TRUE(start_host_shell("timeout 30 cat fifo > got; echo read > said", dir.path()));
    const auto f = run(with_path(DAY, dir / "fifo"));
    EXPECT_EQ(f.status, 0) << f.out;
    EXPECT_EQ(said(dir.path()), "read\n");
    EXPECT_EQ(read_file(dir.path() / "got"), list);
    EXPECT_EQ(host_shell("test -p fifo && echo fifo > said || echo no fifo > said", dir), "fifo\n");
}

TEST_F(WindowsOutput, TouchesOnlyTheFileTheExactNameNames) {
    // U+DC00 alone: a name Windows takes and UTF-8 cannot hold. Converted to UTF-8 and back, it
    // would become U+FFFD, the name of another file.
    const std::wstring lone = L"\xDC00x.txt";
    const std::string other = "\xEF\xBF\xBDx.txt"; // U+FFFD x.txt
    write_file(testrun::u8path(dir / other), "old\n");
    const auto r = testrun::run_exact(L"20101022 20101022 0 21600 " + lone, dir.path().native());
    EXPECT_EQ(read_file(testrun::u8path(dir / other)), "old\n");
    const std::wstring exact = dir.path().native() + L"\\" + lone;
    if (r.status == 0) {
        EXPECT_NE(GetFileAttributesW(exact.c_str()), INVALID_FILE_ATTRIBUTES);
        DeleteFileW(exact.c_str());
    } else {
        // Where the file system cannot hold the name (ext4 under Wine), the run fails at once.
        // The message, UTF-8 when redirected, shows the surrogate as U+FFFD.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("epochlist: cannot open '" + other + "': "), std::string::npos) << r.out;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{other});
}

TEST_F(WindowsOutput, ReplacesAFileWhoseNameFillsTheFileSystemsLimit) {
    // 127 Cyrillic letters: 127 UTF-16 units, 254 UTF-8 bytes. The temporary name beside it is
    // cut to fit both limits.
    std::string name;
    for (int i = 0; i < 127; ++i) name += "\xD0\xB6"; // ж
    const std::string path = dir / name;
    const std::string list = complete_list(DAY);
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "replacing" : "new");
        if (exists) write_file(testrun::u8path(path), "old\n");
        const auto r = run(with_path(DAY, path));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(testrun::u8path(path)), list);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    }
}

TEST_F(WindowsOutput, TheReplacedFileKeepsItsAttributes) {
    const std::wstring wide = testrun::u8path(out).native();
    struct Case {
        const char* what;
        DWORD attributes;
    };
    const Case cases[] = {
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"none", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        write_file(out, "old\n");
        ASSERT_TRUE(SetFileAttributesW(wide.c_str(), c.attributes != 0 ? c.attributes : FILE_ATTRIBUTE_NORMAL));
        const auto r = run(with_path(DAY, out));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(out), complete_list(DAY));
        const DWORD now = GetFileAttributesW(wide.c_str());
        EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), c.attributes) << std::hex << now;
    }
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!under_wine()) return;
    // Under Wine, the host's permission bits of the replaced file are those of a new file.
    ASSERT_EQ(run(with_path(DAY, dir / "new.txt")).status, 0);
    EXPECT_EQ(host_shell("stat -c %a epochs.txt > said", dir), host_shell("stat -c %a new.txt > said", dir));
}

TEST_F(WindowsOutput, NamesThatAreNoFileFailAtOpenOrAreWrittenAsTheyAre) {
    // Run from the test directory without a console: nothing may appear there.
    struct Case {
        std::string path;
        int status;
        std::string out; // after the echo line
    };
    const std::vector<Case> cases = {
        {"", 1, "epochlist: cannot open '': "},
        {"CON", 1, "epochlist: cannot open 'CON': "},
        {"con.txt", 1, "epochlist: cannot open 'con.txt': "},
        {"COM2", 1, "epochlist: cannot open 'COM2': "},
        {"NUL", 0, "List created.\n"},
        {"nul.txt", 0, "List created.\n"},
        {"\\\\.\\pipe\\epochlist-no-such-pipe", 1, "epochlist: cannot open '\\\\.\\pipe\\epochlist-no-such-pipe': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.path + "'");
        const auto r = testrun::run_exact(L"20101022 20101022 0 1 " + testrun::quote_arg(testrun::widen(c.path)),
                                          dir.path().native(), DETACHED_PROCESS);
        EXPECT_EQ(r.status, c.status);
        const std::string echo = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 1\n";
        EXPECT_EQ(r.out.substr(0, echo.size() + c.out.size()), echo + c.out);
        EXPECT_EQ(r.out.find("cannot write"), std::string::npos) << r.out;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(WindowsOutput, AFailedWriteInPlaceKeepsTheOldContent) {
    // A folder that takes no new file (immutable, which root may set) on a full disk (a small
    // file system of the test's own): the file is written in place, and a failure puts its old
    // content back.
    if (!under_wine()) GTEST_SKIP() << "makes its folder with the host's mount and chattr, under Wine";
    struct Unmounted {
        const testrun::TempDir& dir;
        ~Unmounted() { host_shell("chattr -i small/locked; umount small; echo gone > said", dir); }
    } unmounted{dir};
    const std::string made = host_shell(
        "mkdir small && mount -t tmpfs -o size=256k tmpfs small && mkdir small/locked && echo old > small/locked/f.txt "
        "&& chattr +i small/locked && echo made > said || echo failed > said",
        dir);
    if (made != "made\n") GTEST_SKIP() << "cannot mount a small file system and lock a folder (root needed)";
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

TEST(WindowsProgram, DeclaresItselfLongPathAware) {
    // Without it, Windows holds the program to 260-character paths wherever it does not pass
    // \\?\ paths itself.
    const std::wstring exe = testrun::widen(EPOCHLIST_EXE);
    const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const auto* text = static_cast<const char*>(LockResource(LoadResource(image, found)));
    const std::string manifest(text, SizeofResource(image, found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << manifest;
    FreeLibrary(image);
}

} // namespace
