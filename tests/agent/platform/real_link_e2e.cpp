// The real agent in the router sandbox against a platform behind a web server
// that behaves like a production one (closes idle connections, refuses large
// uploads, answers whatever it likes): no check-in lost to an idle close, TLS
// sessions resumed, refused uploads reported as such, long outputs cut, and
// memory bounded whatever the size of an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent_harness.h"
#include "core/debug_log.h"
#include "net/test_http_server.h"

using agentrun::AgentRun;
using testnet::Exchange;
using testnet::tlsOptions;

namespace {

// The platform's device endpoints on the production-like test server. Every
// login succeeds; check-ins take their answers from a queue of command names
// (then NoActivity); reports get "ok"; a test may take over any endpoint.
class ServerPlatform {
public:
    using Handler = std::function<void(Exchange&)>;

    explicit ServerPlatform(testnet::ServerOptions options) : server([this](Exchange& ex) { handle(ex); }, options) {}

    void queue(const std::vector<std::string>& names) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& n : names) commands_.push_back(n);
    }
    void on(const std::string& endpoint, Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_[endpoint] = std::move(handler);
    }
    // Raw query strings of the requests to `endpoint`, in order.
    std::vector<std::string> queries(const std::string& endpoint) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [e, q] : log_) {
            if (e == endpoint) out.push_back(q);
        }
        return out;
    }
    size_t count(const std::string& endpoint) const { return queries(endpoint).size(); }
    // Every request's endpoint, in the order they came.
    std::vector<std::string> endpoints() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& entry : log_) out.push_back(entry.first);
        return out;
    }

private:
    void handle(Exchange& ex) {
        const std::string prefix = "/api/devices/";
        const std::string& target = ex.target();
        const auto q = target.find('?');
        // Device endpoints by name; downloads below /files/ all as "files".
        const bool device = target.rfind(prefix, 0) == 0;
        const std::string endpoint =
            device ? target.substr(prefix.size(), q == std::string::npos ? q : q - prefix.size()) : "files";
        Handler custom;
        std::string command = "NoActivity";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.emplace_back(endpoint, q == std::string::npos ? std::string() : target.substr(q + 1));
            const auto it = handlers_.find(endpoint);
            if (it != handlers_.end()) custom = it->second;
            if (!custom && endpoint == "checkin" && !commands_.empty()) {
                command = commands_.front();
                commands_.pop_front();
            }
        }
        if (custom) return custom(ex);
        ex.readWholeBody();
        if (endpoint == "login") return ex.respond(200, R"({"ResponseMessage":"Success","AuthenticationToken":"T"})");
        if (endpoint == "checkin") return ex.respond(200, "\"" + command + "\"");
        if (endpoint == "commandcompleted") return ex.respond(200, "\"ok\"");
        ex.respond(404, "{}");
    }

    mutable std::mutex mutex_;
    std::deque<std::string> commands_;
    std::map<std::string, Handler> handlers_;
    std::vector<std::pair<std::string, std::string>> log_;  // (endpoint, query)

public:
    testnet::HttpServer server;  // last: its thread uses everything above
};

