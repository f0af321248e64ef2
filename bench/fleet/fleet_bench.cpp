// fleet_bench [options]   (inside tests/support/sandbox/run-in-sandbox.sh)
//
// A fleet of real agents (200 by default, each in a mount namespace of its
// own) against one kivsim on loopback. Every run starts all agents at the same
// moment (a mass boot), lets them settle, takes the platform down for a fixed
// time and watches it recover. The test shim divides every pause of the
// agents by --scale, so that minutes of the fleet's time pass in seconds.
//
// Three configurations, interleaved round by round:
//   reference    MOD_KIVCLIENT_JITTER=0,  MOD_KIVCLIENT_STARTDELAY=0
//   jitter       MOD_KIVCLIENT_JITTER=J (20), STARTDELAY=0
//   startdelay   JITTER=0, MOD_KIVCLIENT_STARTDELAY=S (300)
// The settings are written into each agent's settings file; an agent that does
// not read them behaves as the reference, and the bench says so.
//
// Printed per run and as min/median/max over the rounds: the requests per
// fleet second at the peak and on average after the mass boot and after the
// outage, their ratio in buckets of 1 and 5 fleet seconds beside the random
// floor (the ratio that arrivals at random moments over the same time would
// give), the fleet seconds until every device had checked in, the spread of
// the devices' pauses, the simulator's requests per second and CPU, and the
// agents' CPU; then each configuration against the reference and what the
// figures mean for a fleet of 10,000.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fleet.h"
#include "fleet_figures.h"
#include "outage.h"
#include "sandbox/sandbox.h"
#include "sandbox/shim.h"
#include "sim_program.h"

