// The add-on package as an operator installs it: unpacked into / in the
// router sandbox, run through its init script, updated through its
// self-update package. The test shim is preloaded into every program of the
// sandbox (through /etc/ld.so.preload of the sandbox's own /etc), so the
// daemons' pauses take milliseconds.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/shim.h"
#include "settings_store.h"
#include "unit/case_name.h"
#ifdef KIV_HAVE_SIMULATOR
#include "simulator.h"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kHome = "/opt/kivclient";
const std::string kAgent = kHome + "/kivclient";
const std::string kWatcher = kHome + "/kivwatcher";
const std::string kInit = kHome + "/etc/init";
const std::string kShimLog = "/tmp/shim.log";

std::string slurp(const std::string& path) { return sandbox::readFile(path); }

// Ids of the running processes whose command line starts with `program`.
std::set<pid_t> pidsOf(const std::string& program) {
    std::set<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = slurp("/proc/" + name + "/cmdline");
        if (cmdline.substr(0, cmdline.find('\0')) == program) pids.insert(std::stoi(name));
    }
    ::closedir(proc);
    return pids;
}

pid_t onlyPidOf(const std::string& program) {
    const auto pids = pidsOf(program);
    return pids.size() == 1 ? *pids.begin() : -1;
}

int exitCode(const sandbox::RunResult& r) { return r.timedOut || !WIFEXITED(r.status) ? -1 : WEXITSTATUS(r.status); }

class PackageE2E : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        sandbox::resetRouter();
        sandbox::removeAll("/etc/ld.so.preload");
        syslog_ = std::make_unique<sandbox::SyslogSink>();
    }

    void TearDown() override {
        if (!sandbox::inside()) return;
        if (sandbox::exists(kInit)) sandbox::run({kInit, "stop"}, {}, 30s);
        // Whatever the script could not stop.
        for (const auto& program : {kAgent, kWatcher})
            for (pid_t pid : pidsOf(program)) ::kill(pid, SIGKILL);
        sandbox::removeAll("/etc/ld.so.preload");
    }

    // Every program started from now on runs with the shim; each pause takes
    // `pauseMs` of real time.
    void preloadShim(int pauseMs) {
        sandbox::writeFile("/etc/ld.so.preload", sandbox::shimLibrary() + "\n");
        sandbox::Shim shim;
        shim.log = kShimLog;
        shim.pauseMs = pauseMs;
        env_ = shim.settings();
    }

    sandbox::RunResult sh(const std::string& command, std::chrono::milliseconds timeout = 60s) {
        return sandbox::run({"/bin/sh", "-c", command}, env_, timeout);
    }

    void unpackAddOn() {
        const auto r = sh(std::string("tar -xzf ") + KIV_ADDON_ARCHIVE + " -C /");
        ASSERT_EQ(exitCode(r), 0) << r.err;
    }

    // The router's own part: the manufacturing record in the identity directory.
    void writeManufacturingRecord() {
        sandbox::writeFile("/var/data/kivc/settings.kivcManuf",
                           "MOD_KIVCLIENT_COUNTRYCODE=GB\nMOD_KIVCLIENT_SITECODE=LDN\n"
                           "MOD_KIVCLIENT_DEVID=DEV001\nMOD_KIVCLIENT_MACADDRESS=00:11:22:33:44:55\n");
        sandbox::writeFile("/etc/version", "7.1.2\n");
    }

    void pointAgentAt(int port, const std::string& sleep = "0") {
        sandbox::writeFile(kHome + "/etc/settings",
                           "# edited by the operator\nMOD_KIVCLIENT_HOSTEDPLATFORM=127.0.0.1\nMOD_KIVCLIENT_PORT=" +
                               std::to_string(port) +
                               "\nMOD_KIVCLIENT_CONNTYPE=http\nMOD_KIVCLIENT_TIMEOUT=10\nMOD_KIVCLIENT_SLEEP=" + sleep +
                               "\n");
    }

    std::unique_ptr<sandbox::SyslogSink> syslog_;
    std::map<std::string, std::string> env_;
};

