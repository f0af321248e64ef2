// A platform outage of a fixed length: while it lasts, every device request
// (below /api/devices/ and /files/) fails the same way, and afterwards the
// platform answers as before. The admin interface keeps answering. Outages
// are not saved with the state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform_state.h"

namespace kivsim {

enum class OutageMode {
    Drop,    // close the connection without an answer
    Status,  // answer with an HTTP status (503 unless given)
    Hold,    // keep the request unanswered until the outage ends, then answer it
};

struct OutageInfo {
    OutageMode mode = OutageMode::Drop;
    int status = 503;
    long long startedAtMs = 0;  // milliseconds since the Unix epoch, like /admin/rate
    long long endsAtMs = 0;
};

const char* outageModeName(OutageMode mode);

class Outage {
public:
    // Starts (or replaces) an outage from {"ms":N, "mode":"drop"|"status"|"hold", "status":S}.
    // Throws BadInput.
    OutageInfo start(const json& given);
    // Ends the outage now; held requests go on.
    void end();
    // The outage in force now, if any.
    std::optional<OutageInfo> current();
    // Blocks until the outage in force ends, ended early or the simulator stops.
    void waitForEnd();
    void stopAll();
    json toJson();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<OutageInfo> outage_;
    std::chrono::steady_clock::time_point endsAt_;
    bool stopping_ = false;
};

// Milliseconds since the Unix epoch: the time base of the outage and rate answers.
long long epochMs();

}  // namespace kivsim
