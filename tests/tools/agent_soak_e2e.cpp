// The agent's soak: tens of thousands of check-ins of the real agent in the
// router sandbox against the simulator (kivsim, HTTPS) behind the
// fault-injecting relay, through cycles of a mix of link faults (resets, cuts,
// stalls past the GET time-out, the link gone), platform faults (500s, 503s,
// dropped answers, uploads and reports, answers over the 1 MiB cap, garbage,
// a revoked token) and commands (a whitelisted program, uploads,
// configuration and settings, a module package installed, updated and
// removed, an unknown command). What must hold whatever the agent's details:
// it never stops checking in; its resident set, private dirty memory and
// descriptors are flat once warm; it leaves no child process and no stray
// file behind; under valgrind nothing is definitely lost and memcheck reports
// no error. Exact counts of reports are not asserted: how a failed report is
// handled is the agent's business.
//
// The default size is CI's (agent_soak_e2e.Soak, about two minutes);
// KIV_SOAK_LONG=1 (the agent_soak_long entry) runs the long one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "net/fault_relay.h"
#include "sandbox/agent_launcher.h"
#include "sim_client.h"
#include "sim_program.h"
#include "unit/instructions.h"

using simtest::json;
using simtest::SimClient;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string DATA = "/run/kiv-soak";
const std::string DEVICE = "GB-LDN-DEV001";
const std::string MODULE = "SoakMod";
const std::string INSTALLATION = "soak_site";
const std::string VALGRIND_LOG = "/run/kiv-soak-valgrind.log";

// How much of the mix one run goes through.
struct RunSize {
    long checkIns;      // successful check-ins at least
    int cycles;         // cycles of the mix at least
    int warmUp;         // cycles before the footprint's reference is taken
    int getTimeout;     // MOD_KIVCLIENT_TIMEOUT, also the connect and low-speed limits of transfers (s)
    seconds stepLimit;  // the agent must be checking in again this soon after each step
    seconds window;     // every stretch of this length holds a successful check-in
};

// Warm-up: the resident set grows quickly for the first six to ten cycles,
// then by a page now and then (runs of 40 cycles, 57,000 to 69,000 check-ins:
// 24 and 32 kB from cycle 10 to the end). /proc/PID/smaps shows where: all of
// it is in the heap, whose size stops growing after three to six cycles;
// glibc keeps the chunks freed inside it, and their pages become resident one
// by one as later allocations first land on them. That growth is bounded by
// the heap's size; a leak instead keeps growing with every cycle. Six cycles
// of warm-up leave 16 to 24 kB of that first touching for the four measured
// cycles of the short run, ten leave 24 to 32 kB for the thirty of the long
// run. The allowance is three times that, and below what the long run's
// 50,000 check-ins and 480 commands after the warm-up add with a leak of 2
// bytes per check-in or 250 bytes per command.
constexpr long GROWTH_ALLOWANCE_KB = 96;

bool longRun() { return std::getenv("KIV_SOAK_LONG") != nullptr; }

RunSize nativeSize() {
    if (longRun()) return {5000, 40, 10, 1, seconds(60), seconds(15)};
    return {1000, 10, 6, 1, seconds(60), seconds(15)};
}
// Memcheck runs the agent some 20 to 50 times slower: longer limits, and a
// time-out that a TLS handshake under it keeps easily.
RunSize valgrindSize() {
    if (longRun()) return {1100, 8, 2, 2, seconds(240), seconds(60)};
    return {300, 2, 1, 2, seconds(240), seconds(60)};
}