namespace {

using fleet::json;
using fleet::Window;
using kivsim::epochMs;

const std::string ROOT = "/run/kivfleet";
const std::string SIM_DATA = ROOT + "/sim";
const std::string AGENTS = ROOT + "/agents";

struct Options {
    long agents = 200;
    long scale = 30;              // fleet seconds per second of the run
    long sleep = 30;              // MOD_KIVCLIENT_SLEEP, fleet seconds
    long timeout = 30;            // MOD_KIVCLIENT_TIMEOUT, seconds of the run (libcurl's clock is not scaled)
    long boot = 450;              // fleet seconds watched after the mass boot, before the outage
    long outage = 300;            // fleet seconds without a platform
    long recovery = 450;          // fleet seconds watched after the outage
    std::string mode = "status";  // how the platform fails: drop, status (503) or hold
    long jitter = 20;             // percent, for the jitter configuration
    long startDelay = 300;        // fleet seconds, for the startdelay configuration
    // The wider bucket, fleet seconds. One fleet second is 33 ms of the run
    // (at --scale 30), short enough for the bench machine's scheduling of 200
    // agents to show in it. 5 fleet seconds stay well below the shortest pause
    // that could bring the devices back in step (24 s: 30 s less 20 %), so
    // that a burst still shows, while a bucket holds 35 requests at the mean
    // rather than 7, which chance moves by a sixth rather than by well over a
    // third. A platform's queues take up a burst over such a time, too.
    long wide = 5;
    int rounds = 3;
    std::string agent = KIV_AGENT_BINARY;
    std::string kivsim = KIVSIM_BINARY;
    std::string shim = sandbox::shimLibrary();
    std::string keepLogs;  // a directory that receives each run's request log
};

const char* const USAGE =
    "usage (as root): tests/support/sandbox/run-in-sandbox.sh fleet_bench [options]\n"
    "  --agents N        agents in the fleet (default 200)\n"
    "  --scale N         the agents' pauses run N times faster (default 30)\n"
    "  --sleep S         NoActivity pause, fleet seconds (default 30)\n"
    "  --boot S          fleet seconds watched after the mass boot (default 450)\n"
    "  --outage S        fleet seconds without a platform (default 300)\n"
    "  --mode M          drop, status (503) or hold (default status)\n"
    "  --recovery S      fleet seconds watched after the outage (default 450)\n"
    "  --jitter P        percent for the jitter configuration (default 20)\n"
    "  --startdelay S    fleet seconds for the startdelay configuration (default 300)\n"
    "  --wide S          the wider bucket for peaks, fleet seconds (default 5)\n"
    "  --rounds N        rounds of the three configurations (default 3)\n"
    "  --keep-logs DIR   copy each run's request log (JSON lines) into DIR\n"
    "  --agent FILE --kivsim FILE --shim FILE   the programs (default: this build's)\n";

struct Config {
    std::string name;
    long jitter;
    long startDelay;
};

// The peak and mean of a window in one bucket width, beside what chance
// gives and what 10,000 devices would give.
struct Figures {
    fleet::Load measured;
    fleet::Band floor;
    fleet::LargeFleet large;  // for LARGE_FLEET devices
};

constexpr long LARGE_FLEET = 10000;
constexpr int FLOOR_DRAWS = 300;
constexpr int LARGE_DRAWS = 50;  // the peak of 10,000 devices varies little from draw to draw

// The figures of one window: in buckets of one fleet second and of --wide.
struct WindowFigures {
    Window rate;  // what the simulator counted: who came back when, failures
    Figures one, wide;
};

WindowFigures figuresOf(const Window& rate, const fleet::Tracks& tracks, double wide) {
    WindowFigures f;
    f.rate = rate;
    for (auto [figures, bucket] : {std::pair{&f.one, 1.0}, std::pair{&f.wide, wide}}) {
        figures->measured = fleet::loadOf(tracks, bucket);
        figures->floor = fleet::randomFloor(tracks, bucket, FLOOR_DRAWS, 1);
        figures->large =
            fleet::largeFleet(tracks, LARGE_FLEET, bucket, figures->measured, figures->floor, LARGE_DRAWS, 2);
    }
    return f;
}

struct Run {
    WindowFigures boot, recovery;
    fleet::Pace pace;
    double simRequestsPerSecond = 0;
    double simCpuPercent = 0;     // of one core, over the run
    double agentsCpuPercent = 0;  // all agents together, of one core
    double agentCpuMicrosPerRequest = 0;
    long residentKiBPerAgent = 0;
    size_t agentsRunning = 0;
    std::map<std::string, long> errors;
};

void sleepUntil(long long ms) {
    const long long now = epochMs();
    if (ms > now) std::this_thread::sleep_for(std::chrono::milliseconds(ms - now));
}

// A kivsim of its own for one run, sized for the fleet.
class Platform {
public:
    Platform(const Options& o) {
        sandbox::removeAll(SIM_DATA);
        sandbox::makeDirs(SIM_DATA);
        simtest::StartedSim started =
            simtest::startKivsim({o.kivsim, "--quiet", "--no-save", "--fresh", "--data-dir", SIM_DATA, "--http-port",
                                  "0", "--https-port", "off", "--max-connections", std::to_string(o.agents + 64)},
                                 SIM_DATA + "/ports.json", std::chrono::seconds(20));
        process_ = std::move(started.process);
        if (!started.ready) throw std::runtime_error("kivsim did not start: " + process_->outputSoFar());
        port_ = started.http;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_keep_alive(true);
        client_->set_read_timeout(60);
    }
    ~Platform() {
        client_.reset();
        if (process_) process_->stop(SIGTERM);
    }

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    json get(const std::string& path) { return parse(client_->Get(("/admin/" + path).c_str()), path); }
    json post(const std::string& path, const json& body) {
        return parse(client_->Post(("/admin/" + path).c_str(), body.dump(), "application/json"), path);
    }
    json rate(long long since, long long until, long bucketMs) {
        return get("rate?since=" + std::to_string(since) + "&until=" + std::to_string(until) +
                   "&bucketMs=" + std::to_string(bucketMs));
    }

private:
    static json parse(const httplib::Result& r, const std::string& path) {
        if (!r || r->status != 200) {
            throw std::runtime_error("kivsim /admin/" + path + ": " + (r ? r->body : httplib::to_string(r.error())));
        }
        return json::parse(r->body);
    }
    std::unique_ptr<sandbox::Process> process_;
    std::unique_ptr<httplib::Client> client_;
    int port_ = 0;
};

long long fleetToMs(long fleetSeconds, const Options& o) { return fleetSeconds * 1000 / o.scale; }

Run runOnce(const Options& o, const Config& c, int round, fleet::SyslogCounter& syslog) {
    Platform platform(o);
    json pattern;
    pattern["count"] = o.agents;
    pattern["countryCode"] = "GB";
    pattern["siteCode"] = "FLT";
    pattern["devIdPrefix"] = "R";
    const json devices = platform.post("fleet", pattern)["devices"];
    std::vector<fleet::AgentConfig> agents;
    for (const auto& d : devices) {
        fleet::AgentConfig a;
        a.devId = d["devId"];
        a.uuid = d["uuid"];
        a.password = d["password"];
        a.settings.emplace_back("HOSTEDPLATFORM", "127.0.0.1");
        a.settings.emplace_back("PORT", std::to_string(platform.port()));
        a.settings.emplace_back("CONNTYPE", "http");
        a.settings.emplace_back("TIMEOUT", std::to_string(o.timeout));
        a.settings.emplace_back("SLEEP", std::to_string(o.sleep));
        a.settings.emplace_back("JITTER", std::to_string(c.jitter));
        a.settings.emplace_back("STARTDELAY", std::to_string(c.startDelay));
        agents.push_back(std::move(a));
    }
    sandbox::Shim shim;
    shim.sleepScale = o.scale;
    auto shimEnvironment = shim.environment();
    shimEnvironment["LD_PRELOAD"] = o.shim;  // this build's unless --shim names another
    fleet::AgentFleet fleetOfAgents(AGENTS, shimEnvironment);
    fleetOfAgents.launch(agents);
    syslog.takeErrors();
    syslog.takeLines();

    const double simCpuStart = fleet::processCpuSeconds(platform.pid());
    const long long released = epochMs();
    fleetOfAgents.release();
    const long long outageAt = released + fleetToMs(o.boot, o);
    sleepUntil(outageAt - fleetToMs(o.sleep, o));
    Run run;
    run.residentKiBPerAgent = fleetOfAgents.residentKiB() / o.agents;
    sleepUntil(outageAt);

    json outage;
    outage["ms"] = fleetToMs(o.outage, o);
    outage["mode"] = o.mode;
    const json started = platform.post("outage", outage);
    const long long outageStart = started["startedAt"];
    const long long outageEnd = started["endsAt"];
    const long long end = outageEnd + fleetToMs(o.recovery, o);
    sleepUntil(end);

    const double seconds = static_cast<double>(end - released) / 1000.0;
    // Read once: each walks every agent's /proc, and both figures are up to `end`.
    const double agentsCpu = fleetOfAgents.cpuSeconds();
    run.agentsCpuPercent = agentsCpu * 100.0 / seconds;
    run.simCpuPercent = (fleet::processCpuSeconds(platform.pid()) - simCpuStart) * 100.0 / seconds;
    run.agentsRunning = fleetOfAgents.running();
    const json whole = platform.rate(released, end, 1000);
    run.simRequestsPerSecond = whole["meanPerSecond"];
    const double requests = whole["requests"];
    run.agentCpuMicrosPerRequest = requests > 0 ? agentsCpu * 1e6 / requests : 0;
    fleetOfAgents.stop();
    run.errors = syslog.takeErrors();

    const auto log = fleet::readRequestLog(SIM_DATA + "/requests.jsonl");
    if (!o.keepLogs.empty()) {
        sandbox::makeDirs(o.keepLogs);
        sandbox::installFile(SIM_DATA + "/requests.jsonl",
                             o.keepLogs + "/round" + std::to_string(round) + "-" + c.name + ".jsonl", 0644);
    }
    // The pace once the fleet has settled: the second half of each watched window.
    const std::vector<std::pair<long long, long long>> settled = {{(released + outageStart) / 2, outageStart},
                                                                  {(outageEnd + end) / 2, end}};
    run.pace = fleet::paceOf(log, settled, released, o.sleep, o.scale);

    // The mass boot counts from the first login: the time the bench machine
    // takes to start all the programs on its few cores is no router's.
    const long long booted = run.pace.firstLoginMs >= 0 ? run.pace.firstLoginMs : released;
    const long bucketMs = std::max(1L, static_cast<long>(std::lround(1000.0 / static_cast<double>(o.scale))));
    run.boot = figuresOf(fleet::windowFromRate(platform.rate(booted, outageStart, bucketMs), o.agents, o.scale),
                         fleet::tracksOf(log, booted, outageStart, o.scale), static_cast<double>(o.wide));
    run.recovery = figuresOf(fleet::windowFromRate(platform.rate(outageEnd, end, bucketMs), o.agents, o.scale),
                             fleet::tracksOf(log, outageEnd, end, o.scale), static_cast<double>(o.wide));
    return run;
}

std::string allIn(double seconds) {
    if (seconds < 0) return "not all";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5.0f s", seconds);
    return buf;
}

void printRunHeader(const Options& o) {
    char wide[32];
    std::snprintf(wide, sizeof wide, "%ld s", o.wide);
    std::printf("%-5s %-10s | %-45s | %-45s | %6s %8s | %7s %6s | %6s %7s\n", "", "", "after the mass boot",
                "after the outage", "pauses", "1st login", "kivsim", "", "agents", "");
    std::printf("%-5s %-10s | %6s %6s %-11s %-11s %7s | %6s %6s %-11s %-11s %7s | %6s %8s | %7s %6s | %6s %7s\n", "",
                "", "", "", "  1 s:", ("  " + std::string(wide) + ":").c_str(), "", "", "",
                "  1 s:", ("  " + std::string(wide) + ":").c_str(), "all", "", "", "", "", "", "");
    std::printf(
        "%-5s %-10s | %6s %6s %5s %5s %5s %5s %7s | %6s %6s %5s %5s %5s %5s %7s | %6s %8s | %7s %6s | %6s %7s\n",
        "round", "config", "peak", "mean", "ratio", "floor", "ratio", "floor", "all in", "peak", "mean", "ratio",
        "floor", "ratio", "floor", "back", "spread", "spread", "req/s", "CPU", "CPU", "us/req");
}

std::string windowText(const WindowFigures& w) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%6.1f %6.2f %5.1f %5.1f %5.1f %5.1f %7s", w.one.measured.peak, w.one.measured.mean,
                  w.one.measured.ratio(), w.one.floor.median, w.wide.measured.ratio(), w.wide.floor.median,
                  allIn(w.rate.allIn).c_str());
    return buf;
}

