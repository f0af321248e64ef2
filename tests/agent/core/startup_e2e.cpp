// The agent's start-up, run as the installed program in the router sandbox,
// with its syslog lines caught at /dev/log as the router's syslog daemon
// would receive them.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/agent_launcher.h"

namespace {

// Fixed router paths of the installed agent: the identity directory, the identity file the agent
// creates, the manufacturing file and two files under the agent's home.
const std::string KIVC_DIR = "/var/data/kivc";
const std::string GEN = "/var/data/kivc/settings.kivcGen";
const std::string MANUF = "/var/data/kivc/settings.kivcManuf";
const std::string SYS = "/opt/kivclient/etc/settings.kivcsys";
const std::string SETTINGS = "/opt/kivclient/etc/settings";
// Priorities as they appear in the <...> head of each record that the sink receives; linesOf
// matches them there.
constexpr int NOTICE = sandbox::DAEMON_NOTICE;
constexpr int ERR = sandbox::DAEMON_ERR;
// Nothing listens on the sandbox's loopback: once started, the agent finds the
// platform unreachable and keeps trying, so a successful start-up is stopped
// by the test after its last start-up line.
const std::string CLOSED_PORT = "9";
// The syslog line that ends a successful start-up; startUp waits for the first line starting with
// Platform: and the tests cut linesOf there.
const std::string PLATFORM_LINE = "Platform: 127.0.0.1 : Connection: http : Port: " + CLOSED_PORT;

using Lines = std::vector<std::pair<int, std::string>>;  // (priority, message)

// Returns the password of an identity file that holds exactly two lines, a 15-character
// alphanumeric password and an empty UUID. Anything else returns a message that is always longer
// than 15 characters, so the callers' size checks fail and print it.
std::string passwordOf(const std::string& identityFile) {
    static const std::regex format("MOD_KIVCLIENT_PASSWORD=([0-9A-Za-z]{15})\nMOD_KIVCLIENT_UUID=\n");
    std::smatch m;
    const std::string text = sandbox::readFile(identityFile);
    if (!std::regex_match(text, m, format)) return "bad identity file: [" + text + "]";
    return m[1];
}

// Decoders of a waitpid status: ended by SIGTERM, or a normal exit with the given code.
bool endedBySigterm(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM; }

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class Startup : public ::testing::Test {
protected:
    // The syslog sink is created after the reset, so each test catches only the lines of its own
    // agents; the closed port keeps a started agent from reaching any platform.
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        sandbox::resetRouter();
        layout.port = CLOSED_PORT;
        syslog.emplace();
    }

    // Undoes a read-only mount left by makeIdentityDirReadOnly, so the next test can reset the
    // identity directory.
    void TearDown() override { undoReadOnly(); }

    void install() { sandbox::installAgent(layout); }

    // The syslog lines that the agent with `pid` sent, up to and including
    // the first that satisfies `last` (all of them when none does).
    Lines linesOf(pid_t pid, const std::function<bool(const std::string&)>& last = nullptr) {
        Lines out;
        for (const auto& r : syslog->records()) {
            if (r.pid != pid) continue;
            EXPECT_EQ(r.tag, "kivclient") << r.raw;
            // Each raw record must begin, with nothing before it, with <priority>, a time in the
            // form Jan  5 09:04:07 and kivclient[pid]: , as a syslog daemon would receive it.
            const std::regex head("<" + std::to_string(r.priority) +
                                  ">[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} kivclient\\[" +
                                  std::to_string(pid) + "\\]: ");
            EXPECT_TRUE(std::regex_search(r.raw, head, std::regex_constants::match_continuous)) << r.raw;
            out.emplace_back(r.priority, r.message);
            // The line that satisfies last is kept before the loop stops.
            if (last && last(r.message)) break;
        }
        return out;
    }

    // The start-up runs as on the router, without the shim: nothing in it
    // pauses, syncs or reboots.
    static sandbox::AgentStart unshimmed(const std::vector<std::string>& args,
                                         const std::vector<std::string>& runner = {}) {
        sandbox::AgentStart how;
        how.args = args;
        // Dropping the shim runs the agent unchanged; runner, when given, is a command that the
        // agent runs under, as valgrind is below.
        how.shim.reset();
        how.runner = runner;
        return how;
    }

