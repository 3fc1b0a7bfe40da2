// The program's standard output on Windows: redirected to the epoch file by a handle, cmd or a host
// shell, to a file the run may not open, to a file of the same numbers on another volume; and the
// exact bytes of its messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

// Runs the binary with the exact wide text args after its name, as run_exact does, with what it
// wrote to standard error after what it wrote to standard output (which goes to the handle out
// instead when given), byte for byte (line ends as the program wrote them).
testrun::Result run_bytes(const std::wstring& args, HANDLE out = nullptr) {
    testrun::Result r = testrun::run_exact(args, L"", 0, out);
    r.out += r.err;
    return r;
}

std::wstring args_text(const std::vector<std::string>& args) {
    std::wstring text;
    for (const auto& a : args) text += (text.empty() ? L"" : L" ") + testrun::quote_arg(testrun::widen(a));
    return text;
}

class StandardOutputWindows : public OutputTest {};

TEST_F(StandardOutputWindows, StandardOutputRedirectedToTheFileGetsTheListAtItsPosition) {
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

TEST_F(StandardOutputWindows, StandardOutputAShellHandsDownOnTheFileGetsTheListAtItsPosition) {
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
                const std::string ran = host_shell(wine_command(args) + " " + redirect + " " + to + "; echo $? > said", dir);
                status = ran.empty() ? -1 : std::stoi(ran);
            } else {
                const std::wstring line = testrun::quote_arg(testrun::widen(EPOCHLIST_EXE)) + L" " + args_text(args) +
                                          L" " + testrun::widen(redirect + " " + to);
                const auto r = testrun::run_command(L"cmd /c \"" + line + L"\"", dir.path().native());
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

TEST_F(StandardOutputWindows, RedirectedMessagesAreTheExactBytes) {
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

TEST_F(StandardOutputWindows, StandardOutputOnAFileTheRunMayNotOpen) {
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

TEST_F(StandardOutputWindows, StandardOutputOnAnotherVolumeWithTheSameNumbersIsAnotherFile) {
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
                host_shell(wine_command(with_path(DAY, file)) + " > two/f.txt; echo $? > said", dir);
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

} // namespace