void printRun(int round, const Config& c, const Run& r) {
    std::printf("%-5d %-10s | %s | %s | %5.1f%% %6.0f s | %7.0f %5.1f%% | %5.1f%% %7.0f\n", round, c.name.c_str(),
                windowText(r.boot).c_str(), windowText(r.recovery).c_str(), r.pace.spreadPercent,
                r.pace.firstLoginSpread, r.simRequestsPerSecond, r.simCpuPercent, r.agentsCpuPercent,
                r.agentCpuMicrosPerRequest);
    std::fflush(stdout);
}

std::string spreadText(const std::vector<double>& values, const char* format) {
    const fleet::Spread s = fleet::spreadOf(values);
    char buf[96];
    char f[64];
    std::snprintf(f, sizeof f, "%s (%s..%s)", format, format, format);
    std::snprintf(buf, sizeof buf, f, s.median, s.min, s.max);
    return buf;
}

template <typename F>
std::vector<double> collect(const std::vector<Run>& runs, F figure) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(figure(r));
    return out;
}

using WindowOf = const WindowFigures& (*)(const Run&);
const WindowFigures& bootOf(const Run& r) { return r.boot; }
const WindowFigures& recoveryOf(const Run& r) { return r.recovery; }

void printWindowSummary(const char* config, const char* what, const std::vector<Run>& rs, WindowOf window,
                        const Options& o) {
    const auto text = [&](auto figure, const char* format) {
        return spreadText(collect(rs, [&](const Run& r) { return figure(window(r)); }), format);
    };
    std::printf("%-10s %s: peak %s, mean %s, all %s after %s, failed requests %s\n", config, what,
                text([](const WindowFigures& w) { return w.one.measured.peak; }, "%.1f").c_str(),
                text([](const WindowFigures& w) { return w.one.measured.mean; }, "%.2f").c_str(),
                window == bootOf ? "in" : "back",
                text([](const WindowFigures& w) { return w.rate.allIn; }, "%.0f").c_str(),
                text([](const WindowFigures& w) { return static_cast<double>(w.rate.failed); }, "%.0f").c_str());
    std::printf("%-10s %*s  peak/mean in 1 s %s, random floor %s; in %ld s %s, random floor %s\n", "",
                static_cast<int>(std::string(what).size()), "",
                text([](const WindowFigures& w) { return w.one.measured.ratio(); }, "%.1f").c_str(),
                text([](const WindowFigures& w) { return w.one.floor.median; }, "%.1f").c_str(), o.wide,
                text([](const WindowFigures& w) { return w.wide.measured.ratio(); }, "%.1f").c_str(),
                text([](const WindowFigures& w) { return w.wide.floor.median; }, "%.1f").c_str());
}

