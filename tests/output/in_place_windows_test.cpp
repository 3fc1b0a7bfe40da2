// The epoch file on Windows where other processes, links made outside Windows, devices, pipes and
// names that are no plain file name meet it. Under Wine, host programs (sh, ln, mkfifo) make what
// Windows itself cannot.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"
#include "small_file_system.hpp"
#include "wine_host.hpp"

namespace {

namespace fs = std::filesystem;
using oracle::complete_list;
using testrun::names_in;
using testrun::read_file;
using testrun::run;
using testrun::with_path;
using testrun::write_file;
using namespace wine_host;

const std::vector<std::string> DAY = {"20101022", "20101022", "0", "21600"};
// Eight days of one-second samples: 691,200 lines, 12 MB.
const std::vector<std::string> WEEK = {"20101001", "20101008", "0", "1"};
// A year of one-second samples: 31,536,000 lines, 530 MB; long enough to be stopped midway.
const std::vector<std::string> YEAR = {"20100101", "20101231", "0", "1"};

// The host's command that runs the binary with args under Wine, for a host shell to start on a
// pseudo-terminal of its own (script): a console on a terminal takes Ctrl-C from it.
std::string host_wine_command(const std::vector<std::string>& args) {
    std::string run = "wine '" + host_path(testrun::widen(EPOCHLIST_EXE)) + "'";
    for (const auto& a : args) run += " '" + a + "'";
    return run;
}

// Waits until ready() holds, at most 60 s; whether it did.
template <class Ready>
bool wait_until(Ready ready) {
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 5) {
        if (ready()) return true;
        Sleep(5);
    }
    return ready();
}

// The size of the file at path (wide, any form), or -1 where there is none.
long long size_of(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The temporary file a run has made in dir, or nothing yet.
std::wstring temporary_file(const fs::path& dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((dir.native() + L"\\.*.epochlist-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return {};
    FindClose(find);
    return dir.native() + L"\\" + found.cFileName;
}

// What the file at path (wide, any form, \\?\ included) holds, read through the system.
std::string read_exact(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(none)";
    std::string text;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    CloseHandle(h);
    return text;
}

// The system's message for a Win32 error code, as the program shows it (UTF-8, no period).
std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w(text, n);
    LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    return testrun::u8string(fs::path(w));
}

// Runs the binary with the exact wide text args after its name, its standard output and error
// to one pipe read byte for byte (line ends as the program wrote them); standard output may
// instead go to the handle out.
testrun::Result run_bytes(const std::wstring& args, HANDLE out = nullptr) {
    testrun::Result r{-1, {}, {}};
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return r;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const testrun::Process p = testrun::start_exact(testrun::quote_arg(testrun::widen(EPOCHLIST_EXE)) + L" " + args,
                                                    out != nullptr ? out : write_end, L"", 0, write_end);
    CloseHandle(write_end);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
    CloseHandle(read_end);
    if (testrun::started(p)) r.status = testrun::wait(p);
    return r;
}

std::wstring args_text(const std::vector<std::string>& args) {
    std::wstring text;
    for (const auto& a : args) text += (text.empty() ? L"" : L" ") + testrun::quote_arg(testrun::widen(a));
    return text;
}

// The access list of the file at path as text (SDDL), or nothing where it cannot be read.
std::string access_list(const std::wstring& path) {
    PSECURITY_DESCRIPTOR security = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &security) != ERROR_SUCCESS)
        return {};
    wchar_t* text = nullptr;
    std::string result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        result = testrun::u8string(fs::path(text));
        LocalFree(text);
    }
    LocalFree(security);
    return result;
}

// Old content of size bytes, in lines that no list has.
std::string old_content(std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() + 10 <= size) text += "old line\r\n";
    text.append(size - text.size(), 'o');
    return text;
}

