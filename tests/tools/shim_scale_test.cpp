// The test shim's KIV_SHIM_SLEEP_SCALE, which the fleet bench relies on to run
// many agents through minutes of their pauses in seconds: every way a
// program pauses is shortened by the factor, and only when it is asked for.
#include <gtest/gtest.h>

#include <chrono>

#include "sandbox/sandbox.h"
#include "sandbox/shim.h"

namespace {

using Clock = std::chrono::steady_clock;

// scale 0: the shim without KIV_SHIM_SLEEP_SCALE.
std::chrono::milliseconds timed(const std::string& call, long scale = 0) {
    sandbox::Shim shim;
    shim.pauseMs = 0;  // the shim's own default: an instant pause takes no time
    shim.sleepScale = scale;
    const auto start = Clock::now();
    const sandbox::RunResult r = sandbox::run({PAUSE_PROBE, call, "3"}, shim.environment(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << call << ": " << r.err;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(ShimSleepScale, EveryPauseLastsItsLengthDividedByTheScale) {
    for (const char* call : {"sleep", "usleep", "nanosleep"}) {
        const auto took = timed(call, 30);
        EXPECT_GE(took, std::chrono::milliseconds(95)) << call << ": 3 s / 30";
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << call;
    }
}

TEST(ShimSleepScale, WithoutItOnlySleepIsInstantAsBefore) {
    EXPECT_LT(timed("sleep"), std::chrono::milliseconds(1500));
    EXPECT_GE(timed("usleep"), std::chrono::milliseconds(2900)) << "passed through at its full length";
}

}  // namespace