std::string thousands(long n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

void printLargeFleet(const Options& o, const std::vector<Config>& configs,
                     const std::map<std::string, std::vector<Run>>& runs) {
    const double factor = static_cast<double>(LARGE_FLEET) / static_cast<double>(o.agents);
    std::printf(
        "\n\nfor a fleet of %s, in requests per second at the platform (a %ld s NoActivity pause is a steady %.0f/s): "
        "the mean grows x%.0f. The peak grows x%.0f where the devices came in step (a ratio above every draw of "
        "the random floor); where they came spread, it is drawn: %s devices, each following a measured one from "
        "an arrival drawn from the measured arrivals, smoothed, median of %d draws. In brackets: in how many "
        "rounds in step, x%.0f and drawn\n",
        thousands(LARGE_FLEET).c_str(), o.sleep, static_cast<double>(LARGE_FLEET) / static_cast<double>(o.sleep),
        factor, factor, thousands(LARGE_FLEET).c_str(), LARGE_DRAWS, factor);
    for (const auto& c : configs) {
        const auto& rs = runs.at(c.name);
        for (const auto& [what, window] :
             {std::pair{"after a mass boot", &bootOf}, std::pair{"after the outage", &recoveryOf}}) {
            const auto median = [&](auto figure) {
                return fleet::spreadOf(collect(rs, [&](const Run& r) { return figure(window(r)); })).median;
            };
            const double mean = median([](const WindowFigures& w) { return w.one.large.mean; });
            std::printf("%-10s %-17s mean %5.0f/s", window == bootOf ? c.name.c_str() : "", what, mean);
            struct Width {
                long seconds;
                Figures WindowFigures::*figures;
            };
            for (const auto& [width, figures] : {Width{1, &WindowFigures::one}, Width{o.wide, &WindowFigures::wide}}) {
                const double peak = median([&](const WindowFigures& w) { return (w.*figures).large.peak; });
                long steps = 0;
                for (const auto& r : rs) steps += (window(r).*figures).large.inStep ? 1 : 0;
                std::printf("; in %ld s peak %5.0f/s, ratio %4.1f [%ld/%zu, %5.0f, %5.0f]", width, peak,
                            mean > 0 ? peak / mean : 0, steps, rs.size(),
                            median([&](const WindowFigures& w) { return (w.*figures).large.grown; }),
                            median([&](const WindowFigures& w) { return (w.*figures).large.drawn; }));
            }
            std::printf("\n");
        }
    }
}

void printSummary(const Options& o, const std::vector<Config>& configs,
                  const std::map<std::string, std::vector<Run>>& runs) {
    std::printf(
        "\nmedian (min..max) over %d rounds; rates in requests per fleet second for %ld devices, times in "
        "fleet seconds (-1: not every device). Random floor: the median peak/mean of %d draws with each "
        "device's arrival (its first login after the boot, its return after the outage) at a random moment "
        "between the first and the last arrival seen, its later requests following it\n",
        o.rounds, o.agents, FLOOR_DRAWS);
    for (const auto& c : configs) {
        const auto& rs = runs.at(c.name);
        printWindowSummary(c.name.c_str(), "boot", rs, bootOf, o);
        printWindowSummary("", "outage", rs, recoveryOf, o);
    }

    // Each configuration against the reference of the same round.
    std::printf("\nagainst the reference, round by round (below 1: a lower peak in 1 s)\n");
    const auto& ref = runs.at("reference");
    for (const auto& c : configs) {
        if (c.name == "reference") continue;
        const auto& rs = runs.at(c.name);
        std::vector<double> boot, recovery;
        for (size_t i = 0; i < rs.size() && i < ref.size(); ++i) {
            const auto against = [](const WindowFigures& w, const WindowFigures& reference) {
                return reference.one.measured.peak > 0 ? w.one.measured.peak / reference.one.measured.peak : 0;
            };
            boot.push_back(against(rs[i].boot, ref[i].boot));
            recovery.push_back(against(rs[i].recovery, ref[i].recovery));
        }
        std::printf("%-10s peak after the mass boot x%s, peak after the outage x%s\n", c.name.c_str(),
                    spreadText(boot, "%.2f").c_str(), spreadText(recovery, "%.2f").c_str());
    }

    // Whether the agent reads the settings at all.
    const double refSpread = fleet::spreadOf(collect(ref, [](const Run& r) { return r.pace.spreadPercent; })).median;
    const double refLogins = fleet::spreadOf(collect(ref, [](const Run& r) { return r.pace.firstLoginSpread; })).median;
    for (const auto& c : configs) {
        const auto& rs = runs.at(c.name);
        if (c.jitter > 0) {
            const double spread =
                fleet::spreadOf(collect(rs, [](const Run& r) { return r.pace.spreadPercent; })).median;
            std::printf(
                "\njitter %ld%%: the pauses spread by %.1f%% (reference %.1f%%)%s", c.jitter, spread, refSpread,
                spread < refSpread + c.jitter / 4.0 ? ": the agent does not read MOD_KIVCLIENT_JITTER yet" : "");
        }
        if (c.startDelay > 0) {
            const double logins =
                fleet::spreadOf(collect(rs, [](const Run& r) { return r.pace.firstLoginSpread; })).median;
            std::printf("\nstartdelay %ld s: first logins spread over %.0f s (reference %.0f s)%s", c.startDelay,
                        logins, refLogins,
                        logins < refLogins + c.startDelay / 4.0
                            ? ": the agent does not read MOD_KIVCLIENT_STARTDELAY yet"
                            : "");
        }
    }

    printLargeFleet(o, configs, runs);

    std::vector<Run> all;
    for (const auto& [name, rs] : runs) all.insert(all.end(), rs.begin(), rs.end());
    std::printf(
        "\nover all runs: the simulator served %s requests/s (peak %s/s) with %s%% of a core; the agents used %s%% "
        "of a core together (%s us per request), %s KiB resident each\n",
        spreadText(collect(all, [](const Run& r) { return r.simRequestsPerSecond; }), "%.0f").c_str(),
        spreadText(collect(all,
                           [](const Run& r) {
                               return std::max(r.boot.rate.peakPerRealSecond, r.recovery.rate.peakPerRealSecond);
                           }),
                   "%.0f")
            .c_str(),
        spreadText(collect(all, [](const Run& r) { return r.simCpuPercent; }), "%.1f").c_str(),
        spreadText(collect(all, [](const Run& r) { return r.agentsCpuPercent; }), "%.1f").c_str(),
        spreadText(collect(all, [](const Run& r) { return r.agentCpuMicrosPerRequest; }), "%.0f").c_str(),
        spreadText(collect(all, [](const Run& r) { return static_cast<double>(r.residentKiBPerAgent); }), "%.0f")
            .c_str());
}

long numberArg(const std::string& value, long low, long high, const std::string& name) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < low || n > high) {
        throw std::invalid_argument(name + " takes a number from " + std::to_string(low) + " to " +
                                    std::to_string(high));
    }
    return n;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        const std::string v = argv[++i];
        if (arg == "--agents")
            o.agents = numberArg(v, 1, 2000, arg);
        else if (arg == "--scale")
            o.scale = numberArg(v, 1, 1000, arg);
        else if (arg == "--sleep")
            o.sleep = numberArg(v, 1, 3600, arg);
        else if (arg == "--boot")
            o.boot = numberArg(v, 1, 36000, arg);
        else if (arg == "--outage")
            o.outage = numberArg(v, 1, 36000, arg);
        else if (arg == "--recovery")
            o.recovery = numberArg(v, 1, 36000, arg);
        else if (arg == "--jitter")
            o.jitter = numberArg(v, 0, 50, arg);
        else if (arg == "--startdelay")
            o.startDelay = numberArg(v, 0, 36000, arg);
        else if (arg == "--wide")
            o.wide = numberArg(v, 1, 600, arg);
        else if (arg == "--rounds")
            o.rounds = static_cast<int>(numberArg(v, 1, 100, arg));
        else if (arg == "--mode") {
            if (v != "drop" && v != "status" && v != "hold")
                throw std::invalid_argument("--mode: drop, status or hold");
            o.mode = v;
        } else if (arg == "--agent")
            o.agent = v;
        else if (arg == "--kivsim")
            o.kivsim = v;
        else if (arg == "--keep-logs")
            o.keepLogs = v;
        else if (arg == "--shim")
            o.shim = v;
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    // A whole run must stay short: the three windows at the agents' speed.
    const double runSeconds = static_cast<double>(o.boot + o.outage + o.recovery) / static_cast<double>(o.scale);
    if (runSeconds > 600) throw std::invalid_argument("one run would take more than 10 minutes: raise --scale");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fleet_bench: " << e.what() << "\n" << USAGE;
        return 2;
    }
    if (!sandbox::inside()) {
        std::cerr << "fleet_bench: run it inside the router sandbox\n" << USAGE;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sandbox::resetRouter();
    fleet::AgentFleet::installShared(o.agent);
    fleet::SyslogCounter syslog;

    const std::vector<Config> configs = {{"reference", 0, 0}, {"jitter", o.jitter, 0}, {"startdelay", 0, o.startDelay}};
    const double runSeconds = static_cast<double>(o.boot + o.outage + o.recovery) / static_cast<double>(o.scale);
    std::printf(
        "%ld agents, pauses %ldx faster (one fleet second is %.0f ms), NoActivity %ld s; per run: %ld s "
        "after a mass boot, %ld s outage (%s), %ld s after it; about %.0f s per run, %zu runs\n\n",
        o.agents, o.scale, 1000.0 / static_cast<double>(o.scale), o.sleep, o.boot, o.outage, o.mode.c_str(), o.recovery,
        runSeconds + 5, configs.size() * static_cast<size_t>(o.rounds));
    printRunHeader(o);
    std::map<std::string, std::vector<Run>> runs;
    std::map<std::string, long> errors;
    try {
        for (int round = 1; round <= o.rounds; ++round) {
            for (const auto& c : configs) {
                Run r = runOnce(o, c, round, syslog);
                printRun(round, c, r);
                if (r.agentsRunning != static_cast<size_t>(o.agents)) {
                    std::printf("      only %zu of %ld agents were still running at the end\n", r.agentsRunning,
                                o.agents);
                }
                for (const auto& [text, n] : r.errors) errors[text] += n;
                runs[c.name].push_back(std::move(r));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "fleet_bench: " << e.what() << "\n";
        return 1;
    }
    printSummary(o, configs, runs);
    std::printf("\nagent errors in syslog over all runs:%s\n", errors.empty() ? " none" : "");
    for (const auto& [text, n] : errors) std::printf("  %6ld  %s\n", n, text.c_str());
    return 0;
}