// ---- the agent's footprint ---------------------------------------------

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The "Name: N kB" figures of a /proc file; `section` picks the lines after
// a line ending in it (a mapping of smaps), "" the whole file.
std::map<std::string, long> kbFigures(const std::string& file, const std::string& section = "") {
    std::map<std::string, long> out;
    std::ifstream in(file);
    bool inside = section.empty();
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        const bool figure = colon != std::string::npos && line.find(' ') > colon;
        if (!figure) {
            if (section.empty()) continue;
            inside = line.size() >= section.size() &&
                     line.compare(line.size() - section.size(), section.size(), section) == 0;
            continue;
        }
        if (inside) out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

struct Footprint {
    long checkIns = 0;
    long rssKb = -1;           // VmRSS
    long anonKb = -1;          // RssAnon
    long privateDirtyKb = -1;  // Private_Dirty of smaps_rollup
    long fds = -1;             // entries of /proc/PID/fd
    long heapKb = -1;          // size of the [heap] mapping
    long heapRssKb = -1;       // its resident part
};

// Taken while the agent does nothing but check in (NoActivity, no pause):
// the smallest of a few readings, so that a reading taken in the middle of a
// check-in does not count.
Footprint footprintOf(pid_t pid, long checkIns) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint f;
    f.checkIns = checkIns;
    auto least = [](long& into, long value) { into = into < 0 ? value : std::min(into, value); };
    for (int i = 0; i < 5; ++i) {
        const auto status = kbFigures(proc + "/status");
        least(f.rssKb, status.count("VmRSS") ? status.at("VmRSS") : -1);
        least(f.anonKb, status.count("RssAnon") ? status.at("RssAnon") : -1);
        least(f.privateDirtyKb, kbFigures(proc + "/smaps_rollup")["Private_Dirty"]);
        least(f.fds, static_cast<long>(entriesOf(proc + "/fd").size()));
        auto heap = kbFigures(proc + "/smaps", "[heap]");
        least(f.heapKb, heap["Size"]);
        least(f.heapRssKb, heap["Rss"]);
        std::this_thread::sleep_for(milliseconds(20));
    }
    return f;
}

std::ostream& operator<<(std::ostream& os, const Footprint& f) {
    return os << "check-in " << f.checkIns << ": VmRSS " << f.rssKb << " kB, RssAnon " << f.anonKb
              << " kB, Private_Dirty " << f.privateDirtyKb << " kB, " << f.fds << " fds; heap " << f.heapRssKb << " of "
              << f.heapKb << " kB resident";
}

// ---- what the agent may leave behind -----------------------------------

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string command;
};

// Every process of the sandbox's PID namespace.
std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    for (const auto& name : entriesOf("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;  // ended meanwhile
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        ProcessEntry p;
        p.pid = std::atoi(name.c_str());
        std::istringstream rest(text.substr(close + 1));
        rest >> p.state >> p.parent;
        std::ifstream cmdline("/proc/" + name + "/cmdline");
        std::getline(cmdline, p.command);
        std::replace(p.command.begin(), p.command.end(), '\0', ' ');
        out.push_back(p);
    }
    return out;
}

// Processes other than `expected` and the sandbox's first one, with their
// parents and states: children of the agent that it did not reap (zombies)
// or that outlived their command or the agent.
std::string strayProcesses(const std::set<pid_t>& expected) {
    std::string out;
    for (const auto& p : processes()) {
        if (p.pid == 1 || expected.count(p.pid) != 0) continue;
        out +=
            std::to_string(p.pid) + " (parent " + std::to_string(p.parent) + ", " + p.state + "): " + p.command + "\n";
    }
    return out;
}

// Entries the agent's commands may not leave: anything in /tmp but the
// heartbeat, the agent's state file and the configuration SetConfig applied
// (a state file's temporary "kivclient.state.tmpXXXXXX" is stray), and the temporary files
// of the settings writer ("NAME.tmpXXXXXX") next to the files it replaces.
std::string strayFiles() {
    std::set<std::string> kept = {"watcher", "kivclient.state", "set_config.txt"};
    // The trees the tests run from, when they live under /tmp.
    if (const char* keep = std::getenv("KIV_SANDBOX_KEEP")) {
        std::istringstream paths(keep);
        for (std::string path; paths >> path;) {
            if (path.rfind("/tmp/", 0) == 0) kept.insert(path.substr(5, path.find('/', 5) - 5));
        }
    }
    std::string out;
    for (const auto& name : entriesOf("/tmp")) {
        if (kept.count(name) != 0) continue;
        out += "/tmp/" + name + "\n";
    }
    for (const std::string& dir :
         std::vector<std::string>{"/var/data/kivc", "/opt/kivclient/etc", "/opt/" + MODULE + "/etc"}) {
        for (const auto& name : entriesOf(dir)) {
            if (name.find(".tmp") != std::string::npos) out += dir + "/" + name + "\n";
        }
    }
    return out;
}