TEST_F(PackageE2E, AddOnUnpacksIntoOptWithItsLayout) {
    ::chmod("/opt", 0711);
    unpackAddOn();

    struct stat st {};
    ASSERT_EQ(::stat("/opt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711U) << "unpacking must leave /opt itself alone";

    for (const auto& path : {kAgent, kWatcher, kHome + "/kivstatus", kInit}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0755U) << path;
        EXPECT_EQ(st.st_uid, 0U) << path;
    }
    EXPECT_EQ(slurp(kHome + "/etc/version"), std::string(KIV_PROJECT_VERSION) + "\n");
    ASSERT_TRUE(sandbox::exists(kHome + "/etc/whitelist"));
    EXPECT_EQ(slurp(kHome + "/etc/whitelist"), "");

    // The templates hold every key the agent's start-up reads, as the agent
    // reads them, and say what each is for.
    const SettingsStore settings(kHome + "/etc/settings", "kivclient");
    for (const char* key : {"hostedplatform", "port", "conntype", "timeout", "sleep"})
        EXPECT_FALSE(settings.get(key).empty()) << key;
    EXPECT_NE(slurp(kHome + "/etc/settings").find("\n# "), std::string::npos);
    const SettingsStore system(kHome + "/etc/settings.kivcsys", "kivclient");
    for (const char* key : {"homedir", "configdir", "suscriptdir", "suscriptprefix", "suscriptsymlinkdir",
                            "suscriptsymlinkprefix", "defaultcountrycode", "defaultsitecode"})
        EXPECT_TRUE(system.has(key)) << key;
    EXPECT_EQ(system.get("suscriptdir").back(), '/') << "script names are joined to it directly";
}

TEST_F(PackageE2E, InitScriptStartsStopsAndRestartsOnlyTheAgent) {
    // Long pauses: the watchdog must not restart the agent during this test.
    preloadShim(2000);
    unpackAddOn();
    writeManufacturingRecord();
    pointAgentAt(9);  // nothing listens there

    EXPECT_EQ(exitCode(sh(kInit + " defaults")), 0);
    struct stat st {};
    ASSERT_EQ(::stat("/var/data/kivc", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_EQ(exitCode(sh(kInit + " status")), 3);
    EXPECT_EQ(exitCode(sh(kInit + " start")), 0);
    ASSERT_TRUE(sandbox::eventually([] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kWatcher) > 0; }));
    const pid_t agent = onlyPidOf(kAgent);
    const pid_t watcher = onlyPidOf(kWatcher);
    EXPECT_EQ(exitCode(sh(kInit + " status")), 0);
    // The agent created its identity: it got past its start-up.
    EXPECT_TRUE(sandbox::eventually([] { return sandbox::exists("/var/data/kivc/settings.kivcGen"); }));

    // A second start finds both running.
    EXPECT_EQ(exitCode(sh(kInit + " start")), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pidsOf(kAgent), std::set<pid_t>{agent});
    EXPECT_EQ(pidsOf(kWatcher), std::set<pid_t>{watcher});

    // The watchdog's call: a new agent, the same watchdog, and the script
    // returns (with the daemons' descriptors not held open by it).
    const auto restart = sh(kInit + " restart_kivc", 20s);
    EXPECT_EQ(exitCode(restart), 0);
    ASSERT_TRUE(sandbox::eventually([&] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kAgent) != agent; }));
    EXPECT_EQ(pidsOf(kWatcher), std::set<pid_t>{watcher});

    EXPECT_EQ(exitCode(sh(kInit + " stop")), 0);
    EXPECT_TRUE(pidsOf(kAgent).empty());
    EXPECT_TRUE(pidsOf(kWatcher).empty());

    EXPECT_EQ(exitCode(sh(kInit + " restart")), 0);
    EXPECT_TRUE(sandbox::eventually([] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kWatcher) > 0; }));

    // "status" succeeds only while both run.
    ASSERT_EQ(::kill(onlyPidOf(kWatcher), SIGKILL), 0);
    ASSERT_TRUE(sandbox::eventually([] { return pidsOf(kWatcher).empty(); }));
    EXPECT_EQ(exitCode(sh(kInit + " status")), 3);

    EXPECT_EQ(exitCode(sh(kInit + " frobnicate")), 1);
}

// ---- the init script's lock -------------------------------------------

// One start or stop at a time. The lock is a directory; its holder writes
// "PID START" into it, START being the process's start time (field 22 of
// /proc/PID/stat), which tells a pid the kernel has handed out again from
// the holder.
const std::string kInitLock = "/tmp/kivclient-init.lock";

std::string lockRecordOf(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) return "";
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number) fields >> field;
    return std::to_string(pid) + " " + field;
}

