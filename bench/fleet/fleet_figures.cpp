/*
 * Turns what the simulator reports into the fleet bench's figures. readRequestLog parses the
 * JSON-lines log into LoggedRequest records. paceOf reads those into check-in pause statistics and
 * the spread of first logins, and tracksOf reads them into per-device bursts in fleet seconds.
 * loadOf, randomFloor and scaledLoad place bursts into a Histogram of fixed buckets and take its
 * peak and mean; the last two redraw arrivals with an mt19937_64 seeded by the caller. largeFleet
 * compares a measured Load with randomFloor's Band and uses that to pick either the grown measured
 * peak or scaledLoad's drawn one.
 */
#include "fleet_figures.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>

namespace fleet {

namespace {

// "2026-01-31T12:00:01.123Z" as milliseconds since 1970; -1 when it is not that.
long long parseTime(const std::string& text) {
    // Zeroed, so the fields sscanf does not set (such as tm_isdst) are 0; timegm then reads the
    // fields as UTC, not local time.
    std::tm tm{};
    int ms = 0;
    // All seven numbers must be read; any other count means the text is not a timestamp.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return -1;
    }
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // For example, "1970-01-01T00:00:01.250Z" gives 1 * 1000 + 250 = 1250.
    return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// Windows are half-open, so a time equal to a window's end is outside it; an empty list holds
// nothing.
bool inside(long long t, const std::vector<std::pair<long long, long long>>& windows) {
    for (const auto& [from, to] : windows) {
        if (t >= from && t < to) return true;
    }
    return false;
}

// Requests per bucket of a window, counted as bursts are placed into it.
class Histogram {
public:
    // The bucket count is rounded up, so the last bucket may be shorter: a length of 10 with
    // buckets of 3 gives 4 buckets, the last covering 9 to 10. A length of 0 gives no buckets.
    Histogram(double length, double bucket)
        : length_(length), bucket_(bucket), counts_(static_cast<size_t>(std::ceil(length / bucket))) {}

    void clear() { std::fill(counts_.begin(), counts_.end(), 0); }
    void add(double at, long requests) {
        // Bursts that a shift moves before the start or past the end are dropped, so they count in
        // neither the peak nor the mean.
        if (at < 0 || at >= length_) return;
        const auto i = std::min(counts_.size() - 1, static_cast<size_t>(at / bucket_));
        counts_[i] += requests;
    }
    Load load() const {
        Load l;
        if (counts_.empty()) return l;
        // The peak is the fullest bucket per fleet second, and the mean is the whole count over
        // the whole length. For example, buckets of 2 with at most 30 give 15; 100 requests in 50
        // seconds give 2; the ratio is 7.5.
        l.peak = static_cast<double>(*std::max_element(counts_.begin(), counts_.end())) / bucket_;
        long sum = 0;
        for (const long n : counts_) sum += n;
        l.mean = static_cast<double>(sum) / length_;
        return l;
    }

private:
    double length_;
    double bucket_;
    std::vector<long> counts_;
};

// The value below which `share` of the sorted values lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    // Index is round(share * (n - 1)): with 10 values and share 0.9, 8.1 rounds to 8, the ninth
    // value.
    const auto i = static_cast<size_t>(std::lround(share * static_cast<double>(sorted.size() - 1)));
    return sorted[i];
}

// Devices without bursts have no arrival and are skipped; the result is sorted, as Arrivals and
// percentile need.
std::vector<double> arrivalsOf(const Tracks& tracks) {
    std::vector<double> arrivals;
    for (const auto& bursts : tracks.devices) {
        if (!bursts.empty()) arrivals.push_back(bursts.front().at);
    }
    std::sort(arrivals.begin(), arrivals.end());
    return arrivals;
}

// The distribution of the devices' arrivals, from the measured ones, for
// drawing a larger fleet. Devices that came in step, more of them within one
// fleet second than chance puts together, are a lump that grows with the
// fleet: they keep their arrivals. The others are a sample of a smooth
// distribution, whose chance clusters a larger fleet would not repeat: each
// is smeared by a normal kernel of the usual width for so many samples
// (Silverman's rule), kept within the measured first and last arrival.
class Arrivals {
public:
    explicit Arrivals(std::vector<double> sorted) : at_(std::move(sorted)), lumped_(at_.size(), false) {
        if (at_.empty()) return;
        // At least 1, so that arrivals all at one moment do not divide by zero.
        const double spread = std::max(at_.back() - at_.front(), 1.0);
        const long lump = lumpSize(static_cast<double>(at_.size()) / spread, spread);
        size_t lo = 0, hi = 0;
        // at_ is sorted, so lo and hi only move forward. Each arrival counts the arrivals, itself
        // included, within half a fleet second on either side. The lo loop stops at i at the
        // latest.
        for (size_t i = 0; i < at_.size(); ++i) {
            while (at_[lo] < at_[i] - 0.5) ++lo;
            while (hi < at_.size() && at_[hi] <= at_[i] + 0.5) ++hi;
            lumped_[i] = static_cast<long>(hi - lo) >= lump;
        }
        std::vector<double> smooth;
        for (size_t i = 0; i < at_.size(); ++i) {
            if (!lumped_[i]) smooth.push_back(at_[i]);
        }
        // Lumped arrivals are left out so that their cluster does not widen the kernel of the
        // others.
        width_ = silvermanWidth(smooth);
    }