// ---- the mix -------------------------------------------------------------

// One event of the mix: what the platform queues and which faults the link
// and the platform inject; afterwards the agent must check in again.
struct Step {
    explicit Step(std::string title) : name(std::move(title)) {}
    Step& queue(std::vector<json> c) {
        commands = std::move(c);
        return *this;
    }
    Step& platform(std::vector<json> f) {
        faults = std::move(f);
        return *this;
    }
    Step& now(std::string f) {
        linkNow = std::move(f);
        return *this;
    }
    Step& next(std::string f) {
        linkNext = std::move(f);
        return *this;
    }

    std::string name;
    std::vector<json> commands;  // queued for the device, in order
    std::vector<json> faults;    // the simulator's faults
    std::string linkNow;         // relay fault for the open connection (kivrelay's text form)
    std::string linkNext;        // relay fault for the next new connection
    bool revoke = false;         // the platform revokes the token
    bool linkDown = false;       // the relay goes away for a moment: connections refused
};

// The mix for an agent whose GETs, connection set-ups and stalled transfers
// give up after `timeout` seconds.
std::vector<Step> theMix(int timeout) {
    using instructions::MODULE_GUID;
    using instructions::NULL_GUID;
    const std::string pastTheTimeout = std::to_string(timeout + 2) + "s";
    // Over the agent's 1 MiB cap on answers.
    const std::string huge = "\"" + std::string(1536 * 1024, 'x') + "\"";
    const json echo = {{"name", "Command"}, {"instructions", {{"key", "echo"}, {"args", {"soak", "run"}}}}};
    const json setConfig = {{"name", "SetConfig"}, {"instructions", {{"url", "{files}/router.cfg"}}}};
    const json install = {
        {"name", "InstallNewApp"},
        {"instructions", instructions::modulePackage(INSTALLATION, "{files}/soakmod.tgz", "soakmod", "tgz")}};
    const json uninstall = {{"name", "UninstallApp"}, {"instructions", instructions::removal(INSTALLATION)}};
    const json routerSettings = {{"name", "DownloadSettings"},
                                 {"instructions",
                                  {{"InstallationName", "router"},
                                   {"InstallationGUID", NULL_GUID},
                                   {"SettingsFileName", "router.snmp"},
                                   {"SettingsFileText", "SNMP_ENABLED=1\n"}}}};
    const json moduleSettings = {{"name", "DownloadSettings"},
                                 {"instructions",
                                  {{"InstallationName", INSTALLATION},
                                   {"InstallationGUID", MODULE_GUID},
                                   {"SettingsFileName", MODULE},
                                   {"SettingsFileText", "SOAK_LEVEL=2\n"}}}};
    // A fault of the simulator for the next `count` requests to `endpoint`.
    auto fault = [](const std::string& endpoint, const std::string& key, json value, int count = 1) {
        return json{{"endpoint", endpoint}, {key, std::move(value)}, {"count", count}};
    };
    Step revoked("token revoked");
    revoked.revoke = true;
    Step down("link down");
    down.linkDown = true;
    return {
        Step("whitelisted program").queue({echo}),
        Step("reset while the request goes up").now("reset@up:1"),
        Step("reset in the middle of the answer").now("reset@down:20"),
        Step("answer cut short").now("cut@down:40"),
        Step("link stalled past the GET time-out").now("stall@0/" + pastTheTimeout),
        Step("check-in answered 500, the reconnect reset").platform({fault("checkin", "status", 500)}).next("reset@0"),
        Step("check-in held past the GET time-out").platform({fault("checkin", "delayMs", (timeout + 1) * 1000)}),
        // The agent sends a request that found its kept connection dead once
        // more on a new one: both are dropped here.
        Step("check-in dropped twice, then a login answered 503")
            .platform({fault("checkin", "drop", true, 2), fault("login", "status", 503)}),
        Step("check-in answer over 1 MiB").platform({fault("checkin", "body", huge)}),
        Step("check-in answer not JSON").platform({fault("checkin", "notJson", true)}),
        Step("check-in answer of control characters").platform({fault("checkin", "body", "\"\x01\x02\x7f garbage\"")}),
        Step("empty check-in answer").platform({fault("checkin", "body", "")}),
        Step("login answer not JSON").platform({fault("checkin", "status", 500), fault("login", "notJson", true)}),
        revoked,
        down,
        Step("configuration and log uploaded").queue({"UploadConfig", "SystemLog"}),
        Step("upload dropped").queue({"SystemLog"}).platform({fault("systemlog", "drop", true)}),
        Step("upload stalled").queue({"UploadConfig"}).next("stall@0/" + pastTheTimeout),
        Step("configuration applied").queue({setConfig}),
        Step("configuration download stalled").queue({setConfig}).next("stall@0/" + pastTheTimeout),
        Step("router settings").queue({routerSettings}),
        Step("module installed, updated, configured, removed").queue({install, install, moduleSettings, uninstall}),
        Step("module download cut").queue({install, uninstall}).next("cut@down:2k"),
        Step("unknown command").queue({"Frobnicate"}),
        Step("report dropped").queue({echo}).platform({fault("commandcompleted", "drop", true)}),
        Step("instructions over 1 MiB").queue({echo}).platform({fault("command", "body", huge)}),
        Step("slow link").queue({echo, "SystemLog"}).now("delay:20ms"),
    };
}

