// epochlist: writes the GPS sample times between two dates to an epoch file.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run_epochlist(args, stdout);
}
