/*
 * Keeps each device request as a small event in a deque ordered by arrival and capped in size.
 * Endpoint names and device strings become small integer ids so that events stay compact. record
 * resolves the ids and appends the event under one mutex. query finds the window's start by binary
 * search and walks forward, counting requests, failures, per-endpoint hits and each device's first
 * accepted check-in into fixed-width buckets. clear empties the events and both id tables
 * together, because events hold ids that index those tables.
 */
#include "rate.h"

#include <algorithm>

namespace kivsim {

namespace {

// About 16 MB of events: over an hour of a 200-device fleet checking in every second.
constexpr size_t MAX_EVENTS = 1000000;
// Unknown paths are counted by name too; past this many names they are "other".
constexpr size_t MAX_ENDPOINT_NAMES = 64;
// Devices beyond this many distinct ids get -1 and no longer count as checked in.
constexpr size_t MAX_DEVICES = 200000;
constexpr long long MAX_BUCKETS = 100000;

}  // namespace

// Names are interned until 63 exist; from then on a new name maps to "other", which takes id 63 if
// it is absent, so ids stay below MAX_ENDPOINT_NAMES.
uint16_t RateRecorder::endpointId(const std::string& name) {
    auto it = endpointIds_.find(name);
    if (it != endpointIds_.end()) return it->second;
    const std::string kept = endpointNames_.size() < MAX_ENDPOINT_NAMES - 1 ? name : "other";
    it = endpointIds_.find(kept);
    if (it != endpointIds_.end()) return it->second;
    const auto id = static_cast<uint16_t>(endpointNames_.size());
    endpointNames_.push_back(kept);
    endpointIds_[kept] = id;
    return id;
}

int32_t RateRecorder::deviceId(const std::string& device) {
    if (device.empty()) return -1;
    auto it = deviceIds_.find(device);
    if (it != deviceIds_.end()) return it->second;
    if (deviceIds_.size() >= MAX_DEVICES) return -1;
    // Ids are dense from 0, so query can size its seen-flags by the table's size.
    const auto id = static_cast<int32_t>(deviceIds_.size());
    deviceIds_[device] = id;
    return id;
}

void RateRecorder::record(long long ms, const std::string& endpoint, int status, const std::string& device,
                          bool checkedIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({ms, deviceId(device), endpointId(endpoint), static_cast<int16_t>(status), checkedIn});
    // Drops the oldest event once over the cap.
    if (events_.size() > MAX_EVENTS) events_.pop_front();
}

json RateRecorder::query(long long since, long long until, long bucketMs) {
    if (bucketMs <= 0) throw BadInput("bucketMs must be above 0");
    if (until <= since) throw BadInput("until must be after since");
    // Ceiling division: since 0, until 2500 and bucketMs 1000 give 3 buckets, the last covering
    // only 500 ms.
    const long long buckets = (until - since + bucketMs - 1) / bucketMs;
    if (buckets > MAX_BUCKETS) {
        throw BadInput("more than " + std::to_string(MAX_BUCKETS) + " buckets: choose a wider bucketMs");
    }
    const auto n = static_cast<size_t>(buckets);
    std::vector<long> total(n), failed(n), checkedIn(n);
    std::map<uint16_t, std::vector<long>> perEndpoint;
    std::vector<bool> seen;
    long requests = 0, failures = 0, devices = 0;
    long long lastFirst = -1;
    json names = json::array();
    long long oldest = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!events_.empty()) oldest = events_.front().ms;
        seen.assign(deviceIds_.size(), false);
        // The binary search relies on events being appended in time order; stragglers earlier than
        // since are skipped below.
        auto it = std::lower_bound(events_.begin(), events_.end(), since,
                                   [](const Event& e, long long t) { return e.ms < t; });
        for (; it != events_.end() && it->ms < until; ++it) {
            // Events are appended as requests end; a clock step back may put one out of order.
            if (it->ms < since) continue;
            // Since ms < until, b is at most buckets - 1.
            const size_t b = static_cast<size_t>((it->ms - since) / bucketMs);
            ++total[b];
            ++requests;
            if (it->status != 200) {
                ++failed[b];
                ++failures;
            }
            auto& counts = perEndpoint[it->endpoint];
            if (counts.empty()) counts.resize(n);
            ++counts[b];
            // Counts a device once, in the bucket of the first accepted check-in met in the walk;
            // lastFirst ends as the latest such time.
            if (it->checkedIn && it->device >= 0 && !seen[static_cast<size_t>(it->device)]) {
                seen[static_cast<size_t>(it->device)] = true;
                ++checkedIn[b];
                ++devices;
                lastFirst = it->ms;
            }
        }
        // Names are copied under the lock; the map iterates ids in ascending order, so names[i]
        // matches the i-th entry used below.
        for (const auto& [id, counts] : perEndpoint) names.push_back(endpointNames_[id]);
    }
    json byEndpoint = json::object();
    size_t i = 0;
    for (auto& [id, counts] : perEndpoint) byEndpoint[names[i++].get<std::string>()] = std::move(counts);
    // Peak per second scales the busiest bucket: 30 requests in a 500 ms bucket give 60.
    const long peak = n == 0 ? 0 : *std::max_element(total.begin(), total.end());
    json out = {{"since", since},
                {"until", until},
                {"bucketMs", bucketMs},
                {"requests", requests},
                {"failed", failures},
                {"meanPerSecond", requests * 1000.0 / static_cast<double>(until - since)},
                {"peakPerSecond", peak * 1000.0 / static_cast<double>(bucketMs)},
                {"devicesCheckedIn", devices},
                {"lastFirstCheckinAt", lastFirst >= 0 ? json(lastFirst) : json()},
                {"oldestRecorded", oldest >= 0 ? json(oldest) : json()},
                {"buckets",
                 {{"total", std::move(total)},
                  {"failed", std::move(failed)},
                  {"checkedIn", std::move(checkedIn)},
                  {"byEndpoint", std::move(byEndpoint)}}}};
    return out;
}

void RateRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    endpointNames_.clear();
    endpointIds_.clear();
    deviceIds_.clear();
}

}  // namespace kivsim