    template <typename Rng>
    double draw(Rng& rng) const {
        // Needs at least one arrival; a measured arrival is picked uniformly.
        const size_t i = std::uniform_int_distribution<size_t>(0, at_.size() - 1)(rng);
        const double lo = at_.front(), hi = at_.back();
        // No smearing for lumped arrivals, for a zero width (fewer than two smooth ones) or when
        // every arrival is at one moment.
        if (lumped_[i] || width_ <= 0 || hi <= lo) return at_[i];
        double x = at_[i] + width_ * std::normal_distribution<double>()(rng);
        // Reflected at the ends, so that the devices near them are not lost.
        while (x < lo || x > hi) x = x < lo ? 2 * lo - x : 2 * hi - x;
        return x;
    }

private:
    // The fewest arrivals within one fleet second that chance, at `perSecond`
    // arrivals a second, brings together in fewer than 1 of 100 windows of
    // `seconds`.
    static long lumpSize(double perSecond, double seconds) {
        double below = 0;  // P(X < m), X Poisson
        long m = 0;
        for (; m < 1000000; ++m) {
            const double m1 = static_cast<double>(m);
            // P(X = m) in log space, with lgamma for m!, so that large m neither overflows nor
            // underflows early.
            below += std::exp(m1 * std::log(perSecond) - perSecond - std::lgamma(m1 + 1));
            // After adding P(X = m), 1 - below is P(X > m); the loop stops once seconds such
            // windows would be expected to exceed m fewer than 0.01 times. For example, at 1 per
            // second over 100 seconds, m = 6 (tail about 8.3e-5) stops it, giving 7.
            if ((1.0 - below) * seconds < 0.01) break;
        }
        return m + 1;
    }

    static double silvermanWidth(std::vector<double> sorted) {
        const size_t n = sorted.size();
        if (n < 2) return 0;
        double mean = 0;
        for (const double x : sorted) mean += x;
        mean /= static_cast<double>(n);
        double squares = 0;
        for (const double x : sorted) squares += (x - mean) * (x - mean);
        // Sample standard deviation, divided by n - 1.
        const double deviation = std::sqrt(squares / static_cast<double>(n - 1));
        const double quartiles = (percentile(sorted, 0.75) - percentile(sorted, 0.25)) / 1.34;
        // Equal quartiles (more than half the values at one time) leave only the deviation.
        const double scale = quartiles > 0 ? std::min(deviation, quartiles) : deviation;
        // For example, n = 32 gives 32^-0.2 = 0.5; a deviation of 10 and an interquartile range of
        // 8 give 0.9 * 5.97 * 0.5, about 2.7.
        return 0.9 * scale * std::pow(static_cast<double>(n), -0.2);
    }

