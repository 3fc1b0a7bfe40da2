// A file system of the test's own, small enough to fill, where a full disk is tested.
#pragma once

#ifdef _WIN32
#include "windows_support.hpp"
#else
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#endif

#include <string>

#include "runner.hpp"

// A file system of 256 KiB of the test's own, in dir, where a full disk is tested: a tmpfs
// mounted by the test (root), or under Wine by the host's mount (root on the host).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const testrun::TempDir& dir) : dir_(dir), path_(dir / "small") {
#ifdef _WIN32
        if (!wine_host::under_wine()) {
            why_ = "mounts its file system with the host's mount, under Wine";
            return;
        }
        const std::string made = wine_host::host_shell(
            "mkdir small && mount -t tmpfs -o size=256k tmpfs small && echo made > said || echo failed > said", dir_);
        if (made != "made\n") why_ = "cannot mount a tmpfs on the host (root needed)";
#else
        std::filesystem::create_directory(dir_ / "small");
        if (geteuid() != 0) why_ = "needs root to mount a tmpfs";
        else if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=256k") != 0)
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
#endif
    }
    ~SmallFileSystem() {
        if (!why_.empty()) return;
#ifdef _WIN32
        wine_host::host_shell("umount small; echo gone > said", dir_);
#else
        umount2(path_.c_str(), MNT_DETACH);
#endif
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Why there is none, or empty.
    const std::string& why_not() const { return why_; }
    const std::string& path() const { return path_; }

private:
    const testrun::TempDir& dir_; // holds small/, where it is mounted
    std::string path_;
    std::string why_;
};
