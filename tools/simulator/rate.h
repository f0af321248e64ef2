// Requests per unit of time, for watching a fleet: every device request is
// kept as a small event (time, endpoint, outcome, device) so that the admin
// interface can count them in buckets of any width afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform_state.h"

namespace kivsim {

class RateRecorder {
public:
    // One device request at `ms` (milliseconds since the Unix epoch), counted
    // when it was answered or dropped. status 0: dropped without an answer.
    // checkedIn: a check-in the platform accepted (not "InvalidToken").
    void record(long long ms, const std::string& endpoint, int status, const std::string& device, bool checkedIn);
    // Counts per bucket of `bucketMs` from `since` to `until` (excluded), per
    // endpoint, failed (no 200 answer), and the devices whose first accepted
    // check-in at or after `since` falls into each bucket. Throws BadInput.
    json query(long long since, long long until, long bucketMs);
    void clear();

private:
    struct Event {
        long long ms;
        int32_t device;  // -1: none or not tracked
        uint16_t endpoint;
        int16_t status;
        bool checkedIn;
    };
    uint16_t endpointId(const std::string& name);
    int32_t deviceId(const std::string& device);

    std::mutex mutex_;
    std::deque<Event> events_;
    std::vector<std::string> endpointNames_;
    std::map<std::string, uint16_t> endpointIds_;
    std::unordered_map<std::string, int32_t> deviceIds_;
};

}  // namespace kivsim