// What a fault of the simulator does, for the figures.
std::string faultKind(const json& f) {
    if (f.contains("status")) return "status " + std::to_string(f["status"].get<int>());
    if (f.contains("drop")) return "dropped";
    if (f.contains("delayMs")) return "held past the time-out";
    if (f.contains("notJson")) return "not JSON";
    return f["body"].get<std::string>().size() > 1048576 ? "over 1 MiB" : "garbage";
}

// The command words whose reports may claim success: the commands queued.
const std::set<std::string> QUEUED_WORDS = {"command",          "uploadconfig",  "systemlog",   "setconfig",
                                            "downloadsettings", "installnewapp", "uninstallapp"};

// ---- the run ---------------------------------------------------------------

struct Figures {
    long checkIns = 0;
    long logins = 0;
    int cycles = 0;
    std::map<std::string, int> faults;  // injected, by kind
    std::map<std::string, int> unused;  // simulator faults no request took, by step
    int relayConnections = 0;
    double longestGapS = 0;
    double seconds = 0;
    std::vector<Footprint> footprints;  // at the end of each cycle
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        sandbox::resetRouter();
        sandbox::removeAll(DATA);
        sandbox::removeAll(VALGRIND_LOG);
        sandbox::makeDirs(DATA + "/files");
        syslog = std::make_unique<sandbox::SyslogSink>();
        prepareRouter();
        startSimulator();
        relay = std::make_unique<testnet::FaultRelay>(https);
        relayPort = relay->port();
    }
    void TearDown() override {
        agent.reset();  // before the sink: its syslog() must not block
        relay.reset();
        sim.reset();
        syslog.reset();
    }

    // Router tools and files the commands use, and the module package.
    void prepareRouter() {
        sandbox::writeFile("/opt/kivclient/etc/whitelist", "MOD_KIVCLIENT_ECHO=/bin/echo\n");
        sandbox::installFakeTool("/usr/bin/backup", "/dev/null", "echo 'lan.ip=192.168.1.1'");
        sandbox::installFakeTool("/usr/sbin/restore", "/dev/null", "echo restored");
        sandbox::installFakeTool("/etc/scripts/snmp", "/dev/null");
        sandbox::writeFile("/var/log/messages", "Jan  1 00:00:01 router booted\n");
        sandbox::makeDirs("/var/www");
        sandbox::writeFile(DATA + "/files/router.cfg", "lan.ip=192.168.1.1\n");
        const std::string tree = DATA + "/package/" + MODULE;
        for (const std::string script : {"init", "install", "uninstall"}) {
            sandbox::writeFile(tree + "/etc/" + script, "#!/bin/sh\nexit 0\n", 0755);
        }
        sandbox::writeFile(tree + "/etc/settings", "SOAK_LEVEL=1\n");
        sandbox::writeFile(tree + "/www/index.html", "<p>soak</p>\n");
        const auto r =
            sandbox::run({"/usr/bin/tar", "-czf", DATA + "/files/soakmod.tgz", "-C", DATA + "/package", "."});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void startSimulator() {
        simtest::StartedSim started = simtest::startKivsim(
            {KIVSIM_BINARY, "--quiet", "--no-save", "--data-dir", DATA, "--http-port", "0", "--https-port", "0"},
            DATA + "/ports.json");
        sim = std::move(started.process);
        ASSERT_TRUE(started.ready) << sim->outputSoFar();
        http = started.http;
        https = started.https;
        admin = std::make_unique<SimClient>("127.0.0.1", http);
    }

    // A new router (it registers first) that talks HTTPS through the relay.
    void startAgent(const RunSize& size, bool underValgrind) {
        sandbox::AgentLayout layout;
        layout.connType = "https";
        layout.port = std::to_string(relayPort);
        layout.timeout = std::to_string(size.getTimeout);
        layout.sleep = "0";
        // Stalled uploads and downloads end within seconds, not minutes.
        layout.extraSettings =
            "MOD_KIVCLIENT_CONNECTTIMEOUT=" + layout.timeout + "\nMOD_KIVCLIENT_LOWSPEEDTIME=" + layout.timeout + "\n";
        sandbox::installAgent(layout);
        sandbox::AgentStart how;
        how.shim->pauseMs = 1;  // every pause of the agent takes a millisecond
        if (underValgrind) {
            // The tool is started directly: the valgrind front end is a
            // dynamically linked program that would take the shim (and drop
            // it) itself. Only definite leaks count as errors: stopped while
            // it handles a failure, the agent still holds the exception in
            // flight, which memcheck sees through an interior pointer only and
            // calls "possibly lost". No gdb server: its pipes would be files
            // in /tmp.
            how.runner = {
                "/usr/libexec/valgrind/memcheck-amd64-linux", "--leak-check=full", "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=definite",           "--vgdb=no",         "--log-file=" + VALGRIND_LOG};
            how.env["VALGRIND_LIB"] = "/usr/libexec/valgrind";
            how.env["VALGRIND_LAUNCHER"] = "/usr/bin/valgrind.bin";
        }
        agent = sandbox::startAgent(how);
        started = Clock::now();
        lastProgress = started;
    }

    // The device's counters as the platform keeps them (none before it registered).
    json device() {
        for (const auto& d : admin->adminJson("GET", "devices")) {
            if (d.value("name", "") == DEVICE) return d;
        }
        return json::object();
    }

    // Successful check-ins so far, noting when they last advanced.
    long checkIns() {
        const json d = device();
        const long n = d.value("checkins", 0L);
        queued = d.value("queued", 0L);
        logins = d.value("logins", 0L);
        if (n > lastCheckIns) {
            const Clock::time_point now = Clock::now();
            longestGap = std::max(longestGap, now - lastProgress);
            lastProgress = now;
            lastCheckIns = n;
        }
        return n;
    }

    // Waits until the platform has had `n` successful check-ins, has handed
    // out every queued command and has seen two more check-ins since: the
    // agent checks in only between commands, so the last command has ended.
    // Reads syslog meanwhile.
    bool waitForCheckIns(long n, seconds limit) {
        long target = -1;
        return syslog->readUntil(
            [&] {
                const long now = checkIns();
                if (target < 0 && queued == 0) target = std::max(n, now + 2);
                return target >= 0 && now >= target;
            },
            limit);
    }

    std::string recentErrors() {
        std::string out;
        const auto& records = syslog->records();
        for (size_t i = records.size() > 200 ? records.size() - 200 : 0; i < records.size(); ++i) {
            if (records[i].priority == sandbox::DAEMON_ERR) out += records[i].message + "\n";
        }
        return out;
    }

    // One step: inject, then the agent must check in a few times again.
    void runStep(const Step& step, const RunSize& size, Figures& figures) {
        if (step.linkDown) {
            relayConnections += relay->totals().connections;
            relay.reset();  // open connections go with it; new ones are refused
            std::this_thread::sleep_for(milliseconds(500));
            relay = std::make_unique<testnet::FaultRelay>(https, "127.0.0.1", relayPort);
            ++figures.faults["link down (connections refused)"];
        }
        if (step.revoke) {
            ASSERT_EQ(admin->admin("POST", "devices/" + DEVICE + "/revoke").status, 200);
            ++figures.faults["token revoked"];
        }
        if (!step.faults.empty()) {
            json faults = json::array();
            for (json f : step.faults) {
                f["device"] = DEVICE;
                ++figures.faults["platform: " + f["endpoint"].get<std::string>() + " " + faultKind(f)];
                faults.push_back(f);
            }
            ASSERT_EQ(admin->admin("POST", "faults", faults.dump()).status, 200);
        }
        if (!step.linkNext.empty()) {
            relay->queue(testnet::parseFault(step.linkNext));
            ++figures.faults["link, next connection: " + step.linkNext];
        }
        if (!step.commands.empty()) {
            json commands = json::array();
            for (const json& c : step.commands) commands.push_back(c);
            ASSERT_EQ(admin->admin("POST", "devices/" + DEVICE + "/commands", commands.dump()).status, 200);
        }
        if (!step.linkNow.empty()) {
            relay->applyNow(testnet::parseFault(step.linkNow));
            ++figures.faults["link: " + step.linkNow];
        }
        ASSERT_TRUE(waitForCheckIns(checkIns() + 3, size.stepLimit))
            << "the agent stopped checking in after \"" << step.name << "\" (" << checkIns() << " check-ins, " << queued
            << " commands queued)\n"
            << recentErrors();
        relay->applyNow(testnet::Fault::pass());  // the link is good again
        const json left = admin->adminJson("GET", "faults");
        if (!left.empty()) {
            for (const auto& f : left) ++figures.unused[step.name + ": " + f.value("endpoint", "")];
            ASSERT_EQ(admin->admin("DELETE", "faults").status, 200);
        }
    }

    // Runs cycles of the mix, each ending with a stretch in which the agent
    // only checks in: its footprint is taken then, and it may have no child
    // process, nothing else may run in the sandbox, and no stray file may be
    // left.
    void soak(const RunSize& size, Figures& figures) {
        const auto mix = theMix(size.getTimeout);
        ASSERT_TRUE(syslog->readUntil([&] { return checkIns() >= 3; }, size.stepLimit)) << "the agent did not enrol\n"
                                                                                        << recentErrors();
        while (checkIns() < size.checkIns || figures.cycles < size.cycles) {
            for (const Step& step : mix) {
                runStep(step, size, figures);
                if (HasFatalFailure()) return;
            }
            ASSERT_TRUE(waitForCheckIns(checkIns() + 60, size.stepLimit)) << recentErrors();
            const long at = checkIns();
            figures.footprints.push_back(footprintOf(agent->pid(), at));
            ++figures.cycles;
            EXPECT_EQ(strayProcesses({::getpid(), sim->pid(), agent->pid()}), "") << "at check-in " << at;
            EXPECT_EQ(strayFiles(), "") << "at check-in " << at;
        }
        figures.checkIns = checkIns();
        figures.logins = logins;
        figures.relayConnections = relayConnections + relay->totals().connections;
        const Clock::time_point end = Clock::now();
        longestGap = std::max(longestGap, end - lastProgress);
        figures.longestGapS = std::chrono::duration<double>(longestGap).count();
        figures.seconds = std::chrono::duration<double>(end - started).count();
    }

    // What holds for every run: check-ins in every window, failures that
    // really happened, descriptors flat after the warm-up, and reports that
    // claim nothing false.
    void expectSteadyRun(const RunSize& size, const Figures& f) {
        EXPECT_GE(f.checkIns, size.checkIns);
        EXPECT_LT(f.longestGapS, static_cast<double>(size.window.count())) << "a stretch without a check-in";
        EXPECT_GT(f.logins, 5L * f.cycles) << "the failures really happened";
        ASSERT_GT(f.footprints.size(), static_cast<size_t>(size.warmUp));
        const Footprint warm = reference(size, f);
        for (const auto& fp : f.footprints) {
            if (fp.checkIns > warm.checkIns) {
                EXPECT_LE(fp.fds, warm.fds) << fp << "\nafter warm-up: " << warm;
            }
        }
        // The platform heard of every kind of command succeeding, and no
        // report claims a success for a command it did not queue.
        std::set<std::string> succeeded;
        for (const auto& r : admin->adminJson("GET", "devices/" + DEVICE + "/reports")) {
            if (!r.value("success", false)) continue;
            const std::string word = r.value("command", "");
            EXPECT_EQ(QUEUED_WORDS.count(word), 1u) << r.dump();
            succeeded.insert(word);
        }
        EXPECT_EQ(succeeded, QUEUED_WORDS);
    }

    // The footprint after warm-up: the largest figures of the warm-up's last
    // three cycles, taken at the last one's check-in. One reading alone may
    // be low: glibc now and then gives the top of the heap back (24 kB once
    // in a run of 40 cycles) and takes it again a cycle later.
    static Footprint reference(const RunSize& size, const Figures& f) {
        const size_t last = static_cast<size_t>(size.warmUp) - 1;
        Footprint warm = f.footprints.at(last);
        for (size_t i = last >= 2 ? last - 2 : 0; i < last; ++i) {
            const Footprint& fp = f.footprints[i];
            warm.rssKb = std::max(warm.rssKb, fp.rssKb);
            warm.anonKb = std::max(warm.anonKb, fp.anonKb);
            warm.privateDirtyKb = std::max(warm.privateDirtyKb, fp.privateDirtyKb);
            warm.fds = std::max(warm.fds, fp.fds);
            warm.heapKb = std::max(warm.heapKb, fp.heapKb);
            warm.heapRssKb = std::max(warm.heapRssKb, fp.heapRssKb);
        }
        return warm;
    }

    void print(const std::string& title, const RunSize& size, const Figures& f) {
        std::cout << title << ": " << f.checkIns << " check-ins, " << f.logins << " logins, " << f.cycles
                  << " cycles of the mix in " << static_cast<long>(f.seconds) << " s; longest stretch without a "
                  << "check-in " << f.longestGapS << " s; " << f.relayConnections << " connections through the relay"
                  << std::endl;
        int total = 0;
        for (const auto& [kind, n] : f.faults) total += n;
        std::cout << "  faults injected: " << total << std::endl;
        for (const auto& [kind, n] : f.faults) std::cout << "    " << n << " x " << kind << std::endl;
        for (const auto& [step, n] : f.unused) std::cout << "    not taken: " << n << " x " << step << std::endl;
        for (const auto& fp : f.footprints) std::cout << "  " << fp << std::endl;
        RecordProperty("check_ins", std::to_string(f.checkIns));
        RecordProperty("faults_injected", std::to_string(total));
        RecordProperty("seconds", std::to_string(static_cast<long>(f.seconds)));
        if (f.footprints.size() > static_cast<size_t>(size.warmUp)) {
            const Footprint warm = reference(size, f);
            const Footprint& end = f.footprints.back();
            std::cout << "after warm-up: " << warm << "\nat the end:    " << end << std::endl;
            RecordProperty("VmRSS_kB_warm", std::to_string(warm.rssKb));
            RecordProperty("VmRSS_kB_end", std::to_string(end.rssKb));
            RecordProperty("Private_Dirty_kB_warm", std::to_string(warm.privateDirtyKb));
            RecordProperty("Private_Dirty_kB_end", std::to_string(end.privateDirtyKb));
            RecordProperty("fds_warm", std::to_string(warm.fds));
            RecordProperty("fds_end", std::to_string(end.fds));
        }
    }

    std::unique_ptr<sandbox::SyslogSink> syslog;
    std::unique_ptr<sandbox::Process> sim;
    std::unique_ptr<SimClient> admin;
    std::unique_ptr<testnet::FaultRelay> relay;
    std::unique_ptr<sandbox::Process> agent;
    int http = 0;
    int https = 0;
    int relayPort = 0;
    int relayConnections = 0;  // of relays gone

    long queued = 0;
    long logins = 0;
    long lastCheckIns = 0;
    Clock::time_point started;
    Clock::time_point lastProgress;
    Clock::duration longestGap{0};
};

