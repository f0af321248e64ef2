// The fleet bench's figures, from what the simulator reports: its request
// counts per bucket (GET /admin/rate) and its request log. Rates and times
// are in fleet seconds, the agents' own time: the test shim runs every pause
// `scale` times faster, so one fleet second is 1000/scale ms of the run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fleet {

using json = nlohmann::json;

// A window of the run as the platform saw it.
struct Window {
    double peak = 0;     // most requests in one fleet second
    double mean = 0;     // requests per fleet second over the window
    double allIn = -1;   // fleet seconds until every device had checked in; -1: not all did
    long devicesIn = 0;  // devices with an accepted check-in in the window
    long requests = 0;
    long failed = 0;               // requests without a 200 answer
    double peakPerRealSecond = 0;  // the simulator's own peak load, requests per second of the run

    double ratio() const { return mean > 0 ? peak / mean : 0; }
};

// Reads an /admin/rate answer whose buckets are one fleet second long.
Window windowFromRate(const json& rate, long devices, long scale);

// What the request log tells about the devices' pace.
struct Pace {
    // The NoActivity pause as the platform sees it (from one accepted check-in
    // to the next): half-width of the uniform spread with the same standard
    // deviation, in percent of the mean, so that jitter J shows as about J.
    double spreadPercent = 0;
    long intervals = 0;
    // Fleet seconds from the first to the last device's first login.
    double firstLoginSpread = 0;
    long long firstLoginMs = -1;  // the first of them, ms since 1970; -1: none
};

// One request log entry that the figures need.
struct LoggedRequest {
    long long ms = 0;  // milliseconds since 1970
    std::string endpoint;
    std::string device;  // uuid
    bool acceptedCheckin = false;
};

// Reads the simulator's JSON-lines request log; lines it cannot read are skipped.
std::vector<LoggedRequest> readRequestLog(const std::string& path);

// Pace of the devices: pauses between accepted check-ins that both fall into
// one of `steady` [from, to) windows (ms), and first logins at or after `start`.
Pace paceOf(const std::vector<LoggedRequest>& log, const std::vector<std::pair<long long, long long>>& steady,
            long long start, long sleepSeconds, long scale);

// min, median and max of some values (all 0 when there are none).
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> values);

}  // namespace fleet
