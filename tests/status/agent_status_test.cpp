// The "agent" area read from files in a temporary directory: what a state
// file the agent wrote gives, and that nothing is taken from a file that
// is not a plain file of the trusted owner's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent_state_file.h"
#include "agent_status.h"
#include "unit/temp_dir.h"

namespace {

// This process stands in for the agent: its pid, start and program name.
std::string ownProgramName() {
    // Linux keeps this process's command name here on a single line; the fixture hands it over as
    // the agent's program name, so a state file holding this test's own pid and start time counts
    // as a live agent.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A fixed clock given to every agentStatus call, so pause ends and check-in times are compared
// against the same instant on every run.
const time_t NOW = 1796000000;  // 2026-11-30T00:53:20Z

// Writes the state file as KEY=value lines. An empty failure writes FAILURES=0, any other class
// writes 4, and the pid, start, pause end and command name come from the caller.
std::string stateFile(long pid, unsigned long long start, const std::string& failure, time_t pauseUntil,
                      const std::string& command) {
    std::string s;
    s += "MOD_KIVCLIENT_COMMAND=" + command + "\n";
    s += "MOD_KIVCLIENT_COMMAND_MESSAGE=\"exit status 3\"\n";
    s += "MOD_KIVCLIENT_COMMAND_SUCCESS=false\n";
    s += "MOD_KIVCLIENT_COMMAND_TIME=1795999000\n";
    s += "MOD_KIVCLIENT_FAILURE_CLASS=" + failure + "\n";
    s += "MOD_KIVCLIENT_FAILURE_MESSAGE=\"Couldn't connect to server\"\n";
    // The literal "FAILURES=4", ten characters long, is what NumbersAreWholeAnd64Bits searches for
    // and overwrites.
    s += "MOD_KIVCLIENT_FAILURES=" + std::string(failure.empty() ? "0" : "4") + "\n";
    s += "MOD_KIVCLIENT_LAST_LOGIN=1795990000\n";
    s += "MOD_KIVCLIENT_PAUSE=60\n";
    s += "MOD_KIVCLIENT_PAUSE_UNTIL=" + std::to_string(pauseUntil) + "\n";
    s += "MOD_KIVCLIENT_PID=" + std::to_string(pid) + "\n";
    s += "MOD_KIVCLIENT_PID_START=" + std::to_string(start) + "\n";
    s += "MOD_KIVCLIENT_PLATFORM=https://platform.example:8443\n";
    s += "MOD_KIVCLIENT_REGISTERED=true\n";
    return s;
}

// Each test gets its own TempDir. The paths point into it, and the owner is the effective uid, so
// files the test writes count as the trusted owner's until a case changes owner or mode.
class AgentArea : public ::testing::Test {
public:
    AgentArea() {
        files.state = dir.file("kivclient.state");
        files.heartbeat = dir.file("watcher");
        files.version = dir.file("version");
        files.program = ownProgramName();
        files.owner = ::geteuid();
    }
    nlohmann::json status() const { return agentStatus(files, NOW); }
    // The state file's PID_START must equal this value for the recorded process to be taken as
    // this one.
    unsigned long long ownStart() const { return processStartTime(::getpid()).value(); }

    TempDir dir;
    AgentFiles files;
};

TEST_F(AgentArea, NeverRunWithoutAStateFileButWithCheckInAndVersion) {
    // With no files at all, only these four members appear, and the state is "never run".
    EXPECT_EQ(status(),
              nlohmann::json::parse(R"({"last_checkin":null,"running":false,"state":"never run","version":null})"));
    // Only the first line of the version file becomes the version.
    dir.write("version", "1.4.2\nsecond line\n");
    dir.write("watcher", "OK");
    // Sets both access and modification time to 30 seconds before NOW. last_checkin follows the
    // heartbeat's modification time, not the moment the file was written.
    const struct timespec times[2] = {{NOW - 30, 0}, {NOW - 30, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files.heartbeat.c_str(), times, 0), 0);
    const nlohmann::json s = status();
    EXPECT_EQ(s["version"], "1.4.2");
    EXPECT_EQ(s["last_checkin"], isoTime(NOW - 30));
    // A version and a check-in alone do not change the state while there is no state file.
    EXPECT_EQ(s["state"], "never run");
}

TEST_F(AgentArea, RunningAgentDuringAnOutage) {
    // This process's own pid, start and name make the agent running, and a pause ending 45 seconds
    // after NOW is still active.
    dir.write("kivclient.state", stateFile(::getpid(), ownStart(), "transport", NOW + 45, "command"));
    // The whole object is compared, so any extra or missing member fails. last_checkin and version
    // are null because only the state file exists.
    const nlohmann::json expected = {
        {"state", "running"},
        {"running", true},
        {"pid", ::getpid()},
        {"platform", "https://platform.example:8443"},
        {"registered", true},
        {"last_login", "2026-11-29T22:06:40Z"},
        {"last_checkin", nullptr},
        {"version", nullptr},
        {"failure", {{"class", "transport"}, {"message", "Couldn't connect to server"}}},
        {"consecutive_failures", 4},
        {"pause", {{"seconds", 60}, {"until", isoTime(NOW + 45)}}},
        {"last_command",
         {{"name", "command"}, {"success", false}, {"message", "exit status 3"}, {"time", "2026-11-30T00:36:40Z"}}},
    };
    // On failure, the actual document is printed indented so it can be compared member by member.
    EXPECT_EQ(status(), expected) << status().dump(4);
}

TEST_F(AgentArea, HealthyAgentHasNoFailureNoPauseNoCommandYet) {
    // An empty failure, a pause end of 0 and an empty command each collapse their member to null,
    // and the count to 0.
    dir.write("kivclient.state", stateFile(::getpid(), ownStart(), "", 0, ""));
    const nlohmann::json s = status();
    EXPECT_EQ(s["failure"], nullptr);
    EXPECT_EQ(s["consecutive_failures"], 0);
    EXPECT_EQ(s["pause"], nullptr);
    EXPECT_EQ(s["last_command"], nullptr);
}

// Numbers are read as 64 bits also on the router: a start time in clock
// ticks passes 32 bits after 497 days up. Anything but digits reads as none.
TEST_F(AgentArea, NumbersAreWholeAnd64Bits) {
    std::string text = stateFile(::getpid(), ownStart(), "transport", 0, "");
    // 5000000000 is above 4294967295, so a 32-bit read would wrap or fail here.
    text.replace(text.find("FAILURES=4"), 10, "FAILURES=5000000000");
    dir.write("kivclient.state", text);
    EXPECT_EQ(status()["consecutive_failures"], 5000000000ULL);
    // A sign, a leading space, a trailing letter or no digits at all each read as 0.
    for (const char* bad : {"-1", "+4", " 4", "4x", ""}) {
        SCOPED_TRACE(bad);
        std::string t = stateFile(::getpid(), ownStart(), "transport", 0, "");
        t.replace(t.find("FAILURES=4"), 10, std::string("FAILURES=") + bad);
        dir.write("kivclient.state", t);
        EXPECT_EQ(status()["consecutive_failures"], 0);
    }
}

// The recorded process is the agent only while its pid, start and program
// name all match; a pause that has ended is over.
TEST_F(AgentArea, StoppedAgentAndAReusedPidAreNotRunning) {
    struct Case {
        const char* name;
        long pid;
        unsigned long long start;
        std::string program;
    };
    const Case cases[] = {
        {"start differs (pid reused)", ::getpid(), ownStart() + 1, ownProgramName()},
        {"another program", ::getpid(), ownStart(), "kivclient-not"},
        {"no such process", 0, 0, ownProgramName()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // files.program is changed only on this fixture instance, and each case sets it again.
        files.program = c.program;
        // A pause that ended at NOW - 1 is reported as null, yet the failure class is still read
        // from a stopped agent's file.
        dir.write("kivclient.state", stateFile(c.pid, c.start, "transport", NOW - 1, "reboot"));
        const nlohmann::json s = status();
        EXPECT_EQ(s["running"], false);
        EXPECT_EQ(s["state"], "not running");
        EXPECT_EQ(s["pause"], nullptr) << "ended a second ago";
        EXPECT_EQ(s["failure"]["class"], "transport");
    }
}

// Another account may plant anything at the names in /tmp: none of it is read.
TEST_F(AgentArea, UntrustedFilesAreTakenAsAbsent) {
    const std::string good = stateFile(::getpid(), ownStart(), "", 0, "");
    // chmod runs after writing, so the mode under test does not depend on the umask.
    const auto put = [](const std::string& path, const std::string& content, mode_t mode) {
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    };
    struct Case {
        const char* name;
        std::function<void(AgentArea&)> plant;
        const char* state;
    };
    const Case cases[] = {
        // The same content, as the agent leaves it, is taken: the cases below
        // differ from it only in what they say.
        {"the agent's own file", [&](AgentArea& t) { put(t.files.state, good, 0644); }, "running"},
        {"symbolic link to a good file",
         [&](AgentArea& t) {
             put(t.dir.file("elsewhere"), good, 0644);
             ASSERT_EQ(::symlink(t.dir.file("elsewhere").c_str(), t.files.state.c_str()), 0);
         },
         "never run"},
        {"another owner's file",
         [&](AgentArea& t) {
             put(t.files.state, good, 0644);
             // The file stays this process's own, but the expected owner no longer matches it.
             t.files.owner += 1;
         },
         "never run"},
        {"writable by others", [&](AgentArea& t) { put(t.files.state, good, 0666); }, "never run"},
        {"a directory", [](AgentArea& t) { ::mkdir(t.files.state.c_str(), 0755); }, "never run"},
        {"a FIFO", [](AgentArea& t) { ::mkfifo(t.files.state.c_str(), 0644); }, "never run"},
        {"larger than any state file",
         [&](AgentArea& t) { put(t.files.state, good + std::string(MAX_STATE_FILE, '#'), 0644); }, "never run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the last case left: a file, a symlink, a directory or a FIFO.
        // The owner is reset because one case raises it.
        std::filesystem::remove_all(files.state);
        std::filesystem::remove_all(dir.file("elsewhere"));
        files.owner = ::geteuid();
        // The case gets this fixture so it can reach dir and files.
        c.plant(*this);
        EXPECT_EQ(status()["state"], c.state);
    }
}

TEST_F(AgentArea, HeartbeatCountsOnlyAsARegularFileOfTheOwner) {
    dir.write("target", "OK");
    // A heartbeat reached through a symlink gives no check-in, even though the target is a regular
    // file.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), files.heartbeat.c_str()), 0);
    EXPECT_EQ(status()["last_checkin"], nullptr);
    ::unlink(files.heartbeat.c_str());
    dir.write("watcher", "OK");
    // The heartbeat is now a regular file, but its owner no longer matches the expected one.
    files.owner += 1;
    EXPECT_EQ(status()["last_checkin"], nullptr);
}

TEST(IsoTime, UtcWithZ) {
    // Times are formatted in UTC with a Z suffix, starting from the epoch.
    EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(isoTime(1796011506), "2026-11-30T04:05:06Z");
}

}  // namespace