TEST_F(Soak, TheAgentKeepsCheckingInWithAFlatFootprintAndLeavesNothingBehind) {
    const RunSize size = nativeSize();
    startAgent(size, false);
    Figures f;
    soak(size, f);
    print("native", size, f);
    ASSERT_FALSE(HasFatalFailure());
    expectSteadyRun(size, f);
    ASSERT_FALSE(HasFatalFailure());

    const Footprint warm = reference(size, f);
    for (const auto& fp : f.footprints) {
        if (fp.checkIns <= warm.checkIns) continue;
        EXPECT_LE(fp.rssKb, warm.rssKb + GROWTH_ALLOWANCE_KB) << fp << "\nafter warm-up: " << warm;
        EXPECT_LE(fp.privateDirtyKb, warm.privateDirtyKb + GROWTH_ALLOWANCE_KB) << fp << "\nafter warm-up: " << warm;
    }

    agent->stop();
    EXPECT_EQ(strayProcesses({::getpid(), sim->pid()}), "") << "after the agent ended";
    EXPECT_EQ(strayFiles(), "") << "after the agent ended";
}

TEST_F(Soak, UnderValgrindNothingIsDefinitelyLostAndNoErrorIsReported) {
    const RunSize size = valgrindSize();
    startAgent(size, true);
    Figures f;
    soak(size, f);
    print("under valgrind", size, f);
    ASSERT_FALSE(HasFatalFailure());
    expectSteadyRun(size, f);

    agent->stop(SIGTERM, seconds(120));  // valgrind writes its summary on the way out
    EXPECT_EQ(strayProcesses({::getpid(), sim->pid()}), "") << "after the agent ended";
    const std::string log = sandbox::readFile(VALGRIND_LOG);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("definitely lost: ([0-9,]+) bytes"))) << log;
    EXPECT_EQ(m[1].str(), "0") << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("indirectly lost: 0 bytes"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("ERROR SUMMARY: 0 errors"))) << log;
    const auto summary = log.find("HEAP SUMMARY");
    std::cout << "valgrind: " << (summary == std::string::npos ? log : log.substr(summary)) << std::endl;
}

}  // namespace
