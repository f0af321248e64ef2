// The fleet bench's figures from synthetic platform data: they must show
// jitter and a start delay as soon as the agents apply them.
#include "fleet_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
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
        {0.0, 0, 0.0, 0.5, 0},
        {0.2, 0, 17, 23, 0},
        {0.5, 0, 44, 56, 0},
        {0.0, 50, 0.0, 0.5, 99 * 50 * SCALE / 1000.0},  // 100 devices over 4.95 s of the run
    };
    for (const auto& c : cases) {
        const auto log = fleetLog(100, c.jitter, c.loginStepMs, 40);
        const fleet::Pace pace = fleet::paceOf(log, {{0, 1LL << 40}}, 0, SLEEP, SCALE);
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
    const fleet::Pace all = fleet::paceOf(log, {{0, 1LL << 40}}, 0, SLEEP, SCALE);
    const fleet::Pace before = fleet::paceOf(log, {{0, 5001}}, 0, SLEEP, SCALE);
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

// A window of `length` fleet seconds in which each device arrives at its
// time of `arrivals` with a login and a check-in, then checks in after pauses
// drawn from [p(1-j), p(1+j)], as the simulator's log would show it.
std::vector<LoggedRequest> arrivalLog(const std::vector<double>& arrivals, double jitter, double length) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> factor(1.0 - jitter, 1.0 + jitter);
    const auto ms = [](double fleetSeconds) { return static_cast<long long>(fleetSeconds * 1000.0 / SCALE); };
    std::vector<LoggedRequest> log;
    for (size_t d = 0; d < arrivals.size(); ++d) {
        const std::string uuid = "u" + std::to_string(d);
        log.push_back({ms(arrivals[d]), "login", uuid, false});
        for (double t = arrivals[d]; t < length; t += static_cast<double>(SLEEP) * factor(rng)) {
            log.push_back({ms(t) + 1, "checkin", uuid, true});
        }
    }
    return log;
}

std::vector<double> uniformArrivals(int devices, double from, double to, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> at(from, to);
    std::vector<double> arrivals;
    for (int d = 0; d < devices; ++d) arrivals.push_back(at(rng));
    return arrivals;
}

constexpr double LENGTH = 450;  // fleet seconds
constexpr long long LENGTH_MS = static_cast<long long>(LENGTH) * 1000 / SCALE;

TEST(FleetFigures, TracksGroupWhatADeviceSendsInOneGo) {
    // Device a: fleet seconds 0.0 and 0.9 are one burst, 1.5 starts the next,
    // 40 another, and what comes before the window is not in it. Device b:
    // one login, its check-in at the window's end is outside. The log need
    // not be in time order, and the bench's own admin requests are no device's.
    const std::vector<LoggedRequest> log = {
        {990, "checkin", "a", true},  {1000, "login", "a", false},
        {1030, "checkin", "a", true}, {1050, "checkin", "a", true},
        {1010, "login", "b", false},  {1020, "admin/rate", "", false},
        {2333, "checkin", "a", true}, {1000 + LENGTH_MS, "checkin", "b", true},
    };
    const fleet::Tracks tracks = fleet::tracksOf(log, 1000, 1000 + LENGTH_MS, SCALE);
    EXPECT_NEAR(tracks.length, LENGTH, 0.1);
    ASSERT_EQ(tracks.devices.size(), 2u);
    const auto& a = tracks.devices[0];
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(a[0].at, 0.0, 1e-9);
    EXPECT_EQ(a[0].requests, 2);
    EXPECT_NEAR(a[1].at, 1.5, 1e-9);
    EXPECT_EQ(a[1].requests, 1);
    EXPECT_NEAR(a[2].at, 39.99, 1e-9);
    ASSERT_EQ(tracks.devices[1].size(), 1u);
    EXPECT_NEAR(tracks.devices[1][0].at, 0.3, 1e-9);

    const fleet::Load oneSecond = fleet::loadOf(tracks, 1);
    EXPECT_NEAR(oneSecond.peak, 3, 1e-9) << "a's login and b's login in the first second";
    EXPECT_NEAR(oneSecond.mean, 5 / tracks.length, 1e-9);
    EXPECT_NEAR(fleet::loadOf(tracks, 5).peak, 4 / 5.0, 1e-9);
}

TEST(FleetFigures, RandomArrivalsLieWithinTheRandomFloor) {
    // 200 devices back at random moments over 70 s: what jitter would at best
    // give. Their own ratio is one draw of the floor's.
    for (const double bucket : {1.0, 5.0}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            const auto tracks =
                fleet::tracksOf(arrivalLog(uniformArrivals(200, 0, 70, seed), 0.2, LENGTH), 0, LENGTH_MS, SCALE);
            const fleet::Band floor = fleet::randomFloor(tracks, bucket, 300, 5);
            const double ratio = fleet::loadOf(tracks, bucket).ratio();
            EXPECT_LE(floor.low, floor.median);
            EXPECT_LE(floor.median, floor.high);
            EXPECT_LE(floor.high, floor.most);
            EXPECT_GT(floor.median, bucket == 1 ? 1.8 : 1.2) << "200 devices are noisy";
            EXPECT_GT(ratio, 0.85 * floor.low) << bucket << " " << seed;
            EXPECT_LT(ratio, 1.15 * floor.high) << bucket << " " << seed;
        }
    }
}