sandbox::AgentLayout httpsLayout(const std::string& sleep = "0") {
    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.connType = "https";
    layout.sleep = sleep;
    return layout;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string param(const std::string& query, const std::string& name) {
    const auto at = query.find(name + "=");
    if (at == std::string::npos) return "(none)";
    const auto end = query.find('&', at);
    return query.substr(at + name.size() + 1, end == std::string::npos ? end : end - at - name.size() - 1);
}

// Entries of /proc/PID/fd: the descriptors a process holds.
int openDescriptors(pid_t pid) {
    int n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// Processes whose parent is `pid`, zombies included.
int childrenOf(pid_t pid) {
    int n = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        std::istringstream(stat.substr(close + 1)) >> state >> parent;
        n += parent == pid;
    }
    ::closedir(proc);
    return n;
}

long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// Paced just above the server's idle time-out (2 s), every check-in finds its
// connection closed with close_notify. None may fail, and every reconnect, also
// the one after init() that follows a transport failure, resumes the TLS
// session. The pauses are real: the shim makes each sleep() last 2.2 s.
TEST(RealLink, IdleClosesCostNoCheckInAndReconnectsResumeTls) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    ServerPlatform platform(tlsOptions(2000));
    std::atomic<int> checkIns{0};
    platform.on("checkin", [&](Exchange& ex) {
        // One transport failure on purpose: the service loop pauses and
        // makes a new transport (init()) before it logs in again.
        if (++checkIns == 7) return ex.respond(500, "{}");
        ex.respond(200, "\"NoActivity\"");
    });
    run.port = platform.server.port();
    run.start(httpsLayout("2"), 2200);
    ASSERT_TRUE(run.waitUntil([&] { return checkIns >= 13; }, std::chrono::seconds(60)));
    run.stop();

    EXPECT_EQ(run.countMessage("TCP exception  : return code : 500", sandbox::DAEMON_ERR), 1);
    int errors = 0;
    for (const auto& r : run.syslog.records()) errors += r.priority == sandbox::DAEMON_ERR ? 1 : 0;
    EXPECT_EQ(errors, 1);  // nothing failed but the 500
    EXPECT_EQ(platform.count("login"), 2u);
    const auto connections = platform.server.connections();
    int reconnects = 0;
    int resumed = 0;
    for (const auto& c : connections) {
        if (c.index == 0) continue;
        ++reconnects;
        resumed += c.tlsResumed ? 1 : 0;
        EXPECT_TRUE(c.tlsResumed) << "connection " << c.index;
    }
    std::cout << checkIns << " check-ins over " << connections.size() << " connections; " << resumed << " of "
              << reconnects << " reconnects resumed TLS (" << (reconnects ? 100 * resumed / reconnects : 0) << " %)"
              << std::endl;
    EXPECT_GE(reconnects, 12);  // the server really closed every idle connection
}

// An answer of 100 MB or 2 GB ends at the 1 MiB cap as a transport failure;
// the agent's peak resident set stays within 2 MiB of its idle figure, and it
// goes on checking in.
TEST(HostilePlatform, HugeAnswersCostNoMemoryAndTheAgentGoesOn) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    ServerPlatform platform(tlsOptions());
    constexpr int IDLE_AT = 30;  // check-in that takes the idle figure
    constexpr int PEAK_AT = 60;  // check-in that reads the peak
    const struct {
        uint64_t length;
        bool withLength;
    } huge[] = {{100ull * 1000 * 1000, true},
                {100ull * 1000 * 1000, false},
                {2ull * 1024 * 1024 * 1024, true},
                {2ull * 1024 * 1024 * 1024, false}};
    std::atomic<pid_t> pid{0};
    std::atomic<int> checkIns{0};
    std::atomic<long> idleKb{-1};
    std::atomic<long> peakKb{-1};
    platform.on("checkin", [&](Exchange& ex) {
        const int n = ++checkIns;
        if (n == IDLE_AT) {
            // The agent waits for this answer: a quiet moment to start
            // counting the peak afresh (5 resets VmHWM to VmRSS).
            std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
            idleKb = statusKb(pid, "VmRSS");
        }
        if (n > IDLE_AT && n <= IDLE_AT + static_cast<int>(std::size(huge))) {
            const auto& h = huge[n - IDLE_AT - 1];
            ex.respondStream(200, h.length, h.withLength);
            return;
        }
        if (n == PEAK_AT) peakKb = statusKb(pid, "VmHWM");
        ex.respond(200, "\"NoActivity\"");
    });
    run.port = platform.server.port();
    run.start(httpsLayout());
    pid = run.agent->pid();
    ASSERT_TRUE(run.waitUntil([&] { return checkIns >= PEAK_AT; }, std::chrono::seconds(60)));
    run.stop();
    ASSERT_GT(idleKb, 0);
    ASSERT_GT(peakKb, 0);
    std::cout << "VmRSS " << idleKb << " kB idle, peak " << peakKb << " kB through answers of 100 MB and 2 GB"
              << std::endl;
    RecordProperty("idle_kB", std::to_string(idleKb));
    RecordProperty("peak_kB", std::to_string(peakKb));
    EXPECT_LE(peakKb - idleKb, 2048);
    EXPECT_EQ(run.countMessage("TCP exception  : Answer larger than 1048576 bytes", sandbox::DAEMON_ERR), 1);
    EXPECT_EQ(platform.count("login"), 1u + std::size(huge));  // each failure: a new transport and login
}

