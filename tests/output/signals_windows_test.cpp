// A run ended at once (TerminateProcess) or by Ctrl-C on Windows: the old file or the new list,
// and nothing beside it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "runner.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

class SignalsWindows : public OutputTest {};

TEST_F(SignalsWindows, AnEndAtOnceLeavesNoTemporaryFile) {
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
        testrun::Child child(with_path(WEEK, out));
        ASSERT_TRUE(child.started());
        // Never past 70%: the run is still writing when it ends, not renaming (only during a
        // rename attempt is the temporary file without its mark).
        const long long part = static_cast<long long>(week.size()) * (attempt % 8 + 1) / 12;
        std::wstring temp;
        const bool seen = wait_until([&] {
            temp = temporary_file(dir.path());
            return (!temp.empty() && size_of(temp) >= part) || child.ended();
        });
        const bool running = !child.ended() && size_of(temp) < static_cast<long long>(week.size());
        child.end_at_once();
        if (child.status() == 137 && seen && running) ++ended_midway;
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

TEST_F(SignalsWindows, CtrlCLeavesTheOldFileAndNothingBesideIt) {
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
        const std::string command = wine_command(with_path(YEAR, testrun::u8string(sub / "f.txt")));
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

} // namespace