TEST(FleetFigures, DevicesInStepStandFarAboveTheRandomFloor) {
    // 150 devices come back in the same second, 50 more over 70 s: the
    // platform sees one burst where chance would have spread them.
    std::vector<double> arrivals = uniformArrivals(50, 0, 70, 4);
    arrivals.insert(arrivals.end(), 150, 20.5);
    const auto tracks = fleet::tracksOf(arrivalLog(arrivals, 0, LENGTH), 0, LENGTH_MS, SCALE);
    for (const double bucket : {1.0, 5.0}) {
        const fleet::Band floor = fleet::randomFloor(tracks, bucket, 300, 5);
        const double ratio = fleet::loadOf(tracks, bucket).ratio();
        EXPECT_GT(ratio, 3 * floor.high) << bucket;
    }
    EXPECT_GT(fleet::loadOf(tracks, 1).ratio(), 25) << "300 requests in one second, 7 a second on average";
}

TEST(FleetFigures, ALargerFleetGrowsItsMeanButNotItsNoise) {
    // Drawn from 200 devices, 10,000 must look like 10,000 measured: the mean
    // 50 times larger, the peak 50 times larger only where devices came in step.
    constexpr long DEVICES = 10000;
    constexpr double FACTOR = DEVICES / 200.0;
    struct Case {
        const char* what;
        std::function<std::vector<double>(int devices, unsigned seed)> arrivals;
        double jitter;
    } cases[] = {
        {"at random over 70 s", [](int n, unsigned seed) { return uniformArrivals(n, 0, 70, seed); }, 0.2},
        {"in step", [](int n, unsigned) { return std::vector<double>(n, 20.5); }, 0},
        {"three in four in step",
         [](int n, unsigned seed) {
             auto a = uniformArrivals(n / 4, 0, 70, seed);
             a.insert(a.end(), n - n / 4, 20.5);
             return a;
         },
         0.2},
    };
    for (const auto& c : cases) {
        for (const double bucket : {1.0, 5.0}) {
            const auto large =
                fleet::tracksOf(arrivalLog(c.arrivals(DEVICES, 21), c.jitter, LENGTH), 0, LENGTH_MS, SCALE);
            const fleet::Load truth = fleet::loadOf(large, bucket);
            for (const unsigned seed : {6u, 7u}) {
                const auto small =
                    fleet::tracksOf(arrivalLog(c.arrivals(200, seed), c.jitter, LENGTH), 0, LENGTH_MS, SCALE);
                const fleet::Load scaled = fleet::scaledLoad(small, DEVICES, bucket, 10, 8);
                EXPECT_NEAR(scaled.mean, truth.mean, 0.05 * truth.mean) << c.what << " " << bucket;
                EXPECT_NEAR(scaled.peak, truth.peak, 0.15 * truth.peak) << c.what << " " << bucket << " " << seed;
            }
        }
    }
    // What the small fleet's noise would have made of it.
    const auto small = fleet::tracksOf(arrivalLog(uniformArrivals(200, 0, 70, 6), 0.2, LENGTH), 0, LENGTH_MS, SCALE);
    EXPECT_GT(FACTOR * fleet::loadOf(small, 1).peak, 1.3 * fleet::scaledLoad(small, DEVICES, 1, 10, 8).peak);
}

TEST(FleetFigures, TheLargeFleetsPeakGrowsWhereTheDevicesCameInStep) {
    struct Case {
        const char* what;
        std::vector<double> arrivals;
        bool inStep;
    };
    std::vector<double> lump = uniformArrivals(100, 0, 70, 9);
    lump.insert(lump.end(), 100, 20.5);
    const Case cases[] = {
        {"at random over 70 s", uniformArrivals(200, 0, 70, 9), false},
        {"half of them in step", lump, true},
    };
    for (const auto& c : cases) {
        for (const double bucket : {1.0, 5.0}) {
            const auto tracks = fleet::tracksOf(arrivalLog(c.arrivals, 0.2, LENGTH), 0, LENGTH_MS, SCALE);
            const fleet::Load measured = fleet::loadOf(tracks, bucket);
            const fleet::Band floor = fleet::randomFloor(tracks, bucket, 300, 5);
            const fleet::LargeFleet large = fleet::largeFleet(tracks, 10000, bucket, measured, floor, 10, 8);
            EXPECT_EQ(large.inStep, c.inStep) << c.what << " " << bucket;
            EXPECT_NEAR(large.mean, 50 * measured.mean, 1e-9);
            EXPECT_NEAR(large.grown, 50 * measured.peak, 1e-9);
            EXPECT_EQ(large.drawn, fleet::scaledLoad(tracks, 10000, bucket, 10, 8).peak);
            EXPECT_EQ(large.peak, c.inStep ? large.grown : large.drawn) << c.what << " " << bucket;
        }
    }
}

}  // namespace