// A folder of the test directory given a host file attribute (chattr +i, +a) for the test, and
// lifted again before the directory goes. Needs root and a file system that has it.
struct HostAttribute {
    const testrun::TempDir& dir;
    std::string folder, flag;
    bool set = false;
    HostAttribute(const testrun::TempDir& d, std::string f, std::string fl) : dir(d), folder(std::move(f)), flag(std::move(fl)) {}
    bool apply() {
        set = host_shell("chattr +" + flag + " " + folder + " && echo set > said || echo failed > said", dir) == "set\n";
        return set;
    }
    ~HostAttribute() {
        if (set) host_shell("chattr -" + flag + " " + folder + "; echo gone > said", dir);
    }
    HostAttribute(const HostAttribute&) = delete;
    HostAttribute& operator=(const HostAttribute&) = delete;
};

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

class WindowsOutput : public testing::Test {
protected:
    testrun::TempDir dir;
    std::string out = dir / "epochs.txt";
};

TEST_F(WindowsOutput, NoOtherProcessOpensTheTemporaryFileNorSeesItsIdentityBeforeItIsComplete) {
    // While the list is written, the temporary file is shared with no one: no other process can
    // read a partial list, nor open it to delete or rename it. It gets the old file's attributes
    // (here, system) only once its content is complete.
    const std::string week = complete_list(WEEK);
    const std::wstring wide = testrun::u8path(out).native();
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, opened{0}, early{0};
    std::thread competitor([&] {
        while (!stop) {
            const std::wstring temp = temporary_file(dir.path());
            if (temp.empty()) continue;
            ++seen;
            // Its size after its attributes: gone in between (renamed), it has no size to compare.
            const DWORD attributes = GetFileAttributesW(temp.c_str());
            const long long size = size_of(temp);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_SYSTEM) != 0 && size >= 0 &&
                size < static_cast<long long>(week.size()))
                ++early;
            const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{DELETE}}) {
                const HANDLE h = CreateFileW(temp.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) continue;
                ++opened;
                CloseHandle(h);
            }
        }
    });
    for (int attempt = 0; attempt < 20 && (attempt < 3 || seen == 0); ++attempt) {
        SCOPED_TRACE(attempt);
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        write_file(out, "old\n");
        ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_SYSTEM));
        const auto r = run(with_path(WEEK, out));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(out) == week) << read_file(out).size() << " bytes";
        EXPECT_NE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_SYSTEM, 0u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    stop = true;
    competitor.join();
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_GT(seen, 0) << "no temporary file was ever seen";
    EXPECT_EQ(opened, 0) << "another process opened the temporary file";
    EXPECT_EQ(early, 0) << "the temporary file had the old file's attributes before its content was complete";
}

