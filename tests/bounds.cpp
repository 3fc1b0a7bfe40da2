// The test program's own bound: a fault that makes code under test run away in the test's own
// process (a list that grows without end) fails that test with std::bad_alloc within seconds,
// instead of taking the machine's memory. Every process a test starts inherits it; the runs of
// the program get tighter bounds of their own (tests/runner.hpp). Time is CTest's to bound:
// one test per process, each with its TIMEOUT.
#include <sys/resource.h>

#include <cstdint>

#include "runner.hpp"

namespace {

constexpr std::uint64_t TEST_ADDRESS_SPACE = std::uint64_t{4} << 30;

[[maybe_unused]] const bool bounded = [] {
    if (testrun::ADDRESS_SANITIZER) return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    // Never above a bound the test was started with.
    const auto bound = static_cast<rlim_t>(TEST_ADDRESS_SPACE);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bound) return false;
    limit.rlim_cur = bound;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}();

} // namespace
