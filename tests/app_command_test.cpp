// The command called in-process, for what a command line cannot carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "runner.hpp"

namespace {

TEST(CommandInProcess, RefusesAPathWithANulByte) {
    // The C library would cut the path at the NUL and write to another file than the one named.
    testrun::TempDir dir;
    const std::string cut = dir / "epochs";
    const std::string path = cut + std::string("\0.txt", 5);
    std::FILE* out = std::tmpfile();
    const std::vector<std::string_view> args = {"20101022", "20101022", "0", "21600", path};
    EXPECT_EQ(run_epochlist(args, out), 1);
    EXPECT_FALSE(std::filesystem::exists(cut));
    std::rewind(out);
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    const std::string printed(text, n);
    EXPECT_NE(printed.find("epochlist: outName '"), std::string::npos) << printed;
    EXPECT_NE(printed.find("' holds a NUL byte\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("List created."), std::string::npos);
}

} // namespace
