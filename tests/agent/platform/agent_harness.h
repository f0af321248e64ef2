// Runs the installed agent in the router sandbox against a test platform in
// this process, with the test shim (instant, recorded sleep/sync/reboot) and
// a syslog sink on /dev/log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/test_platform.h"
#include "sandbox/agent_launcher.h"
#include "unit/lines.h"

namespace agentrun {

inline const std::string SHIM_LOG = "/run/kiv-shim.log";

class AgentRun {
public:
    // HTTPS when a certificate and key are given (keep them outside /tmp,
    // which is emptied here).
    explicit AgentRun(const std::string& cert = "", const std::string& key = "") : platform(cert, key) {
        sandbox::resetRouter();
        sandbox::removeAll(SHIM_LOG);
    }
    ~AgentRun() { stop(); }

    // Installs the agent for `layout` (its port set to the platform's) and
    // starts it. `sleepMs` is what each shimmed sleep() really waits.
    void start(sandbox::AgentLayout layout = {}, int sleepMs = 10, const std::vector<std::string>& args = {}) {
        layout.port = std::to_string(port != 0 ? port : platform.port());
        sandbox::installAgent(layout);
        if (prepare) prepare();
        sandbox::AgentStart how;
        how.args = args;
        how.shim->log = SHIM_LOG;
        how.shim->pauseMs = sleepMs;
        agent = sandbox::startAgent(how);
    }
    sandbox::RunResult stop() {
        sandbox::RunResult r;
        if (agent) r = agent->stop();
        agent.reset();
        return r;
    }

    // A platform that knows the device only once it has registered: login
    // answers "UnknownDevice" to an empty uuid and "Success" with `token` to
    // any other; every check-in gets NoActivity. The test answers "register".
    void enrolUnknownDevice(const std::string& token = "tok-1") {
        platform.on("login", [token](const testplatform::Request& r) {
            if (r.params.at("deviceuuid").empty())
                return testplatform::Reply{200, R"({"ResponseMessage":"UnknownDevice"})"};
            return testplatform::Reply{200, R"({"ResponseMessage":"Success","AuthenticationToken":")" + token + "\"}"};
        });
        platform.answer("checkin", {testplatform::Reply{200, "\"NoActivity\""}});
    }

    std::vector<std::string> shimLog() const { return lines(sandbox::readFile(SHIM_LOG)); }
    size_t requestCount(const std::string& endpoint) const { return platform.requests(endpoint).size(); }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds t = std::chrono::seconds(15)) {
        return syslog.readUntil(condition, t);
    }
    bool waitForRequests(const std::string& endpoint, size_t n,
                         std::chrono::milliseconds t = std::chrono::seconds(15)) {
        return waitUntil([&] { return requestCount(endpoint) >= n; }, t);
    }
    int countMessage(const std::string& message, int priority = -1) {
        int n = 0;
        for (const auto& r : syslog.records()) {
            if (r.message == message && (priority < 0 || r.priority == priority)) ++n;
        }
        return n;
    }

    int port = 0;                   // when set, the agent talks to this port (a relay, another server)
    std::function<void()> prepare;  // runs after the layout is written, before the agent starts

    // Order matters: the agent stops before the sink and the server go.
    testplatform::TestPlatform platform;
    sandbox::SyslogSink syslog;
    std::unique_ptr<sandbox::Process> agent;
};

}  // namespace agentrun
