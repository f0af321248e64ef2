// The fleet bench's figures from synthetic platform data: they must show
// jitter and a start delay as soon as the agents apply them.
#include "fleet_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

namespace {

using fleet::json;
using fleet::LoggedRequest;

constexpr long SCALE = 30;
constexpr long SLEEP = 30;                             // fleet seconds
constexpr long long PERIOD_MS = SLEEP * 1000 / SCALE;  // of the run

// `devices` devices that log in once (each `loginStep` ms after the last one)
// and then check in every period, each pause drawn from [p(1-j), p(1+j)].
std::vector<LoggedRequest> fleetLog(int devices, double jitter, long long loginStep, int periods) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> factor(1.0 - jitter, 1.0 + jitter);
    std::vector<LoggedRequest> log;
    for (int d = 0; d < devices; ++d) {
        const std::string uuid = "u" + std::to_string(d);
        double t = 1000.0 + d * static_cast<double>(loginStep);
        log.push_back({static_cast<long long>(t), "login", uuid, false});
        for (int p = 0; p < periods; ++p) {
            log.push_back({static_cast<long long>(t), "checkin", uuid, true});
            t += PERIOD_MS * factor(rng);
        }
    }
    std::sort(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return log;
}

TEST(FleetFigures, PauseSpreadShowsTheJitterAndFirstLoginsTheStartDelay) {
    struct Case {
        double jitter;
        long long loginStepMs;
        double spreadFrom, spreadTo;  // percent
        double loginsFleetSeconds;
    } cases[] = {
        {0.0, 0,  0.0, 0.5, 0                       },
        {0.2, 0,  17,  23,  0                       },
        {0.5, 0,  44,  56,  0                       },
        {0.0, 50, 0.0, 0.5, 99 * 50 * SCALE / 1000.0}, // 100 devices over 4.95 s of the run
    };
    for (const auto& c : cases) {
        const auto log = fleetLog(100, c.jitter, c.loginStepMs, 40);
        const fleet::Pace pace = fleet::paceOf(log,
                                               {
                                                   {0, 1LL << 40}
        },
                                               0, SLEEP, SCALE);
        EXPECT_GT(pace.intervals, 3000) << c.jitter;
        EXPECT_GE(pace.spreadPercent, c.spreadFrom) << c.jitter;
        EXPECT_LE(pace.spreadPercent, c.spreadTo) << c.jitter;
        EXPECT_NEAR(pace.firstLoginSpread, c.loginsFleetSeconds, 0.5) << c.loginStepMs;
        EXPECT_EQ(pace.firstLoginMs, 1000);
    }
}

TEST(FleetFigures, PausesOutsideTheSteadyWindowsAreLeftOut) {
    auto log = fleetLog(10, 0.0, 0, 20);
    // An outage-long gap in every device's check-ins.
    for (auto& r : log) {
        if (r.ms > 5000) r.ms += 20000;
    }
    const fleet::Pace all = fleet::paceOf(log,
                                          {
                                              {0, 1LL << 40}
    },
                                          0, SLEEP, SCALE);
    const fleet::Pace before = fleet::paceOf(log,
                                             {
                                                 {0, 5001}
    },
                                             0, SLEEP, SCALE);
    EXPECT_LT(all.spreadPercent, 0.5) << "a gap longer than two pauses is no pause";
    EXPECT_EQ(before.intervals, 10 * 4);
}

TEST(FleetFigures, RateWindowInFleetSeconds) {
    // 3 buckets of 33 ms, i.e. of 0.99 fleet seconds; 4 devices, all checked in.
    const json rate = json::parse(R"({"since":1000,"until":1099,"bucketMs":33,"requests":12,"failed":2,
        "devicesCheckedIn":4,"lastFirstCheckinAt":1066,
        "buckets":{"total":[2,9,1]}})");
    const fleet::Window w = fleet::windowFromRate(rate, 4, SCALE);
    EXPECT_NEAR(w.peak, 9 / 0.99, 0.01);
    EXPECT_NEAR(w.mean, 12 / 2.97, 0.01);
    EXPECT_NEAR(w.peakPerRealSecond, 9 * 1000 / 33.0, 0.01);
    EXPECT_NEAR(w.allIn, 66 * 30 / 1000.0, 0.001);
    EXPECT_EQ(w.failed, 2);
    EXPECT_EQ(fleet::windowFromRate(rate, 5, SCALE).allIn, -1) << "one device never checked in";
}

TEST(FleetFigures, LogLinesAreReadAsTheSimulatorWritesThem) {
    const std::string path = ::testing::TempDir() + "/fleet-figures-requests.jsonl";
    {
        std::ofstream out(path);
        out << R"({"seq":1,"time":"2030-01-02T03:04:05.678Z","endpoint":"checkin","deviceUuid":"u1","status":200,"answer":"\"NoActivity\""})"
               "\n"
            << R"({"seq":2,"time":"2030-01-02T03:04:05.679Z","endpoint":"checkin","deviceUuid":"u1","status":200,"answer":"\"InvalidToken\""})"
               "\n"
            << "not json\n"
            << R"({"seq":3,"time":"2030-01-02T03:04:06.000Z","endpoint":"checkin","deviceUuid":"u1","dropped":true})"
               "\n";
    }
    const auto log = fleet::readRequestLog(path);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].ms, 1893553445678LL);
    EXPECT_TRUE(log[0].acceptedCheckin);
    EXPECT_FALSE(log[1].acceptedCheckin) << "InvalidToken";
    EXPECT_FALSE(log[2].acceptedCheckin) << "dropped";
    std::remove(path.c_str());
}

}  // namespace
