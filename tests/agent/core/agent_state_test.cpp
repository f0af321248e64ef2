// The agent's state file: what it holds after each event of the service
// loop and of a command's report, and that it is written only when that
// changes. The file lives in a temporary directory; the clock is the
// recorded seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent_state_file.h"
#include "core/agent_state.h"
#include "core/exceptions.h"
#include "core/service_loop.h"
#include "settings_store.h"
#include "unit/fake_client.h"
#include "unit/recorded_seams.h"
#include "unit/temp_dir.h"

namespace {

struct StopLoop {};

const char* const LOGIN_OK = R"({"ResponseMessage":"Success","AuthenticationToken":"tok"})";

class Quiet : public Response {
public:
    using Response::Response;
    void execute() override {}
};
// Reports like the whitelisted command does: its outcome and the program's
// output, encoded.
class Reports : public Response {
public:
    using Response::Response;
    void execute() override { commandCompleted("command", false, "exit%20status%203%0aline%202"); }
};
Response* declareQuiet(Aggregator* a, Client* c) { return new Quiet(a, c); }
Response* declareReports(Aggregator* a, Client* c) { return new Reports(a, c); }
const CommandEntry TABLE[] = {{"NoActivity", declareQuiet}, {"Command", declareReports}};

class AgentStateTest : public ::testing::Test {
public:
    AgentStateTest() : state(dir.file("kivclient.state")), services(&device, &client) {
        device.hostedPlatform = "platform.example";
        device.port = "8443";
        device.connType = "https";
        device.uuid = "U1";
        services.agentState = &state;
        client.setDefaultReply("\"NoActivity\"");
    }

    // The file as kivstatus reads it.
    SettingsStore file() const { return SettingsStore(dir.file("kivclient.state"), "kivclient"); }
    std::string value(const char* key) const {
        const SettingsStore f = file();
        return f.has(key) ? f.get(key) : "<missing>";
    }
    // Runs the loop until `requests` requests have been made.
    void runFor(size_t requests) {
        client.onRequest = [this, requests](const std::string&) {
            if (client.requests.size() >= requests) throw StopLoop();
        };
        EXPECT_THROW(runServiceLoop(services, client, TABLE, 2, dir.file("watcher")), StopLoop);
    }

