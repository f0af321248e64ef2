#include "fleet_figures.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

namespace fleet {

namespace {

// "2026-01-31T12:00:01.123Z" as milliseconds since 1970; -1 when it is not that.
long long parseTime(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

bool inside(long long t, const std::vector<std::pair<long long, long long>>& windows) {
    for (const auto& [from, to] : windows) {
        if (t >= from && t < to) return true;
    }
    return false;
}

}  // namespace

Window windowFromRate(const json& rate, long devices, long scale) {
    Window w;
    const double bucketMs = rate.value("bucketMs", 1.0);
    const double fleetSecondsPerBucket = bucketMs * static_cast<double>(scale) / 1000.0;
    const double windowMs = static_cast<double>(rate.value("until", 0LL) - rate.value("since", 0LL));
    long most = 0;
    for (const auto& n : rate["buckets"]["total"]) most = std::max(most, n.get<long>());
    w.requests = rate.value("requests", 0L);
    w.failed = rate.value("failed", 0L);
    w.peak = most / fleetSecondsPerBucket;
    w.mean = windowMs > 0 ? w.requests / (windowMs * static_cast<double>(scale) / 1000.0) : 0;
    w.peakPerRealSecond = most * 1000.0 / bucketMs;
    w.devicesIn = rate.value("devicesCheckedIn", 0L);
    if (w.devicesIn >= devices && rate["lastFirstCheckinAt"].is_number()) {
        w.allIn = static_cast<double>(rate["lastFirstCheckinAt"].get<long long>() - rate.value("since", 0LL)) *
                  static_cast<double>(scale) / 1000.0;
    }
    return w;
}

std::vector<LoggedRequest> readRequestLog(const std::string& path) {
    std::vector<LoggedRequest> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        LoggedRequest r;
        r.ms = parseTime(e.value("time", ""));
        if (r.ms < 0) continue;
        r.endpoint = e.value("endpoint", "");
        r.device = e.value("deviceUuid", "");
        r.acceptedCheckin =
            r.endpoint == "checkin" && e.value("status", 0) == 200 && e.value("answer", "") != "\"InvalidToken\"";
        out.push_back(std::move(r));
    }
    return out;
}

Pace paceOf(const std::vector<LoggedRequest>& log, const std::vector<std::pair<long long, long long>>& steady,
            long long start, long sleepSeconds, long scale) {
    Pace pace;
    std::map<std::string, long long> lastCheckin;
    std::map<std::string, long long> firstLogin;
    const double expectedMs = static_cast<double>(sleepSeconds) * 1000.0 / static_cast<double>(scale);
    double sum = 0, squares = 0;
    for (const auto& r : log) {
        if (r.endpoint == "login" && r.ms >= start && firstLogin.count(r.device) == 0) firstLogin[r.device] = r.ms;
        if (!r.acceptedCheckin) continue;
        auto last = lastCheckin.find(r.device);
        if (last != lastCheckin.end() && inside(last->second, steady) && inside(r.ms, steady)) {
            const double interval = static_cast<double>(r.ms - last->second);
            // Pauses around a failure or a command are no NoActivity pause.
            if (interval > 0.3 * expectedMs && interval < 2.0 * expectedMs) {
                sum += interval;
                squares += interval * interval;
                ++pace.intervals;
            }
        }
        lastCheckin[r.device] = r.ms;
    }
    if (pace.intervals > 1) {
        const double n = static_cast<double>(pace.intervals);
        const double mean = sum / n;
        const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
        pace.spreadPercent = deviation / mean * std::sqrt(3.0) * 100.0;
    }
    if (!firstLogin.empty()) {
        long long lo = firstLogin.begin()->second, hi = lo;
        for (const auto& [device, ms] : firstLogin) {
            lo = std::min(lo, ms);
            hi = std::max(hi, ms);
        }
        pace.firstLoginSpread = static_cast<double>(hi - lo) * static_cast<double>(scale) / 1000.0;
        pace.firstLoginMs = lo;
    }
    return pace;
}

Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = values[values.size() / 2];
    return s;
}

}  // namespace fleet
