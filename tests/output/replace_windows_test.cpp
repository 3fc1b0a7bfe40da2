// What replacing the file keeps and shows on Windows: its attributes, a temporary file no one else
// opens, and a target another process holds during the rename.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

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

class ReplaceWindows : public OutputTest {};

TEST_F(ReplaceWindows, NoOtherProcessOpensTheTemporaryFileNorSeesItsIdentityBeforeItIsComplete) {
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

TEST_F(ReplaceWindows, TheReplacedFileKeepsItsAttributes) {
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

TEST_F(ReplaceWindows, ATargetHeldDuringTheRename) {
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
        testrun::Child child(with_path(WEEK, out));
        ASSERT_TRUE(child.started());
        const auto running = [&] { return !child.ended(); };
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
        if (end_it) child.end_at_once();
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        const int status = child.status();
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

TEST_F(ReplaceWindows, TheTemporaryFileKeepsItsDeletionMarkWhileTheTargetIsHeld) {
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

} // namespace
