// The agent's health as kivstatus shows it, with the real agent and the real
// kivstatus in the router sandbox: after enrolment, during a platform
// outage, after recovery and after commands; the state file is written
// only when it changes; and another account's entries at its name are
// neither followed by the agent nor trusted by kivstatus.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "../platform/agent_harness.h"
#include "agent_state_file.h"
#include "sandbox/sandbox.h"
#include "unique_fd.h"

using agentrun::AgentRun;
using testplatform::Reply;
using testplatform::Request;

namespace {

const std::string STATE = AGENT_STATE_PATH;
const std::string CANARY = "/etc/kiv-canary";  // root-only, 0600
const std::string CANARY_TEXT = "root:secret\n";
const std::string WHITELIST = "/opt/kivclient/etc/whitelist";

nlohmann::json agentStatus() {
    const auto r = sandbox::run({KIV_STATUS_BINARY, "--status", "agent"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_object() && doc.contains("agent") ? doc["agent"] : nlohmann::json();
}

void asNobody(const std::string& script) {
    const auto r =
        sandbox::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << script << ": " << r.err;
}

// Counts the times a file named `name` in `dir` got new content: renamed
// into place or written and closed. inotify queues every event, so none is
// missed between two reads (an overflow fails the count).
class WriteCounter {
public:
    WriteCounter(const std::string& dir, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    // Writes since the last call (or since the counter was made).
    int take() {
        int writes = 0;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                EXPECT_EQ(e->mask & IN_Q_OVERFLOW, 0u) << "events lost";
                if (e->len > 0 && name_ == e->name) ++writes;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
        return writes;
    }

private:
    UniqueFd fd_;
    std::string name_;
};

// A platform that enrols the device, then answers check-ins with NoActivity
// or with the commands queued; while `down` every request gets 503.
class AgentStateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        auto& p = run.platform;
        p.on("register", [this](const Request&) {
            return down ? Reply{503, ""} : Reply{200, R"({"ResponseMessage":"Success","DeviceUUID":"U-42"})"};
        });
        p.on("login", [this](const Request& r) {
            if (down) return Reply{503, ""};
            if (r.params.at("deviceuuid").empty()) return Reply{200, R"({"ResponseMessage":"UnknownDevice"})"};
            return Reply{200, R"({"ResponseMessage":"Success","AuthenticationToken":"tok-1"})"};
        });
        p.on("checkin", [this](const Request&) {
            if (down) return Reply{503, ""};
            const std::lock_guard<std::mutex> lock(mutex);
            if (instructions.empty()) return Reply{200, "\"NoActivity\""};
            current = instructions.front();
            instructions.erase(instructions.begin());
            return Reply{200, "\"Command\""};
        });
        p.on("command", [this](const Request&) {
            const std::lock_guard<std::mutex> lock(mutex);
            return Reply{200, current};
        });
        p.on("commandcompleted", [](const Request&) { return Reply{200, "\"ok\""}; });
        run.prepare = [] {
            sandbox::writeFile("/opt/kivclient/fails", "#!/bin/sh\necho 'disk full'\nexit 3\n", 0755);
            sandbox::writeFile(WHITELIST, "MOD_KIVCLIENT_FAILS=/opt/kivclient/fails\nMOD_KIVCLIENT_HELLO=/bin/echo\n");
        };
    }

    void command(const std::string& instruction) {
        const size_t before = run.requestCount("commandcompleted");
        {
            const std::lock_guard<std::mutex> lock(mutex);
            instructions.push_back(instruction);
        }
        ASSERT_TRUE(run.waitForRequests("commandcompleted", before + 1));
    }
    // Waits until kivstatus shows what `holds` wants; returns what it showed last.
    nlohmann::json statusWhen(const std::function<bool(const nlohmann::json&)>& holds) {
        nlohmann::json last;
        sandbox::eventually(
            [&] {
                last = agentStatus();
                return holds(last);
            },
            std::chrono::seconds(20));
        return last;
    }

    AgentRun run;
    std::atomic<bool> down{false};
    std::mutex mutex;
    std::vector<std::string> instructions;
    std::string current;
};

TEST_F(AgentStateE2E, EnrolmentOutageRecoveryAndCommandsAsKivstatusShowsThem) {
    EXPECT_EQ(agentStatus(),
              nlohmann::json::parse(R"({"last_checkin":null,"running":false,"state":"never run","version":null})"));
    // The failure pauses take 300 ms each, so kivstatus sees the agent in one.
    run.start({}, 300);

    // Enrolled: registered, logged in, checking in, nothing wrong.
    ASSERT_TRUE(run.waitForRequests("checkin", 3));
    nlohmann::json s = statusWhen([](const nlohmann::json& j) { return j.value("registered", false); });
    EXPECT_EQ(s["state"], "running");
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["pid"], run.agent->pid());
    EXPECT_EQ(s["platform"], "http://127.0.0.1:" + std::to_string(run.platform.port()));
    EXPECT_TRUE(s["last_login"].is_string());
    EXPECT_TRUE(s["last_checkin"].is_string());
    EXPECT_EQ(s["version"], "1.0.0");
    EXPECT_EQ(s["failure"], nullptr);
    EXPECT_EQ(s["consecutive_failures"], 0);
    EXPECT_EQ(s["pause"], nullptr);
    EXPECT_EQ(s["last_command"], nullptr) << "NoActivity is no command";
    struct stat st {};
    ASSERT_EQ(::lstat(STATE.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The platform goes down: every request answered 503.
    down = true;
    s = statusWhen([](const nlohmann::json& j) { return j.value("consecutive_failures", 0) >= 3; });
    EXPECT_EQ(s["failure"]["class"], "transport");
    EXPECT_EQ(s["failure"]["message"], "return code : 503");
    ASSERT_TRUE(s["pause"].is_object()) << s.dump();
    EXPECT_EQ(s["pause"]["seconds"], 60) << "a check-in sequence has ended";
    EXPECT_TRUE(s["pause"]["until"].is_string());
    EXPECT_EQ(s["running"], true);

    // It comes back: the failure, the count and the pause are gone.
    down = false;
    const size_t checkIns = run.requestCount("checkin");
    ASSERT_TRUE(run.waitForRequests("checkin", checkIns + 2));
    s = statusWhen([](const nlohmann::json& j) { return j["failure"].is_null(); });
    EXPECT_EQ(s["consecutive_failures"], 0);
    EXPECT_EQ(s["pause"], nullptr);

    // A whitelisted program that fails, then one that succeeds.
    command(R"({"key":"fails","args":[]})");
    s = statusWhen([](const nlohmann::json& j) { return j["last_command"].is_object(); });
    EXPECT_EQ(s["last_command"]["name"], "command");
    EXPECT_EQ(s["last_command"]["success"], false);
    EXPECT_EQ(s["last_command"]["message"], "disk full ") << "on one line";
    EXPECT_TRUE(s["last_command"]["time"].is_string());
    command(R"({"key":"hello","args":["all","well"]})");
    s = statusWhen([](const nlohmann::json& j) { return j["last_command"].value("success", false); });
    EXPECT_EQ(s["last_command"]["message"], "all well ");
}

// Idle check-ins leave the file alone: the check-in path stays as cheap as
// it was.
TEST_F(AgentStateE2E, ThousandIdleCheckInsWriteTheFileAtMostAHandfulOfTimes) {
    run.start({}, 1);
    ASSERT_TRUE(run.waitForRequests("checkin", 5));
    WriteCounter writes("/tmp", "kivclient.state");
    const size_t from = run.requestCount("checkin");
    ASSERT_TRUE(run.waitForRequests("checkin", from + 1000, std::chrono::seconds(120)));
    const int counted = writes.take();
    std::cout << "state file writes over " << run.requestCount("checkin") - from << " idle check-ins: " << counted
              << "\n";
    EXPECT_LE(counted, 3);
    // The counter does see writes: a failure is one.
    down = true;
    ASSERT_TRUE(sandbox::eventually([&] { return writes.take() > 0; }, std::chrono::seconds(10)));
}

// Another account planted a link, or a directory with a link inside, at the
// state file's name before the agent started: the agent replaces it and the
// link's target is untouched; and kivstatus trusts no file there that is
// not root's own.
TEST_F(AgentStateE2E, PlantedEntriesAreNeitherFollowedNorTrusted) {
    sandbox::writeFile(CANARY, CANARY_TEXT, 0600);
    for (const std::string& plant :
         {"ln -s " + CANARY + " " + STATE, "mkdir -m 777 " + STATE + " && ln -s " + CANARY + " " + STATE + "/x"}) {
        SCOPED_TRACE(plant);
        sandbox::removeAll(STATE);
        asNobody(plant);
        const size_t checkIns = run.requestCount("checkin");
        run.start({}, 1);
        ASSERT_TRUE(run.waitForRequests("checkin", checkIns + 3));
        EXPECT_EQ(sandbox::readFile(CANARY), CANARY_TEXT);
        struct stat st {};
        ASSERT_EQ(::lstat(STATE.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::stat(CANARY.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(agentStatus()["running"], true);
        run.stop();
    }

    // What the agent wrote, forged by nobody: as its own file, and as a link
    // to a copy of root's.
    const std::string forged = sandbox::readFile(STATE);
    sandbox::writeFile("/var/kiv-copy", forged, 0644);
    for (const std::string& plant :
         {"cat > " + STATE + " <<'EOF'\n" + forged + "EOF\nchmod 644 " + STATE, "ln -s /var/kiv-copy " + STATE}) {
        SCOPED_TRACE(plant);
        sandbox::removeAll(STATE);
        asNobody(plant);
        const nlohmann::json s = agentStatus();
        EXPECT_EQ(s["state"], "never run");
        EXPECT_FALSE(s.contains("platform"));
    }
}

}  // namespace
