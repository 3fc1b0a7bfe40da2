// Which file a name reaches on Windows: links made outside Windows, exact and long names, names
// that look like devices, trailing dots.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner.hpp"
#include "windows_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_support;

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

class NamesWindows : public OutputTest {};

TEST_F(NamesWindows, FollowsLinksMadeOutsideWindows) {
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

TEST_F(NamesWindows, TouchesOnlyTheFileTheExactNameNames) {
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

TEST_F(NamesWindows, ReplacesAFileWhoseNameFillsTheFileSystemsLimit) {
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

TEST_F(NamesWindows, APlainFileWithADeviceLikeNameIsReplacedWhole) {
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

TEST_F(NamesWindows, AnExactPathKeepsItsTrailingDot) {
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

TEST_F(NamesWindows, DeclaresItselfLongPathAware) {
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

// The temporary name beside a long name keeps as much of it as the limits allow:
// ".<name>.epochlist-" and six hex digits within 255 UTF-16 units and 255 UTF-8 bytes (the
// host's file system under Wine counts bytes), the name cut at a whole character.
TEST_F(NamesWindows, ALongNameIsCutOnlyAsFarAsTheLimitsNeed) {
    struct Case {
        std::wstring name;
        std::size_t kept; // characters of name
    };
    // 250 ASCII letters: 237 fit. 85 of U+8ECC, three UTF-8 bytes each: 79 fit.
    for (const Case& c : {Case{std::wstring(250, L'a'), 237}, Case{std::wstring(85, L'\x8ECC'), 79}}) {
        SCOPED_TRACE(c.name.size());
        const testrun::TempDir folder;
        const std::string named = testrun::u8string(folder.path() / c.name);
        // Eight days of one-second samples, 12 MB: the temporary file is there for a while.
        testrun::Child run(testrun::with_path({"20101001", "20101008", "0", "1"}, named));
        ASSERT_TRUE(run.started());
        std::wstring seen;
        while (seen.empty() && !run.ended()) {
            WIN32_FIND_DATAW found;
            const HANDLE find = FindFirstFileW((folder.path().native() + L"\\.*.epochlist-*").c_str(), &found);
            if (find == INVALID_HANDLE_VALUE) continue;
            seen = found.cFileName;
            FindClose(find);
        }
        EXPECT_EQ(run.status(), 0) << run.out();
        ASSERT_FALSE(seen.empty()) << "no temporary file was seen";
        const std::wstring start = L"." + c.name.substr(0, c.kept) + L".epochlist-";
        EXPECT_TRUE(seen.substr(0, start.size()) == start);
        EXPECT_EQ(seen.size(), start.size() + 6);
    }
}

} // namespace