    TempDir dir;
    RecordedSeams seams;
    Aggregator device;
    FakeClient client;
    AgentState state;
    CloudServices services;
};

TEST_F(AgentStateTest, StartWritesTheProcessAndThePlatformRootsAndReadableByAll) {
    state.started(device);
    EXPECT_EQ(state.writes(), 1u);
    EXPECT_EQ(value(statekey::PLATFORM), "https://platform.example:8443");
    EXPECT_EQ(value(statekey::REGISTERED), "true");
    EXPECT_EQ(value(statekey::PID), std::to_string(::getpid()));
    EXPECT_EQ(value(statekey::PID_START), std::to_string(processStartTime(::getpid()).value()));
    EXPECT_EQ(value(statekey::FAILURE_CLASS), "");
    EXPECT_EQ(value(statekey::FAILURES), "0");
    EXPECT_EQ(value(statekey::COMMAND), "");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("kivclient.state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(AgentStateTest, NothingIsWrittenBeforeTheStart) {
    state.loggedIn(device);
    state.failed("transport", "down", 15, device);
    state.commandCompleted("reboot", true, "");
    EXPECT_EQ(state.writes(), 0u);
    EXPECT_NE(::access(dir.file("kivclient.state").c_str(), F_OK), 0);
}

// An outage seen through the loop: each failure counts, names its class and
// its pause; the first check-in after it clears them; the login is noted.
TEST_F(AgentStateTest, OutageCountsFailuresWithTheirPauseAndACheckInEndsIt) {
    state.started(device);
    client.reply(LOGIN_OK);
    client.reply("\"NoActivity\"");
    client.fail("Couldn't connect to server");  // ends the sequence: 60 s from now on
    client.fail("Couldn't connect to server");  // the next login
    client.reply(R"({"ResponseMessage":"Nope"})");
    // After the last failure's pause: logs in and checks in from here.
    seams.onSleep = [this](unsigned) {
        if (seams.sleeps.size() == 3) {
            EXPECT_EQ(value(statekey::FAILURE_CLASS), "login_refused");
            EXPECT_EQ(value(statekey::FAILURE_MESSAGE), "Nope");
            EXPECT_EQ(value(statekey::FAILURES), "3");
            EXPECT_EQ(value(statekey::PAUSE), "60");
            EXPECT_EQ(value(statekey::PAUSE_UNTIL), std::to_string(seams.now + 60));
            client.reply(LOGIN_OK);
        }
        if (seams.sleeps.size() == 2) {
            EXPECT_EQ(value(statekey::FAILURE_CLASS), "transport");
            EXPECT_EQ(value(statekey::FAILURE_MESSAGE), "Couldn't connect to server");
            EXPECT_EQ(value(statekey::FAILURES), "2");
        }
        seams.now += 100;
    };
    runFor(8);  // login, checkin, checkin (fails), login (fails), login (refused), login, checkin, checkin
    EXPECT_EQ(value(statekey::FAILURE_CLASS), "");
    EXPECT_EQ(value(statekey::FAILURE_MESSAGE), "");
    EXPECT_EQ(value(statekey::FAILURES), "0");
    EXPECT_EQ(value(statekey::PAUSE), "");
    EXPECT_EQ(value(statekey::PAUSE_UNTIL), "");
    EXPECT_EQ(value(statekey::LAST_LOGIN), std::to_string(seams.now));
    // The check-in that failed ended a sequence: transport pauses are 60 s.
    EXPECT_THAT(seams.sleeps, ::testing::ElementsAre(60, 60, 60));
}

// Each failure class of the loop under its own name; a registration that
// succeeded is no failure.
TEST_F(AgentStateTest, FailureClassesByName) {
    struct Case {
        std::function<void(FakeClient&)> script;
        const char* failureClass;
    };
    const Case cases[] = {
        {[](FakeClient& c) { c.fail("Timeout was reached"); }, "transport"},
        {[](FakeClient& c) { c.reply("<html>"); }, "bad_answer"},
        {[](FakeClient& c) { c.reply(R"({"ResponseMessage":"Nope"})"); }, "login_refused"},
        {[](FakeClient& c) { c.raise([] { throw RegistrationException("Failed"); }); }, "registration_refused"},
        {[](FakeClient& c) {
             c.reply(LOGIN_OK);
             c.reply("\"InvalidToken\"");
         },
         "invalid_token"},
        {[](FakeClient& c) {
             c.reply(LOGIN_OK);
             c.reply("");
         },
         "unexpected"},
        {[](FakeClient& c) {
             c.raise([] { throw RegistrationException("Success"); });
             c.raise([] { throw StopLoop(); });  // the login that follows at once
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failureClass);
        AgentState fresh(dir.file("fresh.state"));
        services.agentState = &fresh;
        fresh.started(device);
        c.script(client);
        seams.onSleep = [](unsigned) { throw StopLoop(); };
        EXPECT_THROW(runServiceLoop(services, client, TABLE, 2, dir.file("watcher")), StopLoop);
        EXPECT_EQ(SettingsStore(dir.file("fresh.state"), "kivclient").get(statekey::FAILURE_CLASS), c.failureClass);
        if (*c.failureClass == '\0') {
            EXPECT_EQ(fresh.writes(), 1u) << "nothing to write";
        }
    }
}

// The check-in path stays as cheap as it was: 1,000 idle check-ins after a
// login write the file no more (the start and the login wrote it).
TEST_F(AgentStateTest, IdleCheckInsNeverWrite) {
    state.started(device);
    client.reply(LOGIN_OK);
    runFor(1001);
    EXPECT_EQ(client.requests.size(), 1001u);
    EXPECT_EQ(state.writes(), 2u);
    // Events that change nothing write nothing either.
    state.checkedIn();
    state.commandCompleted("reboot", true, "");
    const auto afterCommand = state.writes();
    state.commandCompleted("reboot", true, "");
    EXPECT_EQ(state.writes(), afterCommand);
}

TEST_F(AgentStateTest, CommandOutcomeIsDecodedOnOneLineWithItsTime) {
    state.started(device);
    client.reply(LOGIN_OK);
    client.reply("\"Command\"");
    client.reply("\"ok\"");  // the report's answer
    runFor(4);
    EXPECT_EQ(value(statekey::COMMAND), "command");
    EXPECT_EQ(value(statekey::COMMAND_SUCCESS), "false");
    EXPECT_EQ(value(statekey::COMMAND_MESSAGE), "exit status 3 line 2");
    EXPECT_EQ(value(statekey::COMMAND_TIME), std::to_string(seams.now));
    // An idle check-in is no command, and leaves the last one as it was.
    EXPECT_EQ(client.requests.back().rfind("checkin?", 0), 0u);
}

TEST(AgentStateText, CutToTheCapAtACharacterAndOnOneLine) {
    EXPECT_EQ(stateText("a\nb\r\tc\x7f"), "a b  c ");
    const std::string longAscii(500, 'x');
    EXPECT_EQ(stateText(longAscii), std::string(MAX_STATE_TEXT, 'x'));
    // A two-byte character that would straddle the cap is left out whole.
    const std::string straddling = std::string(MAX_STATE_TEXT - 1, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(stateText(straddling), std::string(MAX_STATE_TEXT - 1, 'x'));
    EXPECT_EQ(stateText("caf\xc3\xa9"), "caf\xc3\xa9");
}

// A hostile platform's text cannot add lines (keys) to the file, nor grow it.
TEST_F(AgentStateTest, HostileTextsStayOneValueEach) {
    state.started(device);
    state.failed("login_refused", "x\nMOD_KIVCLIENT_PID=1\n" + std::string(5000, 'y'), 60, device);
    state.commandCompleted("command%0aMOD_KIVCLIENT_REGISTERED%3dfalse", true, std::string(5000, 'z'));
    EXPECT_EQ(value(statekey::PID), std::to_string(::getpid()));
    EXPECT_EQ(value(statekey::REGISTERED), "true");
    EXPECT_EQ(value(statekey::FAILURE_MESSAGE).substr(0, 22), "x MOD_KIVCLIENT_PID=1 ");
    EXPECT_LE(state.written().size(), MAX_STATE_FILE);
    EXPECT_EQ(state.written().find("\n\n"), std::string::npos);
}

// Whatever stands at the name is replaced, never written through.
TEST_F(AgentStateTest, ALinkAtTheNameIsReplacedNotFollowed) {
    const std::string target = dir.write("target", "untouched");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("kivclient.state").c_str()), 0);
    state.started(device);
    EXPECT_EQ(dir.read("target"), "untouched");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("kivclient.state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(value(statekey::PLATFORM), "https://platform.example:8443");
}

// A write that fails is made again at the next event, a check-in included.
TEST_F(AgentStateTest, AFailedWriteIsMadeAgainLater) {
    AgentState lost(dir.file("missing/kivclient.state"));
    lost.started(device);
    EXPECT_EQ(lost.writes(), 0u);
    ASSERT_EQ(::mkdir(dir.file("missing").c_str(), 0755), 0);
    lost.checkedIn();
    EXPECT_EQ(lost.writes(), 1u);
    lost.checkedIn();
    EXPECT_EQ(lost.writes(), 1u);
}

}  // namespace