// Web servers refuse large uploads (nginx: 413 above 1 MB) and may answer
// part-way through with an error. The platform hears that the upload failed.
TEST(HostilePlatform, RefusedUploadsAreReportedAsFailed) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    ServerPlatform platform(tlsOptions());
    platform.queue({"SystemLog", "UploadConfig"});
    platform.on("systemlog", [](Exchange& ex) { ex.respond(413, "<html>413 Request Entity Too Large</html>"); });
    platform.on("uploadconfig", [](Exchange& ex) {
        ex.readBody(64 * 1024);
        ex.respond(400, "{\"error\":\"bad form\"}", true);
    });
    run.prepare = [] {
        sandbox::writeFile("/var/log/messages", std::string(2300 * 1000, 'L'));
        sandbox::installFakeTool("/usr/bin/backup", "/dev/null", "head -c 300000 /dev/zero | tr '\\0' 'c'");
    };
    run.port = platform.server.port();
    run.start(httpsLayout());
    ASSERT_TRUE(run.waitUntil([&] { return platform.count("commandcompleted") >= 2; }));
    run.stop();
    EXPECT_THAT(platform.queries("commandcompleted"),
                ::testing::ElementsAre(
                    "deviceuuid=U1&token=T&command=systemlog&issuccess=false&errormessage=File%20Upload%20Failed",
                    "deviceuuid=U1&token=T&command=uploadconfig&issuccess=false&errormessage=File%20Upload%20Failed"));
    EXPECT_FALSE(sandbox::exists("/tmp/config.txt"));
}

// A whitelisted program that prints a megabyte: the report arrives, carrying
// the head of the output and the mark. The agent kept 64 KiB of the output
// (the trace shows all it kept).
TEST(HostilePlatform, AMegabyteOfOutputIsReportedCut) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    ServerPlatform platform(tlsOptions());
    platform.queue({"Command"});
    platform.on("command", [](Exchange& ex) { ex.respond(200, R"({"key":"chatty","args":[]})"); });
    const std::string line = "Grüße vom Router — alles gut\n";  // two- and three-byte characters
    run.prepare = [&] {
        sandbox::writeFile("/opt/kivclient/etc/whitelist", "MOD_KIVCLIENT_CHATTY=/opt/kivclient/chatty\n");
        sandbox::writeFile("/opt/kivclient/chatty",
                           "#!/bin/sh\nyes '" + line.substr(0, line.size() - 1) + "' | head -c 1048576\n", 0755);
        sandbox::makeDirs("/tmp/kivc");
        sandbox::writeFile("/tmp/kivc/debugkivc", "");
    };
    run.port = platform.server.port();
    run.start(httpsLayout());
    ASSERT_TRUE(run.waitUntil([&] { return platform.count("commandcompleted") >= 1; }));
    run.stop();
    const std::string report = platform.queries("commandcompleted")[0];
    EXPECT_EQ(param(report, "issuccess"), "true");
    const std::string message = percentDecoded(param(report, "errormessage"));
    EXPECT_LE(message.size(), 4096u);
    EXPECT_GT(message.size(), 4000u);
    const std::string mark = "...[truncated]";
    ASSERT_GT(message.size(), mark.size());
    EXPECT_EQ(message.substr(message.size() - mark.size()), mark);
    std::string output;
    while (output.size() < message.size()) output += line;
    const std::string kept = message.substr(0, message.size() - mark.size());
    EXPECT_EQ(output.substr(0, kept.size()), kept);
    // Cut between characters: the next byte of the output starts one.
    EXPECT_NE(static_cast<unsigned char>(output[kept.size()]) & 0xc0, 0x80);

    const std::string trace = sandbox::readFile("/tmp/kivc/kivc_debug_output");
    size_t lines = 0;
    for (auto at = trace.find(line); at != std::string::npos; at = trace.find(line, at + line.size())) ++lines;
    EXPECT_EQ(lines, 64 * 1024 / line.size());
}

// Whatever the platform answers to a report with 200 (nothing at all, a web
// page), the report has arrived and the command goes on: a Reboot reboots.
TEST(HostilePlatform, AnyAnswerToAReportLetsTheCommandGoOn) {
    KIV_REQUIRE_SANDBOX();
    for (const std::string answer : {"", "<html>thanks</html>"}) {
        SCOPED_TRACE("answer \"" + answer + "\"");
        AgentRun run;
        ServerPlatform platform(tlsOptions());
        platform.queue({"Reboot"});
        platform.on("commandcompleted", [answer](Exchange& ex) { ex.respond(200, answer); });
        run.port = platform.server.port();
        run.start(httpsLayout());
        const auto rebooted = [&] {
            const auto shim = run.shimLog();
            return std::find(shim.begin(), shim.end(), "reboot 0x1234567") != shim.end();
        };
        EXPECT_TRUE(run.waitUntil(rebooted, std::chrono::seconds(10)));
        run.stop();
        EXPECT_EQ(platform.count("commandcompleted"), 1u);
        for (const auto& r : run.syslog.records()) EXPECT_NE(r.priority, sandbox::DAEMON_ERR) << r.message;
    }
}