    // A start-up that succeeds: waits for its last syslog line, then stops
    // the agent, which by then is on its way to the platform.
    sandbox::RunResult startUp(const sandbox::AgentStart& how, pid_t* pid = nullptr,
                               std::chrono::seconds patience = std::chrono::seconds(20)) {
        const auto agent = sandbox::startAgent(how);
        if (pid != nullptr) *pid = agent->pid();
        const pid_t p = agent->pid();
        const bool reached = syslog->waitFor(
            [&](const sandbox::SyslogRecord& r) { return r.pid == p && r.message.rfind("Platform: ", 0) == 0; },
            patience);
        // The agent is stopped whether or not the line came, so a failed start-up never outlives
        // the test; its output then goes into the failure message.
        sandbox::RunResult r = agent->stop(SIGTERM, patience);
        EXPECT_TRUE(reached) << "no start-up end; stdout:\n" << r.out << "stderr:\n" << r.err;
        // Either ending is accepted, since the agent may exit with 0 on SIGTERM or die of the
        // signal.
        EXPECT_TRUE(exitedWith(r.status, 0) || endedBySigterm(r.status)) << "status " << r.status << "\n" << r.err;
        return r;
    }

    // A start-up that fails ends by itself with exit status 1.
    sandbox::RunResult failedStartUp(pid_t* pid, const sandbox::AgentStart& how = unshimmed({"-d"})) {
        const auto agent = sandbox::startAgent(how);
        *pid = agent->pid();
        // A failed start-up must end by itself within 20 seconds; a timeout is a failure in its
        // own right.
        sandbox::RunResult r = agent->wait(std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(exitedWith(r.status, 1)) << "status " << r.status << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
        return r;
    }

public:
    void makeIdentityDirReadOnly() {
        // Binds the directory onto itself, then remounts that binding read-only. readOnly is set
        // between the two steps, so even a failed remount leaves a mount that undoReadOnly
        // removes.
        ASSERT_EQ(::mount(KIVC_DIR.c_str(), KIVC_DIR.c_str(), nullptr, MS_BIND, nullptr), 0);
        readOnly = true;
        ASSERT_EQ(::mount(nullptr, KIVC_DIR.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }
    void undoReadOnly() {
        // MNT_DETACH takes the mount away even if something in the directory is still in use.
        if (readOnly) ::umount2(KIVC_DIR.c_str(), MNT_DETACH);
        readOnly = false;
    }

protected:
    sandbox::AgentLayout layout;
    std::optional<sandbox::SyslogSink> syslog;
    bool readOnly = false;
};

TEST_F(Startup, FirstStartCreatesTheIdentityTracesEveryStepAndGoesOn) {
    install();
    pid_t pid = -1;
    const sandbox::RunResult r = startUp(unshimmed({"-d"}), &pid);

    // The first start wrote the identity file, so its password must parse; the expected trace
    // below uses it.
    const std::string password = passwordOf(GEN);
    ASSERT_EQ(password.size(), 15u) << password;

    const std::vector<std::string> expected = {
        "Checking for file /var/data/kivc/settings.kivcGen",
        "Generating KIVCGEN_FILE",
        "Password = " + password,
        "HomeDir is : /opt/kivclient",
        "ConfigDir is : /etc/settings",
        "SUScriptDir is : /etc/scripts/",
        "SUScriptPrefix is : S",
        "SUScriptSymLinkDir is : /etc/rc.d",
        "SUScriptSymLinkPrefix is : K",
        "defaultcountrycode is : XX",
        "defaultsitecode is : YY",
        "Country Code is : GB",
        "Site Code is : LDN",
        "Dev Id is : DEV001",
        "MACAddress is : 00:11:22:33:44:55",
        "Password is : " + password,
        "UUID is : ",
        "Host is : 127.0.0.1",
        "Port is : " + CLOSED_PORT,
        "Connection Type is : http",
    };
    std::vector<std::string> trace = sandbox::debugMessages(r.out);
    // What follows belongs to the rest of the agent's life.
    if (trace.size() > expected.size()) trace.resize(expected.size());
    // A trace shorter than the 20 expected lines stays whole and fails here.
    EXPECT_EQ(trace, expected) << r.out;

    const Lines syslogLines = linesOf(pid, [](const std::string& m) { return m.rfind("Platform: ", 0) == 0; });
    // Exactly three notices up to the first Platform: line: started, the device id joined as
    // country-site-devid, and the platform line.
    EXPECT_EQ(syslogLines,
              (Lines{{NOTICE, "started"}, {NOTICE, "Device id is GB-LDN-DEV001"}, {NOTICE, PLATFORM_LINE}}));
}

TEST_F(Startup, WithoutDashDTheSwitchFileAloneGetsTheTrace) {
    install();
    const sandbox::RunResult quiet = startUp(unshimmed({}));
    EXPECT_EQ(quiet.out, "");
    EXPECT_FALSE(sandbox::exists("/tmp/kivc")) << "the agent never creates the debug directory";

    // Creating the switch file also creates /tmp/kivc. The second start-up then sends its trace to
    // kivc_debug_output and finds the identity file left by the first, so its second line is File
    // exists.
    sandbox::writeFile("/tmp/kivc/debugkivc", "");
    syslog->clear();
    const sandbox::RunResult traced = startUp(unshimmed({}));
    EXPECT_EQ(traced.out, "");
    const auto trace = sandbox::debugMessages(sandbox::readFile("/tmp/kivc/kivc_debug_output"));
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0], "Checking for file /var/data/kivc/settings.kivcGen");
    EXPECT_EQ(trace[1], "File exists");
    EXPECT_EQ(trace[2], "HomeDir is : /opt/kivclient");
}

TEST_F(Startup, ExistingIdentityFileIsLeftByteForByte) {
    install();
    // A hand-made identity file with a comment, a quoted password with blanks, a CRLF line and a
    // line without =, to show that none of it is rewritten or normalised.
    const std::string identity =
        "# made at the factory\n"
        "MOD_KIVCLIENT_UUID=\n"
        "MOD_KIVCLIENT_PASSWORD=\"Keep Me 123\"\n"
        "MOD_OTHER_EXTRA=1\r\n"
        "no equals sign here\n";
    sandbox::writeFile(GEN, identity, 0600);
    const timespec past[2] = {{1600000000, 0}, {1600000000, 0}};
    // A fixed modification time in the past; any rewrite of the file would replace it.
    ASSERT_EQ(::utimensat(AT_FDCWD, GEN.c_str(), past, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(GEN.c_str(), &before), 0);

    const sandbox::RunResult r = startUp(unshimmed({"-d"}));

    EXPECT_EQ(sandbox::readFile(GEN), identity);
    struct stat after {};
    ASSERT_EQ(::stat(GEN.c_str(), &after), 0);
    // The same inode rules out a file replaced by rename, the unchanged time rules out a write in
    // place, and mode 0600 must stay.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    const auto trace = sandbox::debugMessages(r.out);
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[1], "File exists");
    // The password is traced without its quotes and with its blanks.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Password is : Keep Me 123"), trace.end()) << r.out;
    EXPECT_NE(std::find(trace.begin(), trace.end(), "UUID is : "), trace.end()) << r.out;
}

TEST_F(Startup, EmptyCountryAndSiteCodesTakeTheDefaults) {
    // An empty value takes the default XX or YY. A value of two quotes counts as empty; a blank
    // does not, and shows up in the device id as a blank before the first dash.
    const struct {
        std::string country;
        std::string site;
        std::vector<std::string> trace;
        std::string deviceLine;
    } cases[] = {
        {"",
         "",
         {"Country Code is NULL - setting to default : XX", "Site Code is NULL - setting to default : YY"},
         "Device id is XX-YY-DEV001"},
        {"",
         "LDN",
         {"Country Code is NULL - setting to default : XX", "Site Code is : LDN"},
         "Device id is XX-LDN-DEV001"},
        // Blanks are a value, not an empty one.
        {" ",
         "\"\"",
         {"Country Code is :  ", "Site Code is NULL - setting to default : YY"},
         "Device id is  -YY-DEV001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("country [" + c.country + "] site [" + c.site + "]");
        sandbox::resetRouter();
        syslog->clear();
        layout.countryCode = c.country;
        layout.siteCode = c.site;
        install();
        pid_t pid = -1;
        const sandbox::RunResult r = startUp(unshimmed({"-d"}), &pid);
        const auto trace = sandbox::debugMessages(r.out);
        const auto at = std::find(trace.begin(), trace.end(), "defaultsitecode is : YY");
        // The two lines that follow defaultsitecode must exist before they are compared.
        ASSERT_TRUE(at != trace.end() && trace.end() - at >= 3) << r.out;
        EXPECT_EQ(std::vector<std::string>(at + 1, at + 3), c.trace);
        const Lines lines = linesOf(pid);
        ASSERT_GE(lines.size(), 2u);
        // The device id line comes second, after started.
        EXPECT_EQ(lines[1], std::make_pair(NOTICE, c.deviceLine));
    }
}

TEST_F(Startup, HandledFailuresLogTheReasonAndEndWithStatusOne) {
    const std::string noKey = "Unexpected exception occurred : Map key '";
    const std::string givenIdentity = "MOD_KIVCLIENT_PASSWORD=abc\n";
    // What the identity file must be after the failure: created with a fresh password, never
    // written, or left as the case wrote it.
    enum class Identity { Created, Absent, AsGiven };
    const struct {
        const char* what;
        std::function<void(Startup&)> breakIt;
        Lines syslog;
        Identity identity;
    } cases[] = {
        {"identity directory missing",
         [](Startup&) { sandbox::removeAll(KIVC_DIR); },
         {{NOTICE, "started"}, {ERR, "File open exception: Can't open Directory /var/data/kivc"}},
         Identity::Absent},
        {"manufacturing file missing on first start",
         [](Startup&) { sandbox::removeAll(MANUF); },
         {{NOTICE, "started"}, {ERR, "File open exception: Can't open file /var/data/kivc/settings.kivcManuf"}},
         Identity::Created},
        {"system file missing",
         [](Startup&) { sandbox::removeAll(SYS); },
         {{NOTICE, "started"}, {ERR, "File open exception: Can't open file /opt/kivclient/etc/settings.kivcsys"}},
         Identity::Created},
        {"agent settings missing",
         [](Startup&) { sandbox::removeAll(SETTINGS); },
         {{NOTICE, "started"}, {ERR, "File open exception: Can't open file /opt/kivclient/etc/settings"}},
         Identity::Created},
        {"identity file cannot be written",
         [](Startup& t) { t.makeIdentityDirReadOnly(); },
         {{NOTICE, "started"}, {ERR, "File open exception: Can't open file /var/data/kivc/settings.kivcGen"}},
         Identity::Absent},
        {"country code key missing",
         [](Startup&) { sandbox::writeFile(MANUF, "MOD_KIVCLIENT_SITECODE=LDN\nMOD_KIVCLIENT_DEVID=D\n"); },
         {{NOTICE, "started"}, {ERR, noKey + "countrycode' not found"}},
         Identity::Created},
        {"connection type line without an underscore",
         [](Startup&) {
             // The connection type key here lacks the MOD_KIVCLIENT_ prefix, so the lookup of
             // conntype fails after the device id has been logged.
             sandbox::writeFile(SETTINGS, "MOD_KIVCLIENT_HOSTEDPLATFORM=h\nMOD_KIVCLIENT_PORT=1\nCONNTYPE=http\n");
         },
         {{NOTICE, "started"}, {NOTICE, "Device id is GB-LDN-DEV001"}, {ERR, noKey + "conntype' not found"}},
         Identity::Created},
        {"uuid key missing from an existing identity",
         [&](Startup&) { sandbox::writeFile(GEN, givenIdentity); },
         {{NOTICE, "started"}, {NOTICE, "Device id is GB-LDN-DEV001"}, {ERR, noKey + "uuid' not found"}},
         Identity::AsGiven},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The read-only mount of an earlier case is removed first, or the reset could not touch
        // the identity directory.
        undoReadOnly();
        sandbox::resetRouter();
        syslog->clear();
        install();
        // Each case breaks the router after a clean install, so only that one defect differs.
        c.breakIt(*this);
        pid_t pid = -1;
        const sandbox::RunResult r = failedStartUp(&pid);

        EXPECT_EQ(linesOf(pid), c.syslog);
        // The same text closes the debug trace.
        const auto trace = sandbox::debugMessages(r.out);
        ASSERT_FALSE(trace.empty());
        // The last trace line repeats the last syslog message, the reason for the failure.
        EXPECT_EQ(trace.back(), c.syslog.back().second);
        switch (c.identity) {
            case Identity::Created:
                EXPECT_EQ(passwordOf(GEN).size(), 15u) << passwordOf(GEN);
                break;
            case Identity::Absent:
                EXPECT_FALSE(sandbox::exists(GEN));
                break;
            case Identity::AsGiven:
                EXPECT_EQ(sandbox::readFile(GEN), givenIdentity);
                break;
        }
    }
}

// With the time as the only seed, every router that first starts in the same
// second would get the same password.
TEST_F(Startup, IdentitiesCreatedInTheSameSecondDiffer) {
    install();
    sandbox::removeAll(MANUF);  // the start-up ends right after creating the identity
    bool sameSecond = false;
    // Up to 10 pairs of start-ups; a pair counts only when both ended within the second in which
    // the first began, since passwords made in two different seconds would differ anyway.
    for (int attempt = 0; attempt < 10 && !sameSecond; ++attempt) {
        const time_t before = ::time(nullptr);
        pid_t pid = -1;
        failedStartUp(&pid);
        const std::string first = passwordOf(GEN);
        // Removing the identity file makes the next start-up create a new one.
        sandbox::removeAll(GEN);
        failedStartUp(&pid);
        const std::string second = passwordOf(GEN);
        sandbox::removeAll(GEN);
        if (::time(nullptr) != before) continue;
        sameSecond = true;
        ASSERT_EQ(first.size(), 15u) << first;
        ASSERT_EQ(second.size(), 15u) << second;
        EXPECT_NE(first, second);
    }
    // The test fails, rather than passes, when no pair fitted into one second.
    EXPECT_TRUE(sameSecond) << "no two start-ups fell into the same second";
}

// Kernels before 3.17 have no getrandom(): the identity then comes from
// /dev/urandom instead of failing every start.
TEST_F(Startup, IdentityIsCreatedAlsoOnAKernelWithoutGetrandom) {
    install();
    sandbox::removeAll(MANUF);  // the start-up ends right after creating the identity
    std::string passwords[2];
    for (std::string& password : passwords) {
        pid_t pid = -1;
        sandbox::AgentStart how;
        how.args = {"-d"};
        // withoutGetrandom in the shim takes getrandom away from the agent for this run.
        how.shim->withoutGetrandom = true;
        failedStartUp(&pid, how);
        // Ending on the manufacturing file error shows that the start-up got past creating the
        // identity.
        EXPECT_EQ(linesOf(pid).back(),
                  std::make_pair(ERR, std::string("File open exception: Can't open file ") + MANUF));
        password = passwordOf(GEN);
        EXPECT_EQ(password.size(), 15u) << password;
        sandbox::removeAll(GEN);
    }
    // Two runs on that path must still produce different passwords.
    EXPECT_NE(passwords[0], passwords[1]);
}

// Memory errors and leaks of the start-up, on its success path (first start,
// identity creation included) and on handled failures. The agent's own exit
// status 1 must not be mistaken for a finding, so valgrind reports through
// its own code and its log.
TEST_F(Startup, RunsCleanUnderValgrind) {
    ASSERT_TRUE(sandbox::exists("/usr/bin/valgrind")) << "scripts/install-deps.sh installs valgrind";
    const struct {
        const char* what;
        std::function<void()> breakIt;
        bool succeeds;
    } cases[] = {
        {"first start", [] {}, true},
        {"missing key", [] { sandbox::writeFile(SETTINGS, "MOD_KIVCLIENT_HOSTEDPLATFORM=h\n"); }, false},
        {"missing directory", [] { sandbox::removeAll(KIVC_DIR); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::resetRouter();
        syslog->clear();
        install();
        c.breakIt();
        // One log per case, so one case's report never reads as another's.
        const std::string log = "/tmp/valgrind-" + std::to_string(n++) + ".log";
        // --error-exitcode=101 keeps a valgrind finding apart from the agent's own exit status 1,
        // and --leak-check=full reports each leak in the log.
        const sandbox::AgentStart how =
            unshimmed({"-d"}, {"/usr/bin/valgrind", "--error-exitcode=101", "--leak-check=full", "--log-file=" + log});
        sandbox::RunResult r;
        if (c.succeeds) {
            // Stopped after its last start-up line if it is still running:
            // valgrind then reports the fatal signal, checks for leaks and
            // writes its summary before it ends.
            r = startUp(how, nullptr, std::chrono::seconds(120));
        } else {
            // A failure case ends by itself; exit status 1 means valgrind reported nothing that
            // would have turned it into 101.
            r = sandbox::startAgent(how)->wait(std::chrono::seconds(120));
            EXPECT_TRUE(exitedWith(r.status, 1)) << "status " << r.status;
        }
        const std::string report = sandbox::readFile(log);
        // HEAP SUMMARY shows that valgrind reached its end-of-run checks, and the summary line
        // must then say 0 errors.
        EXPECT_NE(report.find("HEAP SUMMARY"), std::string::npos) << report;
        EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    }
}

}  // namespace
