// The real agent's pauses with the fleet settings: NoActivity and failure
// pauses spread by "jitter", the first login held back by "startdelay".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent_harness.h"

using agentrun::AgentRun;
using testplatform::Reply;

namespace {

const Reply LOGIN{200, R"({"ResponseMessage":"Success","AuthenticationToken":"tok"})"};

// The pauses the shim recorded, in seconds.
std::vector<unsigned> sleeps(const AgentRun& run) {
    std::vector<unsigned> out;
    for (const auto& line : run.shimLog()) {
        if (line.rfind("sleep ", 0) == 0) out.push_back(static_cast<unsigned>(std::stoul(line.substr(6))));
    }
    return out;
}

TEST(PausesE2E, JitterSpreadsIdleAndFailurePausesWithinItsBounds) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.platform.answer("login", {LOGIN});
    run.platform.answer("checkin", {{200, "\"NoActivity\""}});
    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.sleep = "100";
    layout.extraSettings = "MOD_KIVCLIENT_JITTER=20\n";
    run.start(layout, 1);
    ASSERT_TRUE(run.waitForRequests("checkin", 41));
    run.stop();
    const auto idle = sleeps(run);
    ASSERT_GE(idle.size(), 40u);
    EXPECT_THAT(idle, ::testing::Each(::testing::AllOf(::testing::Ge(80u), ::testing::Le(120u))));
    EXPECT_GT(std::set<unsigned>(idle.begin(), idle.end()).size(), 5u) << "spread, not one value";

    AgentRun failing;
    failing.platform.answer("login", {{500, "{}"}});
    failing.start(layout, 1);
    ASSERT_TRUE(failing.waitForRequests("login", 31));
    failing.stop();
    const auto retries = sleeps(failing);
    ASSERT_GE(retries.size(), 30u);
    // 15 s until a check-in sequence has ended: 12 to 18 with 20 %.
    EXPECT_THAT(retries, ::testing::Each(::testing::AllOf(::testing::Ge(12u), ::testing::Le(18u))));
    EXPECT_GT(std::set<unsigned>(retries.begin(), retries.end()).size(), 2u);
}

TEST(PausesE2E, WithoutTheSettingsEveryPauseIsExact) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.platform.answer("login", {LOGIN});
    run.platform.answer("checkin", {{200, "\"NoActivity\""}});
    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.sleep = "100";
    run.start(layout, 1);
    ASSERT_TRUE(run.waitForRequests("checkin", 11));
    run.stop();
    const auto idle = sleeps(run);
    ASSERT_GE(idle.size(), 10u);
    EXPECT_THAT(idle, ::testing::Each(100u));
}

// A fleet booting at once after a power cut does not log in at once: each
// agent waits a random part of "startdelay" first; a bad value waits nothing.
TEST(PausesE2E, StartDelayHoldsBackTheFirstLoginByARandomWait) {
    KIV_REQUIRE_SANDBOX();
    std::set<unsigned> firstWaits;
    for (int start = 0; start < 8; ++start) {
        AgentRun run;
        run.platform.answer("login", {LOGIN});
        run.platform.answer("checkin", {{200, "\"NoActivity\""}});
        sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
        layout.sleep = "5";
        layout.extraSettings = "MOD_KIVCLIENT_STARTDELAY=300\n";
        run.start(layout, 1);
        ASSERT_TRUE(run.waitForRequests("checkin", 1));
        run.stop();
        const auto waits = sleeps(run);
        ASSERT_GE(waits.size(), 1u);
        // The wait comes before the first login, the NoActivity pauses after.
        EXPECT_LE(waits[0], 300u);
        firstWaits.insert(waits[0]);
    }
    EXPECT_GT(firstWaits.size(), 1u) << "drawn anew at every start";

    AgentRun bad;
    bad.platform.answer("login", {LOGIN});
    bad.platform.answer("checkin", {{200, "\"NoActivity\""}});
    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.sleep = "5";
    layout.extraSettings = "MOD_KIVCLIENT_STARTDELAY=soon\n";
    bad.start(layout, 1);
    ASSERT_TRUE(bad.waitForRequests("checkin", 2));
    bad.stop();
    EXPECT_THAT(sleeps(bad), ::testing::Each(5u)) << "no wait before the login";
    EXPECT_EQ(
        bad.countMessage("Setting 'startdelay' is not a whole number of seconds: soon; using 0", sandbox::DAEMON_ERR),
        1);
}

}  // namespace
