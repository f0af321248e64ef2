/*
 * Holds at most one platform outage, shared by the admin code that starts and ends it and by the
 * device handlers that ask for it. A mutex guards the outage and its steady-clock end time. The
 * condition variable changed_ wakes requests held in waitForEnd whenever an outage starts, ends or
 * the simulator stops. An expired outage is cleared lazily, by current and by the waiters, not by
 * a timer.
 */
#include "outage.h"

#include <algorithm>

#include "json_input.h"

namespace kivsim {

namespace {

// An outage longer than a day is a mistake in the request.
constexpr long MAX_OUTAGE_MS = 24L * 3600 * 1000;

}  // namespace

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* outageModeName(OutageMode mode) {
    switch (mode) {
        case OutageMode::Drop:
            return "drop";
        case OutageMode::Status:
            return "status";
        case OutageMode::Hold:
            return "hold";
    }
    return "?";
}

OutageInfo Outage::start(const json& given) {
    requireObject(given, "an outage");
    onlyKeys(given, {"ms", "mode", "status"}, "an outage");
    // Checked here because number returns its fallback 0 for an absent ms without applying the
    // range check.
    if (member(given, "ms").is_null()) throw BadInput("missing \"ms\"");
    const long ms = number(given, "ms", 0, 1, MAX_OUTAGE_MS);
    const std::string mode = text(given, "mode", false, "drop");
    OutageInfo o;
    if (mode == "drop") {
        o.mode = OutageMode::Drop;
    } else if (mode == "status") {
        o.mode = OutageMode::Status;
    } else if (mode == "hold") {
        o.mode = OutageMode::Hold;
    } else {
        throw BadInput("\"mode\" must be \"drop\", \"status\" or \"hold\"");
    }
    // A status with any other mode is refused rather than ignored.
    if (!member(given, "status").is_null() && o.mode != OutageMode::Status) {
        throw BadInput("\"status\" goes with \"mode\":\"status\" only");
    }
    o.status = static_cast<int>(number(given, "status", 503, 100, 599));
    // The wall-clock times are only for reporting; endsAt_ on the steady clock decides when the
    // outage is over.
    o.startedAtMs = epochMs();
    o.endsAtMs = o.startedAtMs + ms;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outage_ = o;
        endsAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    // Wakes held requests so they wait for the new end instead of the old one.
    changed_.notify_all();
    return o;
}

void Outage::end() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outage_.reset();
    }
    changed_.notify_all();
}

std::optional<OutageInfo> Outage::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An expired outage is cleared on the first look after its end.
    if (outage_ && std::chrono::steady_clock::now() >= endsAt_) outage_.reset();
    return outage_;
}

void Outage::waitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The steady clock decides, so that a clock change neither shortens nor
    // stretches an outage; a new outage started meanwhile is waited for too.
    while (outage_ && !stopping_) {
        // Waking before endsAt_, by a notify or spuriously, just loops; the outage is cleared only
        // once the steady clock has really reached its end.
        if (changed_.wait_until(lock, endsAt_) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= endsAt_) {
            outage_.reset();
        }
    }
}

void Outage::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes every current and later waitForEnd return, so held requests do not hold up
        // shutdown.
        stopping_ = true;
    }
    changed_.notify_all();
}

json Outage::toJson() {
    const std::optional<OutageInfo> o = current();
    json j = json::object();
    j["active"] = o.has_value();
    if (!o) return j;
    j["mode"] = outageModeName(o->mode);
    if (o->mode == OutageMode::Status) j["status"] = o->status;
    j["startedAt"] = o->startedAtMs;
    j["endsAt"] = o->endsAtMs;
    // Clamped at 0 for an outage that has run out but has not yet been cleared.
    j["remainingMs"] = std::max(0LL, o->endsAtMs - epochMs());
    return j;
}

}  // namespace kivsim