TEST_F(WindowsOutput, AnEndAtOnceLeavesNoTemporaryFile) {
    // The temporary file is marked for deletion until its rename: TerminateProcess (TaskKill /F)
    // at any moment leaves the old list or the new one, and nothing beside it. Each run is ended
    // once its temporary file holds part of the list, a little further on each time.
    const std::string week = complete_list(WEEK);
    int ended_midway = 0;
    // Eight runs, and more (within a bound) until one was ended while it wrote: on a loaded
    // machine a run may finish before it is seen writing.
    for (int attempt = 0; attempt < 8 || (ended_midway == 0 && attempt < 100); ++attempt) {
        SCOPED_TRACE(attempt);
        write_file(out, "old\n");
        const testrun::Process p = testrun::start(with_path(WEEK, out));
        ASSERT_TRUE(testrun::started(p));
        // Never past 70%: the run is still writing when it ends, not renaming (only during a
        // rename attempt is the temporary file without its mark).
        const long long part = static_cast<long long>(week.size()) * (attempt % 8 + 1) / 12;
        std::wstring temp;
        const bool seen = wait_until([&] {
            temp = temporary_file(dir.path());
            return (!temp.empty() && size_of(temp) >= part) || WaitForSingleObject(p.handle, 0) == WAIT_OBJECT_0;
        });
        const bool running = WaitForSingleObject(p.handle, 0) == WAIT_TIMEOUT &&
                             size_of(temp) < static_cast<long long>(week.size());
        testrun::terminate(p);
        if (testrun::wait(p) == 137 && seen && running) ++ended_midway;
        const std::string now = read_file(out);
        EXPECT_TRUE(now == "old\n" || now == week) << now.size() << " bytes";
        // Only a run ended during a rename attempt, with the whole list written, may leave it.
        const std::wstring left = temporary_file(dir.path());
        if (!left.empty() && size_of(left) == static_cast<long long>(week.size()) && now == "old\n") {
            std::cout << "attempt " << attempt << " was ended during its rename\n";
            DeleteFileW(left.c_str());
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    EXPECT_GT(ended_midway, 0) << "no run was ended while its temporary file was there";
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
    // Removed by the host: the directory's removal cannot see a dangling link.
    struct RemovedLinks {
        const testrun::TempDir& dir;
        ~RemovedLinks() { host_shell("rm -f link2.txt named.txt; echo gone > said", dir); }
    } removed{dir};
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

    if (!under_wine()) GTEST_SKIP() << "a FIFO of the host system exists under Wine only";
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
    // The access list, as the system reads it: the old file's. Not under Wine, which makes the
    // list up from the host's permission bits and turns one that is set into wider bits
    // (rw-r--r-- becomes rwxrwxr-x), so that the list read back differs from the one given.
    if (under_wine()) return;
    const std::string before = access_list(wide);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(run(with_path(DAY, out)).status, 0);
    EXPECT_EQ(access_list(wide), before);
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
        const std::string expected = testrun::printed(echo + c.out);
        EXPECT_EQ(r.out.substr(0, expected.size()), expected);
        EXPECT_EQ(r.out.find("cannot write"), std::string::npos) << r.out;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(WindowsOutput, AFailedWriteInPlaceKeepsTheOldContent) {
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

TEST_F(WindowsOutput, APlainFileWithADeviceLikeNameIsReplacedWhole) {
    // Names that look like devices but are plain files to this system, and a plain file reached
    // through \\.\ or written out as its unnamed stream: each takes the whole new list.
    const std::string list = complete_list(DAY);
    const std::string old(1240, 'x');
    const std::wstring folder = dir.path().native();
    struct Case {
        std::wstring path; // as given
        std::string name;  // the file's name in the folder
    };
    const std::vector<Case> cases = {
        {folder + L"\\COM0", "COM0"},
        {folder + L"\\lpt\u00B3.dat", "lpt\xC2\xB3.dat"},
        {L"\\\\.\\" + folder + L"\\x.txt", "x.txt"},
        {folder + L"\\f.txt::$DATA", "f.txt"},
    };
    for (const auto& c : cases) {
        for (const bool exists : {true, false}) {
            SCOPED_TRACE(c.name + (exists ? ", replacing" : ", new"));
            for (const auto& name : names_in(dir.path())) fs::remove(dir.path() / testrun::u8path(name));
            if (exists) write_file(dir.path() / testrun::u8path(c.name), old);
            const auto r = testrun::run_exact(L"20101022 20101022 0 21600 " + testrun::quote_arg(c.path));
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir.path() / testrun::u8path(c.name)), list);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.name});
        }
    }
}

TEST_F(WindowsOutput, AnExactPathKeepsItsTrailingDot) {
    // \\?\ paths reach the file system as they are: "q." is another file than "q".
    if (!under_wine()) GTEST_SKIP() << "Windows' own file systems drop a trailing dot at creation";
    const std::wstring folder = L"\\\\?\\" + dir.path().native();
    const std::wstring dotted = folder + L"\\q.";
    // Removed the same way: a name without \\?\ would name "q".
    struct Removed {
        const std::wstring& path;
        ~Removed() { DeleteFileW(path.c_str()); }
    } removed{dotted};
    write_file(dir.path() / "q", "plain\n");
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "replacing" : "new");
        const auto r = testrun::run_exact(L"20101022 20101022 0 21600 " + testrun::quote_arg(dotted));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_exact(dotted), complete_list(DAY));
        EXPECT_EQ(read_exact(folder + L"\\q"), "plain\n");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"q", "q."}));
    }
}