std::string lockHolder() {
    std::string record = slurp(kInitLock + "/owner");
    if (!record.empty() && record.back() == '\n') record.pop_back();
    return record;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A stand-in for the agent that ignores SIGTERM: the init script's stop goes
// on waiting for it, holding its lock, until it uses SIGKILL ten seconds later.
std::unique_ptr<sandbox::Process> startStubbornAgent() {
    sandbox::installFile("/bin/sleep", kAgent);
    auto agent = std::make_unique<sandbox::Process>(
        std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec " + kAgent + " 600"});
    EXPECT_TRUE(sandbox::eventually([&] { return onlyPidOf(kAgent) == agent->pid(); }));
    return agent;
}

// The init script under Debian's /bin/sh and under the router's BusyBox ash.
struct Shell {
    const char* name;
    const char* command;  // the interpreter and its arguments, blank-separated
};
void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

class InitLock : public PackageE2E, public ::testing::WithParamInterface<Shell> {
protected:
    std::vector<std::string> init(const std::string& command) const {
        std::istringstream words(GetParam().command);
        std::vector<std::string> argv;
        for (std::string word; words >> word;) argv.push_back(word);
        argv.push_back(kInit);
        argv.push_back(command);
        return argv;
    }
};

TEST_P(InitLock, ACallerWaitsForTheHolderAndTakesTheLockOverAtOnceWhenTheHolderIsKilled) {
    unpackAddOn();
    auto agent = startStubbornAgent();

    sandbox::Process holder(init("stop"));
    ASSERT_TRUE(sandbox::eventually([&] { return lockHolder() == lockRecordOf(holder.pid()); }))
        << "lock record: " << lockHolder();
    const std::string holderRecord = lockHolder();

    // While the holder lives, the caller waits.
    sandbox::Process caller(init("stop"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lockHolder(), holderRecord);
    EXPECT_TRUE(caller.running());

    // Killed, the holder leaves its lock behind; the caller takes it over
    // within one of its pauses.
    holder.stop(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(sandbox::eventually([&] { return lockHolder() == lockRecordOf(caller.pid()); }, 5s))
        << "lock record: " << lockHolder();
    EXPECT_LT(secondsSince(killed), 2.0);

    // Spares the caller its wait for the stubborn agent.
    agent->stop(SIGKILL);
    const auto r = caller.wait(30s);
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_FALSE(sandbox::exists(kInitLock)) << "the caller removes its own lock when it ends";
}

INSTANTIATE_TEST_SUITE_P(Shells, InitLock,
                         ::testing::Values(Shell{"sh", "/bin/sh"}, Shell{"busybox_ash", "/bin/busybox ash"}),
                         CaseName());

struct StaleLock {
    const char* what;
    std::function<void()> leave;
    double takenWithin;  // seconds
};
void PrintTo(const StaleLock& lock, std::ostream* os) { *os << lock.what; }

class InitStaleLock : public PackageE2E, public ::testing::WithParamInterface<StaleLock> {};

TEST_P(InitStaleLock, IsTakenOver) {
    unpackAddOn();
    GetParam().leave();
    const auto start = Clock::now();
    const auto r = sandbox::run({kInit, "stop"}, {}, 60s);
    EXPECT_EQ(exitCode(r), 0) << r.err;
    EXPECT_LT(secondsSince(start), GetParam().takenWithin);
    EXPECT_FALSE(sandbox::exists(kInitLock));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InitStaleLock,
    ::testing::Values(StaleLock{"pid_now_of_another_process",
                                [] {
                                    sandbox::makeDirs(kInitLock, 0700);
                                    sandbox::writeFile(kInitLock + "/owner", std::to_string(::getpid()) + " 1\n");
                                },
                                3.0},
                      // Not made by the script, which runs as root: planted by another
                      // account, it must not keep the watchdog from restarting the agent.
                      StaleLock{"directory_of_another_account",
                                [] {
                                    sandbox::makeDirs(kInitLock, 0755);
                                    sandbox::writeFile(kInitLock + "/owner", lockRecordOf(::getpid()) + "\n");
                                    ASSERT_EQ(::chown(kInitLock.c_str(), 65534, 65534), 0);
                                },
                                3.0},
                      // The holder was killed between creating the lock and writing its
                      // record: a few seconds' grace, then it is taken over.
                      StaleLock{"without_record", [] { sandbox::makeDirs(kInitLock, 0700); }, 15.0}),
    CaseName());

TEST_F(PackageE2E, InitLockOfALiveHolderIsNeverRemovedByAWaitingCaller) {
    unpackAddOn();
    sandbox::installFile("/bin/sleep", kAgent);
    sandbox::Process agent({kAgent, "600"});
    ASSERT_TRUE(sandbox::eventually([&] { return onlyPidOf(kAgent) == agent.pid(); }));

    // A holder that stays longer than any caller waits.
    sandbox::Process holder({"/bin/sleep", "600"});
    const std::string record = lockRecordOf(holder.pid());
    sandbox::makeDirs(kInitLock, 0700);
    sandbox::writeFile(kInitLock + "/owner", record + "\n");

    // The script's pauses, recorded and returning at once: the caller's
    // whole wait takes seconds instead of a minute. (Found through PATH by
    // /bin/sh; BusyBox ash would run its own applet.)
    const std::string pauses = "/tmp/pauses.log";
    sandbox::makeDirs("/tmp/fakebin");
    sandbox::installFakeTool("/tmp/fakebin/sleep", pauses);

    // The watchdog's call: it waits about a minute, then gives up without
    // restarting the agent and leaves the holder's lock as it was.
    const std::map<std::string, std::string> env = {{"PATH", "/tmp/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    const auto r = sandbox::run({kInit, "restart_kivc"}, env, 60s);
    EXPECT_EQ(exitCode(r), 1);
    EXPECT_NE(r.err.find("giving up"), std::string::npos) << r.err;
    EXPECT_EQ(lockHolder(), record);
    EXPECT_EQ(pidsOf(kAgent), std::set<pid_t>{agent.pid()});

    double waited = 0;
    std::istringstream calls(slurp(pauses));
    for (std::string program, seconds; calls >> program >> seconds;) waited += std::stod(seconds);
    EXPECT_GT(waited, 50.0);
    EXPECT_LT(waited, 70.0);
}

// The update tree as the agent leaves it in /tmp/module/ before it starts the
// re-install script.
void stageUpdate(const std::string& version) {
    sandbox::makeDirs("/tmp/module");
    const auto r = sandbox::run({"/bin/sh", "-c", std::string("tar -xzf ") + KIV_UPDATE_ARCHIVE + " -C /tmp/module"});
    ASSERT_EQ(exitCode(r), 0) << r.err;
    sandbox::writeFile("/tmp/module/kivclient/etc/version", version + "\n");
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The file a process runs: /proc/PID/exe leads to it even after it has been
// replaced (renamed over), so its inode tells the old program from the new.
ino_t programInodeOf(pid_t pid) { return pid > 0 ? inodeOf("/proc/" + std::to_string(pid) + "/exe") : 0; }

// After a self-update the watchdog must run the new program file: the old
// process (`before`) is gone and one process runs the file now installed.
bool watcherRunsNewProgram(pid_t before, ino_t oldFile) {
    const pid_t now = onlyPidOf(kWatcher);
    return now > 0 && now != before && programInodeOf(now) == inodeOf(kWatcher) && inodeOf(kWatcher) != oldFile;
}

bool updateLeftovers() {
    DIR* tmp = ::opendir("/tmp");
    bool found = false;
    while (const dirent* e = ::readdir(tmp)) found = found || std::string(e->d_name).rfind("kivclient-update", 0) == 0;
    ::closedir(tmp);
    return found || sandbox::exists("/tmp/module/kivclient");
}

TEST_F(PackageE2E, ReInstallReplacesProgramsAndVersionKeepsTheRouterDataAndRestartsAgentAndWatchdog) {
    preloadShim(2000);
    unpackAddOn();
    writeManufacturingRecord();
    pointAgentAt(9);
    const std::string settings = slurp(kHome + "/etc/settings");
    sandbox::writeFile(kHome + "/etc/whitelist", "MOD_KIVCLIENT_UPTIME=/usr/bin/uptime\n");
    sandbox::writeFile(kHome + "/etc/settings.kivcsys", slurp(kHome + "/etc/settings.kivcsys") + "# local\n");
    const std::string system = slurp(kHome + "/etc/settings.kivcsys");
    sandbox::writeFile("/var/data/kivc/settings.kivcGen",
                       "MOD_KIVCLIENT_PASSWORD=Passw0rdPassw0r\nMOD_KIVCLIENT_UUID=U-42\n");
    sandbox::writeFile(kHome + "/etc/version", "0.9.0\n");
    // An older kivstatus, to see it replaced.
    sandbox::writeFile(kHome + "/kivstatus", "#!/bin/sh\necho old\n", 0755);
    ASSERT_EQ(exitCode(sh(kInit + " start")), 0);
    ASSERT_TRUE(sandbox::eventually([] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kWatcher) > 0; }));
    const pid_t agent = onlyPidOf(kAgent);
    const pid_t watcher = onlyPidOf(kWatcher);
    const ino_t watcherFile = inodeOf(kWatcher);
    ASSERT_EQ(programInodeOf(watcher), watcherFile);

    stageUpdate("2.0.0");
    const std::string newStatus = slurp("/tmp/module/kivclient/kivstatus");
    const auto r = sh("/tmp/module/kivclient/etc/re-install", 30s);
    EXPECT_EQ(exitCode(r), 0) << r.err;

    EXPECT_EQ(slurp(kHome + "/etc/version"), "2.0.0\n");
    EXPECT_EQ(slurp(kHome + "/kivstatus"), newStatus);
    EXPECT_EQ(slurp(kHome + "/etc/settings"), settings);
    EXPECT_EQ(slurp(kHome + "/etc/settings.kivcsys"), system);
    EXPECT_EQ(slurp(kHome + "/etc/whitelist"), "MOD_KIVCLIENT_UPTIME=/usr/bin/uptime\n");
    EXPECT_EQ(slurp("/var/data/kivc/settings.kivcGen"),
              "MOD_KIVCLIENT_PASSWORD=Passw0rdPassw0r\nMOD_KIVCLIENT_UUID=U-42\n");
    EXPECT_FALSE(sandbox::exists(kHome + "/etc/re-install"));
    EXPECT_FALSE(updateLeftovers());

    EXPECT_TRUE(sandbox::eventually([&] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kAgent) != agent; }));
    // The watchdog was restarted with its new program, once.
    EXPECT_TRUE(sandbox::eventually([&] { return watcherRunsNewProgram(watcher, watcherFile); }))
        << "watchdog pids " << pidsOf(kWatcher).size();
    EXPECT_TRUE(syslog_->waitFor([](const sandbox::SyslogRecord& rec) {
        return rec.tag == "kivclient-update" && rec.message.find("2.0.0") != std::string::npos;
    }));
}

TEST_F(PackageE2E, ReInstallOfAPackageWithoutAgentChangesNothing) {
    unpackAddOn();
    const std::string agentBefore = slurp(kAgent);
    stageUpdate("2.0.0");
    sandbox::removeAll("/tmp/module/kivclient/kivclient");
    const auto r = sh("/tmp/module/kivclient/etc/re-install", 30s);
    EXPECT_EQ(exitCode(r), 1);
    EXPECT_EQ(slurp(kHome + "/etc/version"), std::string(KIV_PROJECT_VERSION) + "\n");
    EXPECT_EQ(slurp(kAgent), agentBefore);
    EXPECT_FALSE(updateLeftovers());
    EXPECT_TRUE(syslog_->waitFor(
        [](const sandbox::SyslogRecord& rec) { return rec.message.find("update failed") != std::string::npos; }));
}

#ifdef KIV_HAVE_SIMULATOR

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The whole life of an installation against the platform simulator: first
// start and enrolment, the watchdog bringing a killed agent back, and a
// self-update ordered by the platform.
TEST_F(PackageE2E, InstalledAddOnEnrolsIsKeptAliveAndUpdatesItself) {
    kivsim::Options options;
    options.httpPort = 0;
    options.httpsPort = -1;
    options.dataDir = "/tmp/kivsim";
    options.fresh = true;
    options.persist = false;
    kivsim::Simulator sim(options);
    sim.start();
    const std::string updateName =
        std::string(KIV_UPDATE_ARCHIVE).substr(std::string(KIV_UPDATE_ARCHIVE).rfind('/') + 1);
    sandbox::installFile(KIV_UPDATE_ARCHIVE, "/tmp/kivsim/files/" + updateName, 0644);

    // Pauses of 50 ms: a check of the watchdog every 100 ms, a restart after
    // 1.3 s without heartbeat, while the agent checks in every 50 ms or so.
    preloadShim(50);
    unpackAddOn();
    writeManufacturingRecord();
    pointAgentAt(sim.httpPort());
    sandbox::writeFile(kHome + "/etc/version", "0.9.0\n");  // an older agent is installed
    ASSERT_EQ(exitCode(sh(kInit + " defaults")), 0);
    ASSERT_EQ(exitCode(sh(kInit + " start")), 0);

    const std::string device = "GB-LDN-DEV001";
    auto deviceState = [&]() -> kivsim::json {
        try {
            return sim.state().device(device);
        } catch (const std::exception&) {
            return kivsim::json::object();
        }
    };
    auto checkins = [&] { return deviceState().value("checkins", 0L); };

    // Enrolment: registered, logged in with the installed version, checking in.
    ASSERT_TRUE(syslog_->readUntil([&] { return checkins() >= 3; }, 30s)) << sim.state().devicesSummary().dump();
    EXPECT_EQ(trimmed(deviceState()["orbletVersion"].get<std::string>()), "0.9.0");
    const std::string uuid = deviceState()["uuid"].get<std::string>();
    const std::string identity = slurp("/var/data/kivc/settings.kivcGen");
    EXPECT_NE(identity.find("MOD_KIVCLIENT_UUID=" + uuid), std::string::npos) << identity;
    const std::string settings = slurp(kHome + "/etc/settings");
    const pid_t watcher = onlyPidOf(kWatcher);
    ASSERT_GT(watcher, 0);
    const pid_t first = onlyPidOf(kAgent);
    ASSERT_GT(first, 0);

    // A hung or dead agent: the watchdog restarts it through the init script.
    const long loginsBefore = deviceState().value("logins", 0L);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(syslog_->waitFor(
        [&](const sandbox::SyslogRecord& r) {
            return r.tag == "kivwatcher" && r.pid == watcher && r.message == "Restarting KIVClient - 1 restarts.";
        },
        30s));
    ASSERT_TRUE(syslog_->readUntil([&] { return onlyPidOf(kAgent) > 0 && onlyPidOf(kAgent) != first; }, 30s));
    const pid_t second = onlyPidOf(kAgent);
    EXPECT_TRUE(syslog_->readUntil([&] { return deviceState().value("logins", 0L) > loginsBefore; }, 30s));
    EXPECT_EQ(pidsOf(kWatcher), std::set<pid_t>{watcher});

    // The platform orders the update with the project's self-update package.
    const ino_t agentFile = inodeOf(kAgent);
    const ino_t watcherFile = inodeOf(kWatcher);
    const std::string appName = updateName.substr(0, updateName.size() - std::string(".tar.gz").size());
    sim.state().queueCommands(device, kivsim::json{{"name", "UpdateOrblet"},
                                                   {"instructions",
                                                    {{"InstallationName", "kivclient"},
                                                     {"InstallationGUID", "8d0c6a52-update"},
                                                     {"InstallationPackage", "{files}/" + updateName},
                                                     {"AppName", appName},
                                                     {"AppType", "tar.gz"}}}});
    ASSERT_TRUE(syslog_->readUntil(
        [&] { return trimmed(deviceState()["orbletVersion"].get<std::string>()) == KIV_PROJECT_VERSION; }, 60s))
        << deviceState().dump();

    const kivsim::json reports = sim.state().reports(device);
    bool reported = false;
    for (const auto& r : reports) reported = reported || (r["command"] == "updateorblet" && r["success"] == true);
    EXPECT_TRUE(reported) << reports.dump();
    EXPECT_EQ(slurp(kHome + "/etc/version"), std::string(KIV_PROJECT_VERSION) + "\n");
    EXPECT_NE(inodeOf(kAgent), agentFile) << "the agent's program was not replaced";
    EXPECT_NE(onlyPidOf(kAgent), second);
    // The watchdog runs its new program too, and keeps the new agent alive.
    EXPECT_TRUE(syslog_->readUntil([&] { return watcherRunsNewProgram(watcher, watcherFile); }, 30s));
    // Same device, same identity, same settings.
    EXPECT_EQ(deviceState()["uuid"], uuid);
    EXPECT_EQ(sim.state().devicesSummary().size(), 1U) << sim.state().devicesSummary().dump();
    EXPECT_EQ(slurp("/var/data/kivc/settings.kivcGen"), identity);
    EXPECT_EQ(slurp(kHome + "/etc/settings"), settings);
    EXPECT_TRUE(sandbox::eventually([] { return !updateLeftovers(); }));
    EXPECT_FALSE(sandbox::exists("/tmp/module/kivclient"));

    sh(kInit + " stop", 30s);
    sim.stop();
}

#endif  // KIV_HAVE_SIMULATOR

}  // namespace
