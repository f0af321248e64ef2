// The real agent's pauses with the fleet settings: NoActivity and failure
// pauses spread by "jitter", the first login held back by "startdelay".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "agent_harness.h"

using agentrun::AgentRun;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::Ge;
using ::testing::Le;
using testplatform::Reply;

namespace {

// What a registered device's agent paused, in seconds, while the platform
// answered `checkins` check-ins with NoActivity (or, with `loginFails`, every
// login with a 500). `settings`: lines added to the agent's settings.
std::vector<unsigned> pausesOf(const std::string& settings, size_t checkins, const std::string& sleep = "100",
                               bool loginFails = false, AgentRun* keep = nullptr) {
    // One run at a time: each binds the syslog sink at /dev/log.
    std::optional<AgentRun> own;
    AgentRun& run = keep != nullptr ? *keep : own.emplace();
    if (loginFails) {
        run.platform.answer("login", {Reply{500, "{}"}});
    } else {
        run.platform.answer("login", {Reply{200, R"({"ResponseMessage":"Success","AuthenticationToken":"tok"})"}});
        run.platform.answer("checkin", {Reply{200, "\"NoActivity\""}});
    }
    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.sleep = sleep;
    layout.extraSettings = settings;
    run.start(layout, 1);
    EXPECT_TRUE(run.waitForRequests(loginFails ? "login" : "checkin", checkins));
    run.stop();
    std::vector<unsigned> out;
    for (const auto& line : run.shimLog()) {
        if (line.rfind("sleep ", 0) == 0) out.push_back(static_cast<unsigned>(std::stoul(line.substr(6))));
    }
    return out;
}

size_t distinct(const std::vector<unsigned>& values) { return std::set<unsigned>(values.begin(), values.end()).size(); }

TEST(PausesE2E, JitterSpreadsIdleAndFailurePausesWithinItsBounds) {
    KIV_REQUIRE_SANDBOX();
    const auto idle = pausesOf("MOD_KIVCLIENT_JITTER=20\n", 41);
    ASSERT_GE(idle.size(), 40u);
    EXPECT_THAT(idle, Each(AllOf(Ge(80u), Le(120u))));
    EXPECT_GT(distinct(idle), 5u) << "spread, not one value";

    // 15 s until a check-in sequence has ended: 12 to 18 with 20 %.
    const auto retries = pausesOf("MOD_KIVCLIENT_JITTER=20\n", 31, "100", true);
    ASSERT_GE(retries.size(), 30u);
    EXPECT_THAT(retries, Each(AllOf(Ge(12u), Le(18u))));
    EXPECT_GT(distinct(retries), 2u);
}

TEST(PausesE2E, WithoutTheSettingsEveryPauseIsExact) {
    KIV_REQUIRE_SANDBOX();
    const auto idle = pausesOf("", 11);
    ASSERT_GE(idle.size(), 10u);
    EXPECT_THAT(idle, Each(100u));
}

// A fleet booting at once after a power cut does not log in at once: each
// agent waits a random part of "startdelay" first; a bad value waits nothing.
TEST(PausesE2E, StartDelayHoldsBackTheFirstLoginByARandomWait) {
    KIV_REQUIRE_SANDBOX();
    std::set<unsigned> firstWaits;
    for (int start = 0; start < 8; ++start) {
        const auto waits = pausesOf("MOD_KIVCLIENT_STARTDELAY=300\n", 1, "5");
        ASSERT_GE(waits.size(), 1u);
        // The wait comes before the first login, the NoActivity pauses after.
        EXPECT_LE(waits[0], 300u);
        firstWaits.insert(waits[0]);
    }
    EXPECT_GT(firstWaits.size(), 1u) << "drawn anew at every start";

    AgentRun bad;
    EXPECT_THAT(pausesOf("MOD_KIVCLIENT_STARTDELAY=soon\n", 2, "5", false, &bad), Each(5u))
        << "no wait before the login";
    EXPECT_EQ(
        bad.countMessage("Setting 'startdelay' is not a whole number of seconds: soon; using 0", sandbox::DAEMON_ERR),
        1);
}

}  // namespace
