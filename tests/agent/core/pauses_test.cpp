// Spreading the pauses of a fleet: within the bounds, really spread, exact
// without jitter, and the settings that ask for it.
#include "core/pauses.h"

#include <syslog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "unit/recorded_seams.h"
#include "unit/temp_dir.h"

namespace {

// The jitter set by setJitterPercent is read by spread and jitterPercent without being passed in,
// so it outlives a test; TearDown puts it back to 0 after each one.
class Pauses : public ::testing::Test {
protected:
    void TearDown() override { setJitterPercent(0); }
    // Writes the given lines to a file named settings in the temporary directory and opens it as a
    // SettingsStore under kivclient, so each case reads exactly those lines.
    SettingsStore settings(const std::string& lines) {
        return SettingsStore(dir.write("settings", lines), "kivclient");
    }
    TempDir dir;
    // Collects the sleeps and syslog lines of the code under test, which the tests below read as
    // seams.sleeps and seams.syslogLines.
    RecordedSeams seams;
};

TEST_F(Pauses, WithoutJitterEveryPauseIsExact) {
    setJitterPercent(0);
    for (const unsigned p : {0u, 1u, 6u, 15u, 60u, 240u, 1800u, 86400u}) {
        for (int i = 0; i < 20; ++i) EXPECT_EQ(spread(p), p);
    }
}

// Whole seconds inside [p(100-j)/100, p(100+j)/100], drawn uniformly: every
// second of the range comes up and the draws centre on the pause.
TEST_F(Pauses, JitteredPausesStayWithinTheBoundsAndSpread) {
    // lowest and highest are the whole seconds inside the jitter range, rounded inward: 20% of 6
    // gives 4.8 to 7.2, so 5 to 7; 50% of 15 gives 7.5 to 22.5, so 8 to 22; 1% of 60 and any
    // jitter of a 1-second pause leave a single value.
    const struct {
        unsigned jitter;
        unsigned pause;
        unsigned lowest;
        unsigned highest;
    } cases[] = {
        {20, 100, 80, 120}, {20, 6, 5, 7}, {50, 15, 8, 22}, {50, 1800, 900, 2700},
        {1, 60, 60, 60},    {20, 1, 1, 1}, {50, 1, 1, 1},   {10, 30, 27, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.jitter) + "% of " + std::to_string(c.pause));
        setJitterPercent(c.jitter);
        std::vector<unsigned> draws;
        for (int i = 0; i < 2000; ++i) draws.push_back(spread(c.pause));
        const unsigned least = *std::min_element(draws.begin(), draws.end());
        const unsigned most = *std::max_element(draws.begin(), draws.end());
        EXPECT_GE(least, c.lowest);
        EXPECT_LE(most, c.highest);
        const std::set<unsigned> seen(draws.begin(), draws.end());
        // A range of up to 60 seconds is small enough for 2000 draws to hit every value, such as
        // the 41 of 80 to 120. The 1801 values of 900 to 2700 are not, so there only more than
        // half must appear, and the extremes must come within a twentieth of each end, below 990
        // and above 2610.
        if (c.highest - c.lowest <= 60) {
            EXPECT_EQ(seen.size(), c.highest - c.lowest + 1) << "every second of the range";
        } else {
            EXPECT_GT(seen.size(), (c.highest - c.lowest) / 2) << "spread over the range";
            EXPECT_LT(least, c.lowest + (c.highest - c.lowest) / 20);
            EXPECT_GT(most, c.highest - (c.highest - c.lowest) / 20);
        }
        const double mean = std::accumulate(draws.begin(), draws.end(), 0.0) / draws.size();
        // The mean must lie within a tenth of the range of its middle, 100 give or take 4 for 80
        // to 120; the extra 0.01 keeps a tolerance for single-value ranges such as 60 to 60.
        EXPECT_NEAR(mean, (c.lowest + c.highest) / 2.0, (c.highest - c.lowest) / 10.0 + 0.01);
    }
}

TEST_F(Pauses, PauseForSleepsTheSpreadTimeAndNothingForZero) {
    setJitterPercent(20);
    // pauseFor(0) must record no sleep: with the 50 calls below, 51 calls must give exactly 50
    // sleeps.
    pauseFor(0);
    for (int i = 0; i < 50; ++i) pauseFor(100);
    ASSERT_EQ(seams.sleeps.size(), 50u);
    EXPECT_THAT(seams.sleeps, ::testing::Each(::testing::AllOf(::testing::Ge(80u), ::testing::Le(120u))));
    EXPECT_GT(std::set<unsigned>(seams.sleeps.begin(), seams.sleeps.end()).size(), 1u);
}

// A bad value counts as 0 and is logged once, however often it is read.
TEST_F(Pauses, JitterSettingIsAWholePercentageUpToFifty) {
    const struct {
        std::string lines;
        unsigned jitter;
        bool logged;
    } cases[] = {
        {"", 0, false},
        {"MOD_KIVCLIENT_JITTER=20\n", 20, false},
        {"MOD_KIVCLIENT_JITTER=\"20\"\n", 20, false},
        {"MOD_KIVCLIENT_JITTER=0\n", 0, false},
        {"MOD_KIVCLIENT_JITTER=50\n", 50, false},
        {"MOD_KIVCLIENT_JITTER=51\n", 0, true},
        {"MOD_KIVCLIENT_JITTER=-5\n", 0, true},
        {"MOD_KIVCLIENT_JITTER=20%\n", 0, true},
        {"MOD_KIVCLIENT_JITTER=\n", 0, true},
        {"MOD_KIVCLIENT_JITTER=99999999999999\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        seams.syslogLines.clear();
        // A leftover value of 7 shows that each case's result comes from reading, not from the
        // state left by the case before.
        setJitterPercent(7);
        for (int read = 0; read < 3; ++read) readJitter(settings(c.lines));
        EXPECT_EQ(jitterPercent(), c.jitter);
        EXPECT_EQ(seams.syslogLines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(seams.syslogLines[0].first, LOG_ERR);
        }
    }
}

TEST_F(Pauses, StartDelayIsAnOptionalWholeNumberOfSeconds) {
    EXPECT_EQ(readStartDelay(settings("")), 0u);
    EXPECT_EQ(readStartDelay(settings("MOD_KIVCLIENT_STARTDELAY=300\n")), 300u);
    EXPECT_TRUE(seams.syslogLines.empty());
    // A unit suffix is not a whole number: 5m reads as 0 and writes one syslog line.
    EXPECT_EQ(readStartDelay(settings("MOD_KIVCLIENT_STARTDELAY=5m\n")), 0u);
    EXPECT_EQ(seams.syslogLines.size(), 1u);
    std::set<unsigned> draws;
    for (int i = 0; i < 500; ++i) {
        const unsigned d = drawUpTo(10);
        EXPECT_LE(d, 10u);
        draws.insert(d);
    }
    EXPECT_EQ(draws.size(), 11u) << "0 to 10, both included";
    EXPECT_EQ(drawUpTo(0), 0u);
}

}  // namespace