TEST_F(WindowsOutput, AFileHeldWithoutSharingWritingIsReportedInUseBeforeAnyLine) {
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

TEST_F(WindowsOutput, ATargetHeldDuringTheRename) {
    // Another process opens the target, without sharing its deletion, after the run has opened
    // it: the rename waits. Let go within the wait, the list takes its place; ended during the
    // wait, the run leaves the old file and nothing beside it.
    const std::string week = complete_list(WEEK);
    const std::wstring wide = testrun::u8path(out).native();
    int released = 0, ended = 0;
    for (int attempt = 0; attempt < 12 && (released == 0 || ended == 0); ++attempt) {
        const bool end_it = attempt % 2 == 1;
        SCOPED_TRACE(end_it ? "ended while held" : "let go");
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        write_file(out, "old\n");
        // The old file's system attribute, which the run gives the new file as its last step
        // before the rename.
        ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_SYSTEM));
        const testrun::Process p = testrun::start(with_path(WEEK, out));
        ASSERT_TRUE(testrun::started(p));
        const auto running = [&] { return WaitForSingleObject(p.handle, 0) == WAIT_TIMEOUT; };
        std::wstring temp;
        ASSERT_TRUE(wait_until([&] {
            temp = temporary_file(dir.path());
            return !temp.empty() || !running();
        }));
        const HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        // Held from before the list was complete until the run is in its rename: the whole list
        // in the temporary file, which has the old file's attributes, and the run still going.
        const auto renaming = [&] {
            const DWORD attributes = GetFileAttributesW(temp.c_str());
            return size_of(temp) == static_cast<long long>(week.size()) && attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
        };
        wait_until([&] { return renaming() || !running(); });
        const bool in_rename = holder != INVALID_HANDLE_VALUE && !temp.empty() && renaming() && running();
        if (end_it) testrun::terminate(p);
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        const int status = testrun::wait(p);
        if (!in_rename) continue;
        if (end_it) {
            ++ended;
            EXPECT_EQ(status, 137);
            EXPECT_EQ(read_file(out), "old\n");
        } else {
            ++released;
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(read_file(out) == week) << read_file(out).size() << " bytes";
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_GT(released, 0) << "no run was let go during its rename";
    EXPECT_GT(ended, 0) << "no run was ended during its rename";
}

TEST_F(WindowsOutput, TheTemporaryFileKeepsItsDeletionMarkWhileTheTargetIsHeld) {
    // Held by another process that shares no writing, from after the open until the run is in
    // its rename retries: the temporary file keeps its mark for deletion all the while, so that a
    // run ended at once then, or held past its wait (which fails it: no plain open could write
    // the file either), leaves the old file and nothing beside it.
    const std::string week = complete_list(WEEK);
    const std::wstring wide = testrun::u8path(out).native();
    for (const bool end_it : {true, false}) {
        SCOPED_TRACE(end_it ? "ended in its retries" : "held past the wait");
        bool in_retries = false;
        for (int attempt = 0; attempt < 10 && !in_retries; ++attempt) {
            write_file(out, "old\n");
            testrun::Child child(with_path(WEEK, out));
            ASSERT_TRUE(child.started());
            std::wstring temp;
            wait_until([&] {
                temp = temporary_file(dir.path());
                return !temp.empty() || child.ended();
            });
            // Refused where the run renames at that very moment: not held then.
            const HANDLE holder =
                CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (holder == INVALID_HANDLE_VALUE) continue;
            wait_until([&] { return size_of(temp) == static_cast<long long>(week.size()) || child.ended(); });
            in_retries = size_of(temp) == static_cast<long long>(week.size()) && !child.ended();
            if (end_it) child.end_at_once();
            const int status = child.wait();
            CloseHandle(holder);
            if (!in_retries) continue;
            if (end_it) {
                EXPECT_EQ(status, 137);
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_NE(child.out().find(testrun::printed("epochlist: cannot write '" + out + "': " +
                                                           system_text(ERROR_SHARING_VIOLATION) + "\n")),
                          std::string::npos)
                    << child.out();
            }
            EXPECT_EQ(read_file(out), "old\n");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
        }
        EXPECT_TRUE(in_retries) << "no run was held in its retries";
    }
}

TEST_F(WindowsOutput, AnAppendOnlyFolderGetsTheListInPlace) {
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

TEST_F(WindowsOutput, ANewNameInAFolderThatTakesNoFileIsRefusedWithTheSystemsReason) {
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

TEST_F(WindowsOutput, StandardOutputRedirectedToTheFileGetsTheListAtItsPosition) {
    // epochlist ... o.txt > o.txt: the list goes between the echo line and the closing line;
    // opened for appending only (>>, which gives no right to lock), after what the file held.
    const std::string expected = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\n" +
                                 complete_list(DAY) + "List created.\r\n";
    const std::wstring wide = testrun::u8path(out).native();
    struct Case {
        const char* what;
        DWORD access, share; // how the shell opened it
    };
    const Case cases[] = {
        {"shared for reading and writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"shared for everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"appending only", FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(out, "old\n");
        const bool appending = c.access == (FILE_APPEND_DATA | SYNCHRONIZE);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        const HANDLE redirected =
            CreateFileW(wide.c_str(), c.access, c.share, &sa, appending ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(redirected, INVALID_HANDLE_VALUE);
        const auto r = run_bytes(args_text(with_path(DAY, out)), redirected);
        CloseHandle(redirected);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(out), (appending ? "old\n" : "") + expected);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"epochs.txt"});
    }
}

TEST_F(WindowsOutput, StandardOutputAShellHandsDownOnTheFileGetsTheListAtItsPosition) {
    // epochlist ... F > F and ... F >> F, standard output opened by the shell and handed down:
    // cmd's (which shares no deletion, and under Wine no writing), and under Wine a host shell's,
    // whose handle shows neither volume nor index. As on POSIX, the list goes between the echo
    // line and the closing line, and >> keeps what the file held. Redirected to another file of
    // the same size, which only the file's ID tells apart, standard output gets the messages and
    // the file the list.
    const std::string echo = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\n";
    const std::string list = complete_list(DAY), closing = "List created.\r\n";
    const std::vector<std::string> args = with_path(DAY, "epochs.txt");
    struct Case {
        const char* redirect;
        const char* to;
    };
    const Case cases[] = {{">", "epochs.txt"}, {">>", "epochs.txt"}, {">", "log.txt"}};
    for (const bool host : {false, true}) {
        if (host && !under_wine()) continue;
        for (const auto& c : cases) {
            const std::string to = c.to, redirect = c.redirect;
            SCOPED_TRACE(std::string(host ? "a host shell, " : "cmd, ") + redirect + " " + to);
            const bool same = to == "epochs.txt";
            write_file(out, same ? "old\r\n" : std::string(echo.size(), 'o'));
            int status = -1;
            if (host) {
                const std::string ran = host_shell(host_wine_command(args) + " " + redirect + " " + to + "; echo $? > said", dir);
                status = ran.empty() ? -1 : std::stoi(ran);
            } else {
                const std::wstring line = testrun::quote_arg(testrun::widen(EPOCHLIST_EXE)) + L" " + args_text(args) +
                                          L" " + testrun::widen(redirect + " " + to);
                const auto r = testrun::detail::run_command(L"cmd /c \"" + line + L"\"", dir.path().native(), 0, {});
                EXPECT_EQ(r.out, "");
                status = r.status;
            }
            EXPECT_EQ(status, 0);
            if (same) {
                EXPECT_EQ(read_file(out), (redirect == ">>" ? "old\r\n" : "") + echo + list + closing);
            } else {
                EXPECT_EQ(read_file(out), list);
                EXPECT_EQ(read_file(dir.path() / to), echo + closing);
                fs::remove(dir.path() / to);
            }
            for (const auto& name : names_in(dir.path())) EXPECT_TRUE(name == "epochs.txt" || name == "said") << name;
        }
    }
}

TEST_F(WindowsOutput, AFileHeldSharingWritingIsWrittenInPlace) {
    // Another process holds the file sharing reading and writing but not its deletion (a log
    // viewer; on Windows, cmd's redirection): no rename can replace it, and a plain open would
    // write it. The list goes into the file itself, which the holder's handle then shows.
    const std::string list = complete_list(DAY);
    const std::wstring wide = testrun::u8path(out).native();
    struct Case {
        const char* what;
        DWORD access;
    };
    const Case cases[] = {
        {"a reader", GENERIC_READ},
        {"a reader and writer", GENERIC_READ | GENERIC_WRITE},
    };
    for (const auto& c : cases) {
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

TEST_F(WindowsOutput, ASecondRunIsRefusedWhileAHeldFileIsWrittenInPlace) {
    // Two runs writing one held file in place at once would each keep the other's half-written
    // list as the old content: while the first writes (a year's list, held still midway and
    // ended once the second is done), the second is refused as in use, and writes nothing.
    using Suspend = LONG(NTAPI*)(HANDLE);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto suspend = reinterpret_cast<Suspend>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSuspendProcess")));
    ASSERT_NE(suspend, nullptr);
    const std::wstring wide = testrun::u8path(out).native();
    write_file(out, "old\r\n");
    const HANDLE holder =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const testrun::Process first = testrun::start(with_path(YEAR, out));
    ASSERT_TRUE(testrun::started(first));
    // Midway: part of the list is in the file.
    EXPECT_TRUE(wait_until([&] { return size_of(wide) > (1 << 20) || WaitForSingleObject(first.handle, 0) == WAIT_OBJECT_0; }));
    suspend(first.handle);
    const long long before = size_of(wide);
    const auto second = run(with_path(DAY, out));
    const bool midway = WaitForSingleObject(first.handle, 0) == WAIT_TIMEOUT;
    testrun::terminate(first);
    EXPECT_EQ(testrun::wait(first), 137);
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

TEST_F(WindowsOutput, AFullDiskLeavesHeldFilesNewStreamsAndLinksAsTheyWere) {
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

TEST_F(WindowsOutput, AReadOnlyFileIsRefusedWithItsFlagKept) {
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

TEST_F(WindowsOutput, RedirectedMessagesAreTheExactBytes) {
    // Line ends as a text-mode stream writes them (CR LF, never a lone LF or a doubled CR), and a
    // long message with four-byte characters whole across the writer's reads.
    const auto plain = run_bytes(args_text(with_path(DAY, out)));
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\nList created.\r\n");

    // A lone surrogate sends the messages through the writer; 2,000 U+1F600 make a message of
    // 8 kB, far past one read of the pipe, and too long a name to open.
    std::wstring name = L"\xDC00";
    std::string shown = "\xEF\xBF\xBD";
    for (int i = 0; i < 2000; ++i) {
        name += L"\xD83D\xDE00";
        shown += "\xF0\x9F\x98\x80";
    }
    const std::wstring path = dir.path().native() + L"\\" + name;
    const auto r = run_bytes(L"20101022 20101022 0 21600 " + testrun::quote_arg(path));
    EXPECT_EQ(r.status, 1);
    const std::string expected = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\n"
                                 "epochlist: cannot open '" + testrun::u8string(dir.path()) + "\\" + shown + "': ";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    ASSERT_GE(r.out.size(), expected.size() + 2);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
    EXPECT_EQ(r.out.find('\n', expected.size()), r.out.size() - 1) << r.out.substr(expected.size());
}

TEST_F(WindowsOutput, InPlaceWithNoRoomForACopyIsRefusedBeforeTheFileIsTouched) {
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

TEST_F(WindowsOutput, TheCopyOfALargeOldContentIsNeverLeftInTheTemporaryFolder) {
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

TEST_F(WindowsOutput, StandardOutputOnAFileTheRunMayNotOpen) {
    // The file lets itself be appended to only (chattr +a under Wine; on Windows, marked
    // read-only once standard output has it open): the run cannot open it for writing. Where
    // standard output is that file (F >> F), nothing tells them apart and the list goes to
    // standard output at its position, after what the file held; where standard output is
    // another file of the same size, the file ID tells them apart and the run is refused as a
    // plain open is, both files as they were but for the messages.
    const std::string echo = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\n";
    const std::string list = complete_list(DAY), closing = "List created.\r\n";
    const std::wstring wide = testrun::u8path(out).native();
    // Of the size the other file has once the echo line is in it.
    const std::string old(echo.size(), 'o');
    struct Case {
        const char* what;
        const char* to; // where standard output goes
    };
    const Case cases[] = {{"standard output is the file", "epochs.txt"}, {"standard output is another file", "log.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool same = std::string(c.to) == "epochs.txt";
        write_file(out, old);
        write_file(dir.path() / "log.txt", "");
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        const HANDLE redirected = CreateFileW((dir.path() / c.to).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(redirected, INVALID_HANDLE_VALUE);
        std::optional<HostAttribute> append_only;
        if (under_wine()) {
            append_only.emplace(dir, "epochs.txt", "a");
            if (!append_only->apply()) {
                CloseHandle(redirected);
                GTEST_SKIP() << "cannot make a file append-only (root and chattr needed)";
            }
        } else {
            ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        const auto r = run_bytes(args_text(with_path(DAY, out)), redirected);
        CloseHandle(redirected);
        append_only.reset();
        SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (same) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(out), old + echo + list + closing);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(out), old);
            EXPECT_EQ(read_file(dir.path() / "log.txt"),
                      echo + "epochlist: cannot open '" + out + "': " + system_text(ERROR_ACCESS_DENIED) + "\r\n");
        }
    }
}

TEST_F(WindowsOutput, CtrlCLeavesTheOldFileAndNothingBesideIt) {
    // Ctrl-C on the console the run has of its own, once part of a year list is written: into a
    // temporary file in a folder that takes new files, into the file itself in one that does
    // not. Either way the file holds its old content after, and the run ends as Ctrl-C ends one.
    if (!under_wine()) GTEST_SKIP() << "types Ctrl-C on a host pseudo-terminal, under Wine";
    if (host_shell("command -v script >/dev/null && command -v wine >/dev/null && echo yes > said || echo no > said",
                   dir) != "yes\n")
        GTEST_SKIP() << "needs the host's script and wine";
    // Written in place, the old content is larger than what is kept in memory: its copy is kept
    // in a temporary file elsewhere.
    const std::string small = complete_list(DAY), large = old_content(20 << 20);
    fs::create_directory(dir.path() / "open");
    fs::create_directory(dir.path() / "locked");
    write_file(dir.path() / "locked" / "f.txt", large);
    HostAttribute immutable(dir, "locked", "i");
    const bool in_place = immutable.apply();
    for (const char* folder : {"open", "locked"}) {
        const bool locked = std::string(folder) == "locked";
        if (locked && !in_place) {
            std::cout << "in place not tried: a folder cannot be made immutable here (root and chattr needed)\n";
            continue;
        }
        SCOPED_TRACE(folder);
        const fs::path sub = dir.path() / folder;
        const std::string& old = locked ? large : small;
        if (!locked) write_file(sub / "f.txt", old);
        const std::wstring file = (sub / "f.txt").native();
        for (const char* name : {"go", "status"}) fs::remove(dir.path() / name);
        const std::string command = host_wine_command(with_path(YEAR, testrun::u8string(sub / "f.txt")));
        // Ctrl-C reaches the whole foreground group on the terminal, the shell that script runs
        // the command in too: that shell catches it (its child still takes the default action),
        // or it would die before recording how the run ended. The typing side gives up after
        // 60 s, so that nothing outlives a run that never ends.
        ASSERT_TRUE(start_host_shell(
            "(until [ -e go ]; do sleep 0.01; done; printf '\\003'; i=0; "
            "until [ -e status ] || [ $i -ge 1200 ]; do sleep 0.05; i=$((i + 1)); done) | "
            "SHELL=/bin/sh script -qfc \"trap : INT; " + command +
                "; echo \\$? > status.part; mv status.part status\" /dev/null >/dev/null 2>&1; echo ended > said",
            dir.path()));
        // Part of the list is written: past the old content of the file itself, or into the
        // temporary file.
        const bool midway = wait_until([&] {
            const std::wstring temp = temporary_file(sub);
            return locked ? size_of(file) > static_cast<long long>(old.size()) + (1 << 20) : size_of(temp) > (1 << 20);
        });
        write_file(dir.path() / "go", "");
        EXPECT_EQ(said(dir.path()), "ended\n");
        ASSERT_TRUE(midway) << "the run never wrote a part of its list";
        // STATUS_CONTROL_C_EXIT, as far as the host's exit status holds it.
        EXPECT_EQ(read_file(dir.path() / "status"), std::to_string(STATUS_CONTROL_C_EXIT & 0xFF) + "\n");
        EXPECT_TRUE(read_file(sub / "f.txt") == old) << read_file(sub / "f.txt").size() << " bytes";
        EXPECT_EQ(names_in(sub), std::vector<std::string>{"f.txt"});
    }
}

TEST_F(WindowsOutput, StandardOutputOnAnotherVolumeWithTheSameNumbersIsAnotherFile) {
    // Two volumes whose serial the system cannot give (0: a tmpfs under Wine), each with a file
    // of the same number: standard output redirected to the one is no sign that the other is
    // it. Where a lock (through a Windows handle) or the sizes tell them apart, the file gets the
    // list and standard output the messages. A host shell's handle shows neither index nor locks:
    // of one size, nothing tells them apart, and they are taken for one, as documented (the list
    // goes to standard output, the file keeps its content).
    if (!under_wine()) GTEST_SKIP() << "mounts two volumes with the host's mount, under Wine";
    // Mounted anew for each case, so that the first file of each has the first number.
    struct TwoVolumes {
        const testrun::TempDir& dir;
        bool made = false;
        explicit TwoVolumes(const testrun::TempDir& d) : dir(d) {
            made = host_shell("mkdir -p one two && mount -t tmpfs -o size=256k tmpfs one && "
                              "mount -t tmpfs -o size=256k tmpfs two && echo made > said || echo failed > said",
                              dir) == "made\n";
        }
        ~TwoVolumes() { host_shell("umount one; umount two; echo gone > said", dir); }
        TwoVolumes(const TwoVolumes&) = delete;
        TwoVolumes& operator=(const TwoVolumes&) = delete;
    };
    const std::string echo = "startDate = 20101022, finDate = 20101022, offset = 0, interval = 21600\r\n";
    const std::string list = complete_list(DAY), closing = "List created.\r\n";
    const std::string file = dir / "one/f.txt";
    const std::wstring log = (dir.path() / "two" / "f.txt").native();
    struct Case {
        bool host, same_size, apart;
    };
    const Case cases[] = {{false, true, true}, {false, false, true}, {true, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host ? "a host shell's handle" : "a Windows handle") +
                     (c.same_size ? ", of one size" : ", of two sizes"));
        const TwoVolumes volumes(dir);
        if (!volumes.made) GTEST_SKIP() << "cannot mount a tmpfs on the host (root needed)";
        // The first file of each volume, so that both have one number.
        const std::string old = c.same_size ? std::string(echo.size(), 'o') : "old\r\n";
        write_file(testrun::u8path(file), old);
        ASSERT_EQ(host_shell(": > two/f.txt; [ $(stat -c %i one/f.txt) = $(stat -c %i two/f.txt) ] && echo one > said "
                             "|| echo two > said",
                             dir),
                  "one\n")
            << "the two files were to have one number";
        int status = -1;
        if (c.host) {
            const std::string ran =
                host_shell(host_wine_command(with_path(DAY, file)) + " > two/f.txt; echo $? > said", dir);
            status = ran.empty() ? -1 : std::stoi(ran);
        } else {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            const HANDLE redirected = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                                  TRUNCATE_EXISTING, 0, nullptr);
            ASSERT_NE(redirected, INVALID_HANDLE_VALUE);
            status = run_bytes(args_text(with_path(DAY, file)), redirected).status;
            CloseHandle(redirected);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(testrun::u8path(file)), c.apart ? list : old);
        EXPECT_EQ(read_file(fs::path(log)), echo + (c.apart ? "" : list) + closing);
    }
}

TEST_F(WindowsOutput, AHolderArrivingWhileTheListIsWrittenGetsItInPlace) {
    // Another process opens the file after the run has begun its list, sharing reading and
    // writing but not deletion, and holds it past the rename's wait: no rename can replace the
    // file then, and a plain open would have written it. The complete list goes into the file
    // itself, which the holder's handle then shows; nothing is left beside it.
    const std::string week = complete_list(WEEK);
    const std::wstring wide = testrun::u8path(out).native();
    struct Case {
        const char* what;
        DWORD access;
    };
    const Case cases[] = {
        {"a reader", GENERIC_READ},
        {"a reader and writer", GENERIC_READ | GENERIC_WRITE},
    };
    for (const auto& c : cases) {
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

TEST_F(WindowsOutput, AByteRangeLockOverTheContentRefusesTheRunBeforeAnyLine) {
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

TEST_F(WindowsOutput, AnOldContentThatCannotBePutBackIsReported) {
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
