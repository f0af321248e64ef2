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

// What a device sent in one go, as the platform saw it: its requests less
// than one fleet second after the first of them (a login and the check-in
// right after it). The random draws below move bursts, never requests, so a
// device's return stays the login and check-in it is.
struct Burst {
    double at = 0;  // fleet seconds from the window's start
    long requests = 0;
};

// The bursts of every device in a window, each device's in time order. A
// device's first burst is its arrival: its first login after a boot, its
// return after an outage.
struct Tracks {
    double length = 0;  // fleet seconds
    std::vector<std::vector<Burst>> devices;
};

// The device requests of `log` in [from, to) (ms), by device (the log's
// device uuid); the bench's own requests to the admin interface are left out.
Tracks tracksOf(const std::vector<LoggedRequest>& log, long long from, long long to, long scale);

// Requests per fleet second in the busiest bucket and on average, in buckets
// of `bucket` fleet seconds from the window's start. Only what falls into the
// window counts.
struct Load {
    double peak = 0;
    double mean = 0;
    double ratio() const { return mean > 0 ? peak / mean : 0; }
};
Load loadOf(const Tracks& tracks, double bucket);

// The median, the 10th and 90th percentiles and the largest of some values.
struct Band {
    double low = 0, median = 0, high = 0, most = 0;
};

// How evenly chance alone would spread these devices: the peak-to-mean
// ratios of `draws` copies of the window in which every device's arrival is
// moved to a uniformly random moment between the first and the last arrival
// seen, its later bursts keeping their distance to it. A fleet whose own
// ratio lies within this band is as spread as independent random arrivals
// over the same time make it; what remains is the noise of a small fleet.
Band randomFloor(const Tracks& tracks, double bucket, int draws, unsigned seed);

// The load of a fleet of `devices`: each follows the bursts of a measured
// device picked at random, from an arrival drawn from the distribution of the
// measured ones. Devices that came in step stay in step (their lump grows
// with the fleet); the arrivals of the others are smoothed, so that a chance
// cluster of the small fleet does not grow with it. The median peak and mean
// over `draws` draws.
Load scaledLoad(const Tracks& tracks, long devices, double bucket, int draws, unsigned seed);

// What the measured window, whose load in buckets of `bucket` is `measured`
// (loadOf), means for a fleet of `devices`. The mean grows
// with the fleet. Where the measured devices came in step (a peak-to-mean
// ratio above every draw of the random floor: by chance about 1 in as many
// draws), the peak is that lump, which grows with the fleet as well; where
// they came as spread as chance makes them, the peak of a larger fleet is its
// mean and an excess that does not grow as fast: drawn by scaledLoad.
struct LargeFleet {
    double peak = 0;
    double mean = 0;
    bool inStep = false;
    double grown = 0;  // the measured peak times the fleet's growth
    double drawn = 0;  // scaledLoad's peak
};
LargeFleet largeFleet(const Tracks& tracks, long devices, double bucket, const Load& measured, const Band& floor,
                      int draws, unsigned seed);

}  // namespace fleet
