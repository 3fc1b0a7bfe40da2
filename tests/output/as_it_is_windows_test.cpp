// What is no plain file on Windows, written as it is or refused at open: pipes, host FIFOs, consoles
// and devices.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

class AsItIsWindows : public OutputTest {};

TEST_F(AsItIsWindows, WritesThePipeOrFifoItIsGiven) {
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

TEST_F(AsItIsWindows, NamesThatAreNoFileFailAtOpenOrAreWrittenAsTheyAre) {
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

} // namespace