// The low-speed window comes from the settings (shortened here to 2 s): an
// upload into a server that stops reading and a download from one that stops
// sending both end within it, plus up to seven seconds of libcurl's and
// curl's speed averaging, instead of holding the agent until TCP gives up.
TEST(RealLink, StalledUploadsAndDownloadsEndWithinTheSettingsWindow) {
    KIV_REQUIRE_SANDBOX();
    using Clock = std::chrono::steady_clock;
    AgentRun run;
    ServerPlatform platform(tlsOptions());
    platform.queue({"SystemLog", "SetConfig"});
    std::mutex mutex;
    std::map<std::string, Clock::time_point> seen;  // first arrival per endpoint (login: the latest)
    const auto mark = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (what == "login" || seen.count(what) == 0) seen[what] = Clock::now();
    };
    platform.on("systemlog", [&](Exchange& ex) {
        mark("systemlog");
        ex.readBody(64 * 1024);
        ex.pause(std::chrono::seconds(60));
        ex.drop();
    });
    platform.on("login", [&](Exchange& ex) {
        mark("login");
        ex.respond(200, R"({"ResponseMessage":"Success","AuthenticationToken":"T"})");
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(platform.server.port()) + "/files/router.cfg";
    platform.on("setconfig", [&](Exchange& ex) { ex.respond(200, url); });
    platform.on("files", [&](Exchange& ex) {
        mark("files");
        if (ex.startAnswer(200, 10 * 1000 * 1000)) ex.sendBody(64 * 1024);
        ex.pause(std::chrono::seconds(60));
        ex.drop();
    });
    platform.on("commandcompleted", [&](Exchange& ex) {
        mark("commandcompleted");
        ex.respond(200, "\"ok\"");
    });
    sandbox::AgentLayout layout = httpsLayout();
    layout.extraSettings = "MOD_KIVCLIENT_LOWSPEEDTIME=2\n";
    run.prepare = [] { sandbox::writeFile("/var/log/messages", std::string(24 * 1024 * 1024, 'L')); };
    run.port = platform.server.port();
    run.start(layout);
    ASSERT_TRUE(run.waitUntil([&] { return platform.count("commandcompleted") >= 1; }, std::chrono::seconds(40)));
    run.stop();

    EXPECT_EQ(run.countMessage("TCP exception  : Timeout was reached", sandbox::DAEMON_ERR), 1);
    EXPECT_THAT(platform.queries("commandcompleted"),
                ::testing::ElementsAre("deviceuuid=U1&token=T&command=setconfig&issuccess=false&errormessage=" +
                                       encodeQueryValue("Could not download file from " + url)));
    std::lock_guard<std::mutex> lock(mutex);
    const auto took = [&](const std::string& from, const std::string& to) {
        return std::chrono::duration<double>(seen.at(to) - seen.at(from)).count();
    };
    // The upload's end shows as the next login (the shim makes the pause short).
    EXPECT_GE(took("systemlog", "login"), 2.0);
    EXPECT_LT(took("systemlog", "login"), 2 + 7 + 1.5);
    EXPECT_GE(took("files", "commandcompleted"), 2.0);
    EXPECT_LT(took("files", "commandcompleted"), 2 + 7 + 1.5);
    std::cout << "stalled upload ended after " << took("systemlog", "login") << " s, stalled download after "
              << took("files", "commandcompleted") << " s (window 2 s)" << std::endl;
}

TEST(RealLink, BadStallSettingsEndTheStartUp) {
    KIV_REQUIRE_SANDBOX();
    for (const std::string line :
         {"MOD_KIVCLIENT_LOWSPEEDTIME=abc", "MOD_KIVCLIENT_CONNECTTIMEOUT=0", "MOD_KIVCLIENT_LOWSPEEDLIMIT=10x"}) {
        SCOPED_TRACE(line);
        AgentRun run;
        sandbox::AgentLayout layout = httpsLayout();
        layout.extraSettings = line + "\n";
        run.start(layout);
        const sandbox::RunResult r = run.agent->wait(std::chrono::seconds(10));
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        const std::string key = line.substr(14, line.find('=') - 14);
        std::string lower;
        for (const char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(run.countMessage("Unexpected exception occurred : Setting '" + lower +
                                       "' is not a whole number above 0: " + line.substr(line.find('=') + 1),
                                   sandbox::DAEMON_ERR),
                  1);
        EXPECT_EQ(run.requestCount("login"), 0u);
    }
}

// A report whose connection the platform drops (or answers with 500) is not
// lost: the command's work is done and stays done (the program runs once),
// and the report arrives exactly once, right after the next login, before
// any check-in. A Reboot whose report failed neither reboots nor reports late.
TEST(RealLink, AReportLostOnTheLinkArrivesOnceAfterTheNextLogin) {
    KIV_REQUIRE_SANDBOX();
    const std::string ranLog = "/var/log/kiv-ran";
    const struct Case {
        const char* name;
        const char* command;
        bool drop;        // the connection is closed without an answer; else 500
        bool lateReport;  // the report comes again after the next login
    } cases[] = {
        {"Command, connection dropped", "Command", true, true},
        {"Command, answered 500", "Command", false, true},
        {"Reboot, connection dropped", "Reboot", true, false},
        {"Reboot, answered 500", "Reboot", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun run;
        ServerPlatform platform(tlsOptions());
        platform.queue({c.command});
        platform.on("command", [](Exchange& ex) { ex.respond(200, R"({"key":"once","args":["done"]})"); });
        // Every report fails until the agent has logged in again (libcurl
        // may send a request once more itself when its connection dies).
        std::atomic<long> failingLogins{-1};
        std::atomic<int> answered{0};
        platform.on("commandcompleted", [&](Exchange& ex) {
            ex.readWholeBody();
            const long logins = static_cast<long>(platform.count("login"));
            long expected = -1;
            failingLogins.compare_exchange_strong(expected, logins);
            if (failingLogins == logins) {
                if (c.drop) return ex.drop();
                return ex.respond(500, "{}");
            }
            ++answered;
            ex.respond(200, "\"ok\"");
        });
        run.prepare = [&] {
            sandbox::removeAll(ranLog);
            sandbox::writeFile("/opt/kivclient/etc/whitelist", "MOD_KIVCLIENT_ONCE=/opt/kivclient/once\n");
            sandbox::writeFile("/opt/kivclient/once", "#!/bin/sh\necho ran >> " + ranLog + "\necho \"$1\"\n", 0755);
        };
        run.port = platform.server.port();
        run.start(httpsLayout());
        // Well past the second login: several check-ins after it.
        ASSERT_TRUE(run.waitUntil([&] { return platform.count("login") >= 2 && platform.count("checkin") >= 6; }));
        run.stop();

        const std::vector<std::string> order = platform.endpoints();
        const auto secondLogin = std::find(std::find(order.begin(), order.end(), "login") + 1, order.end(), "login");
        ASSERT_NE(secondLogin, order.end());
        const auto afterLogin = static_cast<size_t>(std::count(secondLogin, order.end(), "commandcompleted"));
        EXPECT_GE(std::count(order.begin(), secondLogin, "commandcompleted"), 1);
        const std::vector<std::string> reports = platform.queries("commandcompleted");
        if (c.lateReport) {
            ASSERT_NE(secondLogin + 1, order.end());
            EXPECT_EQ(*(secondLogin + 1), "commandcompleted");
            EXPECT_EQ(afterLogin, 1u);
            EXPECT_EQ(answered, 1);
            EXPECT_EQ(param(reports.back(), "command"), "command");
            EXPECT_EQ(param(reports.back(), "issuccess"), "true");
            EXPECT_EQ(percentDecoded(param(reports.back(), "errormessage")), "done\n");
            EXPECT_EQ(sandbox::readFile(ranLog), "ran\n");  // the work is not done again
            EXPECT_EQ(run.countMessage("Completion report sent after login : command", sandbox::DAEMON_NOTICE), 1);
        } else {
            EXPECT_EQ(afterLogin, 0u);
            EXPECT_EQ(answered, 0);
            const auto shim = run.shimLog();
            EXPECT_EQ(std::find(shim.begin(), shim.end(), "sync"), shim.end());
            EXPECT_EQ(std::find(shim.begin(), shim.end(), "reboot 0x1234567"), shim.end());
        }
        EXPECT_EQ(platform.count("command"), c.lateReport ? 1u : 0u);
    }
}

// A whitelisted program that never stops writing (`cat /dev/zero`), with the
// time bound set to 2 s: the agent reads and drops what is past 64 KiB, so
// its memory stays where it was; at the bound the program is killed and
// reaped, the report says so, and the agent holds the same descriptors and
// children as before. A bad setting counts as the default (a quick program
// is not touched) and the trace says so.
TEST(HostilePlatform, EndlessProgramOutputIsBoundedAndKilledAtTheTimeBound) {
    KIV_REQUIRE_SANDBOX();
    using Clock = std::chrono::steady_clock;
    const struct Case {
        const char* setting;
        const char* key;
        const char* args;
        bool timesOut;
    } cases[] = {
        {"2", "zeroes", R"(["/dev/zero"])", true},
        {"abc", "hello", R"(["hi"])", false},
        {"0", "hello", R"(["hi"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        AgentRun run;
        ServerPlatform platform(tlsOptions());
        std::atomic<pid_t> pid{0};
        struct Figures {
            long rssKb = -1, peakKb = -1;
            int fds = -1, children = -1;
            Clock::time_point at;
        };
        Figures before, after;
        std::atomic<bool> measured{false};
        const std::string instructions = std::string(R"({"key":")") + c.key + R"(","args":)" + c.args + "}";
        platform.on("command", [&](Exchange& ex) {
            // The agent waits for this answer: a quiet moment to measure it
            // and to count its peak afresh (5 resets VmHWM to VmRSS).
            std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
            before = {statusKb(pid, "VmRSS"), statusKb(pid, "VmHWM"), openDescriptors(pid), childrenOf(pid),
                      Clock::now()};
            ex.respond(200, instructions);
        });
        platform.on("commandcompleted", [&](Exchange& ex) {
            ex.readWholeBody();
            after = {statusKb(pid, "VmRSS"), statusKb(pid, "VmHWM"), openDescriptors(pid), childrenOf(pid),
                     Clock::now()};
            measured = true;
            ex.respond(200, "\"ok\"");
        });
        platform.queue({"NoActivity", "NoActivity", "Command"});
        sandbox::AgentLayout layout = httpsLayout();
        layout.extraSettings = std::string("MOD_KIVCLIENT_COMMANDTIMEOUT=") + c.setting + "\n";
        run.prepare = [] {
            sandbox::writeFile("/opt/kivclient/etc/whitelist",
                               "MOD_KIVCLIENT_ZEROES=/bin/cat\nMOD_KIVCLIENT_HELLO=/bin/echo\n");
            sandbox::makeDirs("/tmp/kivc");
            sandbox::writeFile("/tmp/kivc/debugkivc", "");
        };
        run.port = platform.server.port();
        run.start(layout);
        pid = run.agent->pid();
        ASSERT_TRUE(run.waitUntil([&] { return measured.load(); }, std::chrono::seconds(20)));
        ASSERT_TRUE(run.waitUntil([&] { return platform.count("checkin") >= 5; }));  // and it goes on
        run.stop();

        const std::string report = platform.queries("commandcompleted").at(0);
        const std::string message = percentDecoded(param(report, "errormessage"));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(after.at - before.at);
        std::cout << "commandtimeout=" << c.setting << ": VmRSS " << before.rssKb << " kB before, " << after.rssKb
                  << " kB after, peak " << after.peakKb << " kB; " << took.count() << " ms" << std::endl;
        const std::string trace = sandbox::readFile("/tmp/kivc/kivc_debug_output");
        if (c.timesOut) {
            EXPECT_EQ(param(report, "issuccess"), "false");
            const std::string mark = "[timed out after 2 s]\n";
            ASSERT_GE(message.size(), mark.size());
            EXPECT_EQ(message.substr(0, mark.size()), mark);
            // What it wrote up to then: zero bytes, cut for the report.
            EXPECT_EQ(message.substr(mark.size(), 4), std::string(4, '\0'));
            EXPECT_GE(took, std::chrono::milliseconds(2000));
            EXPECT_LT(took, std::chrono::milliseconds(5000));
            // The whole of what the agent kept (64 KiB) and its working
            // copies fit in a few hundred kB; unbounded, 2 s of /dev/zero
            // would be gigabytes.
            EXPECT_LE(after.peakKb - before.rssKb, 2048);
        } else {
            EXPECT_EQ(param(report, "issuccess"), "true");
            EXPECT_EQ(message, "hi\n");
            EXPECT_NE(trace.find(std::string("Setting 'commandtimeout' is not a whole number above 0: ") + c.setting +
                                 "; using 300"),
                      std::string::npos);
        }
        EXPECT_EQ(after.fds, before.fds);
        EXPECT_EQ(after.children, 0);
        EXPECT_EQ(before.children, 0);
    }
}

}  // namespace