    std::vector<double> at_;
    std::vector<bool> lumped_;
    double width_ = 0;
};

// Places a device's bursts into the histogram as if it had arrived at `arrival`.
void place(Histogram& h, const std::vector<Burst>& bursts, double arrival) {
    // Every burst moves by the same amount, so the first lands on the arrival and the gaps stay.
    // bursts must not be empty.
    const double shift = arrival - bursts.front().at;
    for (const auto& b : bursts) h.add(b.at + shift, b.requests);
}

}  // namespace

Window windowFromRate(const json& rate, long devices, long scale) {
    Window w;
    const double bucketMs = rate.value("bucketMs", 1.0);
    // For example, 10 ms buckets at scale 100 are one fleet second each, so peak equals the
    // fullest bucket.
    const double fleetSecondsPerBucket = bucketMs * static_cast<double>(scale) / 1000.0;
    const double windowMs = static_cast<double>(rate.value("until", 0LL) - rate.value("since", 0LL));
    long most = 0;
    for (const auto& n : rate["buckets"]["total"]) most = std::max(most, n.get<long>());
    w.requests = rate.value("requests", 0L);
    w.failed = rate.value("failed", 0L);
    w.peak = most / fleetSecondsPerBucket;
    w.mean = windowMs > 0 ? w.requests / (windowMs * static_cast<double>(scale) / 1000.0) : 0;
    // The fullest bucket per real second: 50 requests in 10 ms give 5000.
    w.peakPerRealSecond = most * 1000.0 / bucketMs;
    w.devicesIn = rate.value("devicesCheckedIn", 0L);
    // allIn stays -1 unless every device checked in and the last first check-in time is a number;
    // its distance from since in ms becomes fleet seconds.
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
        // Without exceptions, a line that is not JSON parses to a value that is not an object and
        // is skipped.
        const json e = json::parse(line, nullptr, false);
        if (!e.is_object()) continue;
        LoggedRequest r;
        r.ms = parseTime(e.value("time", ""));
        if (r.ms < 0) continue;
        r.endpoint = e.value("endpoint", "");
        r.device = e.value("deviceUuid", "");
        // answer holds the response body as text, so the quotes are part of the compared string.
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
    // The pause in real ms: 60 seconds at scale 100 is 600 ms.
    const double expectedMs = static_cast<double>(sleepSeconds) * 1000.0 / static_cast<double>(scale);
    double sum = 0, squares = 0;
    for (const auto& r : log) {
        // Only a device's first login at or after start counts, in log order.
        if (r.endpoint == "login" && r.ms >= start && firstLogin.count(r.device) == 0) firstLogin[r.device] = r.ms;
        if (!r.acceptedCheckin) continue;
        auto last = lastCheckin.find(r.device);
        // The previous accepted check-in is the device's last one in log order, and both ends must
        // fall in a steady window.
        if (last != lastCheckin.end() && inside(last->second, steady) && inside(r.ms, steady)) {
            const double interval = static_cast<double>(r.ms - last->second);
            // Pauses around a failure or a command are no NoActivity pause.
            if (interval > 0.3 * expectedMs && interval < 2.0 * expectedMs) {
                sum += interval;
                squares += interval * interval;
                ++pace.intervals;
            }
        }
        // Updated even when the pause is not kept, so a check-in outside the windows breaks the
        // pair.
        lastCheckin[r.device] = r.ms;
    }
    if (pace.intervals > 1) {
        const double n = static_cast<double>(pace.intervals);
        const double mean = sum / n;
        // Population deviation; the max keeps rounding from making the square root's argument
        // negative.
        const double deviation = std::sqrt(std::max(0.0, squares / n - mean * mean));
        // A uniform spread of ±J around m has deviation J·m/√3: a mean of 600 with a deviation of
        // 34.64 gives 10.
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
    // For an even count this is the upper middle value: [1, 2, 3, 4] gives 3.
    s.median = values[values.size() / 2];
    return s;
}

Tracks tracksOf(const std::vector<LoggedRequest>& log, long long from, long long to, long scale) {
    Tracks tracks;
    const double fleetSecondsPerMs = static_cast<double>(scale) / 1000.0;
    tracks.length = static_cast<double>(to - from) * fleetSecondsPerMs;
    std::map<std::string, std::vector<double>> times;
    for (const auto& r : log) {
        // rfind at 0 tests for the prefix, leaving out admin requests.
        if (r.ms < from || r.ms >= to || r.endpoint.rfind("admin/", 0) == 0) continue;
        times[r.device].push_back(static_cast<double>(r.ms - from) * fleetSecondsPerMs);
    }
    // std::map, so devices come in uuid order.
    for (auto& [device, at] : times) {
        std::sort(at.begin(), at.end());
        std::vector<Burst> bursts;
        for (const double t : at) {
            // A new burst starts one fleet second or more after the current burst's first request,
            // not its last: 0, 0.4, 0.9 and 1.2 give bursts at 0 (3 requests) and 1.2 (1).
            if (bursts.empty() || t - bursts.back().at >= 1.0) bursts.push_back({t, 0});
            ++bursts.back().requests;
        }
        tracks.devices.push_back(std::move(bursts));
    }
    return tracks;
}

Load loadOf(const Tracks& tracks, double bucket) {
    Histogram h(tracks.length, bucket);
    for (const auto& bursts : tracks.devices) {
        for (const auto& b : bursts) h.add(b.at, b.requests);
    }
    return h.load();
}

Band randomFloor(const Tracks& tracks, double bucket, int draws, unsigned seed) {
    Band band;
    const std::vector<double> arrivals = arrivalsOf(tracks);
    if (arrivals.empty() || draws < 1) return band;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> arrival(arrivals.front(), arrivals.back());
    Histogram h(tracks.length, bucket);
    std::vector<double> ratios;
    for (int d = 0; d < draws; ++d) {
        // One histogram serves every draw, cleared before each.
        h.clear();
        for (const auto& bursts : tracks.devices) {
            if (!bursts.empty()) place(h, bursts, arrival(rng));
        }
        // Each draw adds one peak-to-mean ratio; most is the largest of them.
        ratios.push_back(h.load().ratio());
    }
    std::sort(ratios.begin(), ratios.end());
    band.low = percentile(ratios, 0.1);
    band.median = percentile(ratios, 0.5);
    band.high = percentile(ratios, 0.9);
    band.most = ratios.back();
    return band;
}

Load scaledLoad(const Tracks& tracks, long devices, double bucket, int draws, unsigned seed) {
    const Arrivals model(arrivalsOf(tracks));
    std::vector<const std::vector<Burst>*> measured;
    for (const auto& bursts : tracks.devices) {
        if (!bursts.empty()) measured.push_back(&bursts);
    }
    // Returns a zero Load when there is nothing to draw from.
    if (measured.empty() || draws < 1 || devices < 1) return {};
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, measured.size() - 1);
    Histogram h(tracks.length, bucket);
    std::vector<double> peaks, means;
    for (int d = 0; d < draws; ++d) {
        h.clear();
        // Each device picks a measured track with replacement and draws its arrival independently
        // of that pick.
        for (long i = 0; i < devices; ++i) place(h, *measured[pick(rng)], model.draw(rng));
        const Load l = h.load();
        peaks.push_back(l.peak);
        means.push_back(l.mean);
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(means.begin(), means.end());
    // The medians of the peaks and of the means are taken separately, so they may come from
    // different draws.
    return {percentile(peaks, 0.5), percentile(means, 0.5)};
}

LargeFleet largeFleet(const Tracks& tracks, long devices, double bucket, const Load& measured, const Band& floor,
                      int draws, unsigned seed) {
    LargeFleet large;
    long seen = 0;
    for (const auto& bursts : tracks.devices) seen += bursts.empty() ? 0 : 1;
    if (seen == 0) return large;
    // For example, 10000 devices from 100 seen give 100, and a measured mean of 2 becomes 200.
    const double factor = static_cast<double>(devices) / static_cast<double>(seen);
    large.mean = factor * measured.mean;
    large.grown = factor * measured.peak;
    // Drawn in either case, so both peaks are reported.
    large.drawn = scaledLoad(tracks, devices, bucket, draws, seed).peak;
    // In step only when the measured ratio exceeds the largest ratio any random draw gave.
    large.inStep = measured.ratio() > floor.most;
    large.peak = large.inStep ? large.grown : large.drawn;
    return large;
}

}  // namespace fleet
