// Login, check-in and completion reports on a scripted transport: the exact
// queries, what is stored, and which exception leaves each call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <stdexcept>

#include "commands/response.h"
#include "core/debug_log.h"
#include "core/exceptions.h"
#include "platform/cloud_services.h"
#include "platform/pending_reports.h"
#include "unit/fake_client.h"
#include "unit/recorded_seams.h"

using ::testing::ElementsAre;

namespace {

class PlatformCalls : public ::testing::Test {
public:
    PlatformCalls() : services(&device, &client) {
        device.uuid = "u-1";
        device.password = "pw";
        device.token = "old";
        device.countryCode = "GB";
        device.siteCode = "";
        device.devId = "D1";
        device.macAddress = "00:11";
        services.firmwareVersion = "7%2e1%0a";
        services.orbletVersion = "1%2e0%0a";
    }
    RecordedSeams seams;
    Aggregator device;
    FakeClient client;
    CloudServices services;
};

// Each case resets the token and the request list, so one login runs per case. The query is the
// same whatever the answer. A token is stored only when ResponseMessage is exactly "Success" and
// the token has none of the characters in these cases that would change a query, such as a blank
// or "&". For example, "a b" throws "Unexpected login response" and leaves "old". A wrong-case
// "success" or "Locked" comes back as the message itself. A missing or null ResponseMessage gives
// an empty message.
TEST_F(PlatformCalls, LoginQueryAndTokenCases) {
    struct Case {
        std::string answer;
        std::string token;       // afterwards
        // Null means login must return normally; otherwise it is the exact what() text expected.
        const char* loginError;  // message of LoginErrorException, or null
    };
    const Case cases[] = {
        {R"({"ResponseMessage":"Success","AuthenticationToken":"t9"})", "t9", nullptr},
        // A token that cannot travel unchanged in a query is not taken.
        {R"({"ResponseMessage":"Success"})", "old", "Unexpected login response"},
        {R"({"ResponseMessage":"Success","AuthenticationToken":"a b"})", "old", "Unexpected login response"},
        {R"({"ResponseMessage":"Success","AuthenticationToken":"x&deviceuuid=other"})", "old",
         "Unexpected login response"},
        {R"({"ResponseMessage":"Success","AuthenticationToken":"eyJ0eXAi.J9-_~+/="})", "eyJ0eXAi.J9-_~+/=", nullptr},
        {R"({"ResponseMessage":"success","AuthenticationToken":"t9"})", "old", "success"},
        {R"({"AuthenticationToken":"t9"})", "old", ""},
        {R"({"ResponseMessage":null})", "old", ""},
        {R"({"ResponseMessage":"Locked"})", "old", "Locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        device.token = "old";
        client.requests.clear();
        client.reply(c.answer);
        if (c.loginError == nullptr) {
            services.login();
        } else {
            try {
                services.login();
                ADD_FAILURE() << "no LoginErrorException";
            } catch (const LoginErrorException& e) {
                EXPECT_STREQ(e.what(), c.loginError);
            }
        }
        EXPECT_EQ(device.token, c.token);
        EXPECT_THAT(client.requests,
                    ElementsAre("login?deviceuuid=u-1&password=pw&firmware=7%2e1%0a&orbletversion=1%2e0%0a"));
        // The raw answer is kept in services.response on every path, also when login throws and
        // the token stays unchanged.
        EXPECT_EQ(services.response, c.answer);
    }
}

// Two failures that must leave token and uuid as they were. A transport failure raises
// MyExceptionTCP. An answer that is not JSON raises a plain MyException with the JSON-format
// message.
TEST_F(PlatformCalls, LoginFailuresBeforeAnythingIsStored) {
    client.fail("Couldn't connect to server");
    EXPECT_THROW(services.login(), MyExceptionTCP);
    client.reply("Success");
    try {
        services.login();
        ADD_FAILURE();
    } catch (const MyException& e) {
        // The typeid comparison requires the dynamic type to be exactly MyException, so a subclass
        // such as MyExceptionTCP, caught through the base reference, would fail here.
        EXPECT_EQ(typeid(e), typeid(MyException));
        EXPECT_STREQ(e.what(), "Bad JSON format of response");
    }
    EXPECT_EQ(device.token, "old");
    EXPECT_EQ(device.uuid, "u-1");
}

// Outcomes that do not write the identity file (the success path does, and
// is tested in the router sandbox).
TEST_F(PlatformCalls, UnknownDeviceRegistersAndRegistrationOutcomesLeaveLogin) {
    // Each case scripts two replies: "UnknownDevice" answers the login and starts a registration,
    // and the case's answer answers the register request. Failed, NotInManufactured and
    // AlreadyRegistered become the exception's message. Any other answer gives "Unexpected
    // register response": a lower-case "failed", an empty object, or a Success whose UUID holds a
    // newline. Every case ends in RegistrationException with the UUID unchanged.
    struct Case {
        std::string answer;
        std::string message;
    };
    const Case cases[] = {
        {R"({"ResponseMessage":"Failed","DeviceUUID":"x"})", "Failed"},
        {R"({"ResponseMessage":"NotInManufactured"})", "NotInManufactured"},
        {R"({"ResponseMessage":"AlreadyRegistered","DeviceUUID":"x"})", "AlreadyRegistered"},
        {R"({"ResponseMessage":"failed"})", "Unexpected register response"},
        {R"({})", "Unexpected register response"},
        // A UUID that would split its line in the identity file is refused.
        {R"({"ResponseMessage":"Success","DeviceUUID":"abc\nMOD_KIVCLIENT_PASSWORD=x"})",
         "Unexpected register response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        client.requests.clear();
        client.reply(R"({"ResponseMessage":"UnknownDevice"})");
        client.reply(c.answer);
        try {
            services.login();
            ADD_FAILURE() << "login returned";
        } catch (const RegistrationException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(device.uuid, "u-1");
        // Exactly two requests: the login, then the register. A refused registration does not lead
        // to a second login.
        ASSERT_EQ(client.requests.size(), 2u);
        // All six parameters, also the empty site code.
        EXPECT_EQ(client.requests[1],
                  "register?countrycode=GB&sitecode=&id=D1&password=pw&firmware=7%2e1%0a&macaddress=00:11");
    }
}

// Commands of the test table count their objects.
int alive = 0;
// These globals persist across tests, so each test that reads them resets both first.
int executed = 0;
// Counted tracks live objects in `alive` and runs in `executed`. The empty-response check fails if
// checkIn ever runs an object a second time, because the first run leaves "used" behind.
class Counted : public Response {
public:
    Counted(Aggregator* a, Client* c) : Response(a, c) { ++alive; }
    ~Counted() override { --alive; }
    void execute() override {
        ++executed;
        EXPECT_TRUE(response.empty());  // a new object every time
        response = "used";
    }
};
// Throws inherits the counting constructor and destructor. A command that throws therefore still
// shows whether its object was destroyed.
class Throws : public Counted {
public:
    using Counted::Counted;
    void execute() override { throw std::runtime_error("boom"); }
};
// Creators of the CommandEntry shape. The tests expect checkIn to destroy what they return, so
// `alive` is back at 0 afterwards.
Response* declareCounted(Aggregator* a, Client* c) { return new Counted(a, c); }
Response* declareThrows(Aggregator* a, Client* c) { return new Throws(a, c); }

// Two check-ins that both name "Counted" run two objects, one each, and destroy both. Each query
// carries the device's current token.
TEST_F(PlatformCalls, CheckInRunsTheNamedCommandOnceAndDestroysIt) {
    const CommandEntry table[] = {{"Counted", declareCounted}, {"Throws", declareThrows}};
    alive = executed = 0;
    client.reply("\"Counted\"");
    client.reply("\"Counted\"");
    services.checkIn(table, 2);
    services.checkIn(table, 2);
    EXPECT_EQ(executed, 2);
    EXPECT_EQ(alive, 0);
    EXPECT_THAT(client.requests, ElementsAre("checkin?deviceuuid=u-1&token=old", "checkin?deviceuuid=u-1&token=old"));

    client.reply("\"Throws\"");
    // The command's exception escapes checkIn, yet its object is destroyed and no commandcompleted
    // is sent for it. The request count stays at 3: two earlier check-ins plus this one.
    EXPECT_THROW(services.checkIn(table, 2), std::runtime_error);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(client.requests.size(), 3u);  // no report on the command's behalf

    // Only `count` entries are searched.
    client.reply("\"Throws\"");
    client.reply("\"ok\"");
    // With count 1 only "Counted" is searched, so "Throws" counts as unknown. The second scripted
    // reply answers the Unknown Command report that follows.
    services.checkIn(table, 1);
    EXPECT_EQ(
        client.requests.back(),
        "commandcompleted?deviceuuid=u-1&token=old&command=Throws&issuccess=false&errormessage=Unknown%20Command");
}

// The name is the answer minus its first and last characters, so the unquoted NoActivity becomes
// "oActivit" and misses the table. The lookup is case-sensitive, so "noactivity" misses too. An
// empty name is still reported. Every miss sends one report, with issuccess=false and an encoded
// "Unknown Command".
TEST_F(PlatformCalls, UnknownNamesAreReportedAndInvalidTokenRaises) {
    const CommandEntry table[] = {{"NoActivity", declareCounted}};
    struct Case {
        std::string answer;
        std::string reportedName;  // empty: no report
    };
    const Case cases[] = {
        {"NoActivity", "oActivit"},  // unquoted: loses first and last character
        {"\"noactivity\"", "noactivity"},
        {"\"SystemLog2\"", "SystemLog2"},
        {"\"\"", ""},
        // Echoed names are encoded: a blank would make every report fail as a
        // bad URL, and a "&" would add parameters of the platform's choosing.
        {"\"Do it&x=1\"", "Do%20it%26x%3d1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        client.requests.clear();
        client.reply(c.answer);
        client.reply("\"received\"");
        services.checkIn(table, 1);
        ASSERT_EQ(client.requests.size(), 2u);
        EXPECT_EQ(client.requests[1], "commandcompleted?deviceuuid=u-1&token=old&command=" + c.reportedName +
                                          "&issuccess=false&errormessage=Unknown%20Command");
    }

    client.requests.clear();
    // When InvalidToken is not a table entry, it raises InvalidTokenException carrying that word.
    // No report is sent, so only the check-in request was made.
    client.reply("\"InvalidToken\"");
    try {
        services.checkIn(table, 1);
        ADD_FAILURE();
    } catch (const InvalidTokenException& e) {
        EXPECT_STREQ(e.what(), "InvalidToken");
    }
    EXPECT_EQ(client.requests.size(), 1u);

    // An empty answer has no two characters to strip. checkIn lets std::out_of_range escape rather
    // than reporting anything.
    client.reply("");
    EXPECT_THROW(services.checkIn(table, 1), std::out_of_range);
}

// The table lookup comes before the InvalidToken test, so a table entry of that name runs as an
// ordinary command instead of raising.
TEST_F(PlatformCalls, TableIsSearchedBeforeTheInvalidTokenTest) {
    const CommandEntry table[] = {{"InvalidToken", declareCounted}};
    alive = executed = 0;
    client.reply("\"InvalidToken\"");
    services.checkIn(table, 1);
    EXPECT_EQ(executed, 1);
}

// An empty message still appears as "errormessage=". A message passed in already encoded ("a%20b")
// is sent unchanged. services.response is replaced by each newer answer. A transport failure
// raises MyExceptionTCP.
TEST_F(PlatformCalls, CommandCompletedQueryKeepsEmptyValuesAndReplacesResponse) {
    services.response = "earlier";
    client.reply("\"ok\"");
    services.commandCompleted("reboot", true, "");
    client.reply("{}");
    services.commandCompleted("command", false, "a%20b");
    EXPECT_THAT(
        client.requests,
        ElementsAre("commandcompleted?deviceuuid=u-1&token=old&command=reboot&issuccess=true&errormessage=",
                    "commandcompleted?deviceuuid=u-1&token=old&command=command&issuccess=false&errormessage=a%20b"));
    EXPECT_EQ(services.response, "{}");
    client.fail("Timeout was reached");
    EXPECT_THROW(services.commandCompleted("reboot", true, ""), MyExceptionTCP);
}

// Whatever a 200 answer to a report holds, the report has arrived: the
// command goes on (a Reboot reboots). Also with the trace switched on, which
// is when the answer is looked at.
TEST_F(PlatformCalls, AnyAnswerToAReportIsAcceptedAsItStands) {
    // debug_on is global, so it is saved and restored for the tests that follow. Stdout is
    // captured around each call so any trace output stays out of the test log.
    const bool debugWas = debug_on;
    for (const bool trace : {false, true}) {
        debug_on = trace;
        for (const std::string answer : {"", "x", "\"", "<html>busy</html>", "{\"ResponseMessage\":\"Success\"}"}) {
            SCOPED_TRACE(answer);
            client.reply(answer);
            testing::internal::CaptureStdout();
            EXPECT_NO_THROW(services.commandCompleted("reboot", true, ""));
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(services.response, answer);
        }
    }
    debug_on = debugWas;
}

// Half a million N's: the echoed name keeps 4082 of them plus the 14-character "...[truncated]"
// mark, encoded. 4082 + 14 = 4096 characters before encoding.
TEST_F(PlatformCalls, AnAbsurdlyLongUnknownNameIsEchoedCut) {
    const CommandEntry table[] = {{"NoActivity", declareCounted}};
    client.reply("\"" + std::string(500 * 1000, 'N') + "\"");
    client.reply("\"received\"");
    services.checkIn(table, 1);
    ASSERT_EQ(client.requests.size(), 2u);
    EXPECT_EQ(client.requests[1], "commandcompleted?deviceuuid=u-1&token=old&command=" + std::string(4082, 'N') +
                                      "%2e%2e%2e%5btruncated%5d&issuccess=false&errormessage=Unknown%20Command");
}

// Reports the transport failed to deliver: which are kept, what a late one
// looks like, and how many there may be.
class KeptReports : public PlatformCalls {
public:
    // KeptReports attaches a PendingReports store. Without one, as in PlatformCalls, a failed
    // report is not kept.
    KeptReports() { services.pendingReports = &pending; }

    // The query of a successful report with an empty message. The token defaults to "old"; resends
    // after a new login carry the token current at that time.
    std::string reportQuery(const std::string& word, const std::string& token = "old") const {
        return "commandcompleted?deviceuuid=u-1&token=" + token + "&command=" + word + "&issuccess=true&errormessage=";
    }
    // Captured syslog lines of one priority, in the order they were written.
    std::vector<std::string> syslogOf(int priority) const {
        std::vector<std::string> out;
        for (const auto& [p, message] : seams.syslogLines) {
            if (p == priority) out.push_back(message);
        }
        return out;
    }

    PendingReports pending;
};

// A report is kept only when a store is attached and the caller asks for KeepForLater. In all
// three cases the transport failure still reaches the caller. The store is emptied between cases
// so each starts from zero.
TEST_F(KeptReports, OnlyReportsOfFinishedWorkAreKeptAndTheFailureStillRaises) {
    struct Case {
        const char* name;
        bool attached;  // the calls have a store
        IfUndelivered ifUndelivered;
        bool kept;
    };
    const Case cases[] = {
        {"finished work", true, IfUndelivered::KeepForLater, true},
        {"work that follows its report", true, IfUndelivered::Forget, false},
        {"calls without a store (as before)", false, IfUndelivered::KeepForLater, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.pendingReports = c.attached ? &pending : nullptr;
        client.fail("Connection reset by peer");
        EXPECT_THROW(services.commandCompleted("command", false, "a%20b", c.ifUndelivered), MyExceptionTCP);
        ASSERT_EQ(pending.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(pending.oldest().command, "command");
            EXPECT_FALSE(pending.oldest().success);
            EXPECT_EQ(pending.oldest().message, "a%20b");
        }
        while (!pending.empty()) pending.dropOldest();
    }
}

// sendPendingReports resends under the token current at resend time, here "new". A failed resend
// keeps the report and rethrows. An answered one removes it and logs one notice. A call with
// nothing kept sends no request, which is why exactly three queries appear.
TEST_F(KeptReports, AreSentUnderTheNewTokenUntilAnsweredThenNeverAgain) {
    client.fail("Connection reset by peer");
    EXPECT_THROW(services.commandCompleted("systemlog", true, ""), MyExceptionTCP);
    device.token = "new";

    // The resend fails too: kept, and the failure reaches the caller.
    client.fail("return code : 502");
    EXPECT_THROW(services.sendPendingReports(), MyExceptionTCP);
    EXPECT_EQ(pending.size(), 1u);

    client.reply("\"ok\"");
    services.sendPendingReports();
    EXPECT_TRUE(pending.empty());
    services.sendPendingReports();  // nothing left: no request
    EXPECT_THAT(client.requests, ElementsAre(reportQuery("systemlog"), reportQuery("systemlog", "new"),
                                             reportQuery("systemlog", "new")));
    EXPECT_THAT(syslogOf(LOG_NOTICE), ElementsAre("Completion report sent after login : systemlog"));
}

// Sending CAPACITY + 2 reports that all fail gives up the two oldest, w0 and w1, each with an
// error line, so the store holds CAPACITY. One sendPendingReports call then sends w2 onwards,
// oldest first.
TEST_F(KeptReports, AreBoundedTheOldestGivenUpAndSentOldestFirst) {
    const size_t extra = 2;
    std::vector<std::string> words;
    for (size_t i = 0; i < PendingReports::CAPACITY + extra; ++i) {
        words.push_back("w" + std::to_string(i));
        client.fail("Timeout was reached");
        EXPECT_THROW(services.commandCompleted(words.back(), true, ""), MyExceptionTCP);
    }
    EXPECT_EQ(pending.size(), PendingReports::CAPACITY);
    EXPECT_THAT(syslogOf(LOG_ERR), ElementsAre("Completion report given up : w0", "Completion report given up : w1"));

    client.requests.clear();
    // A default reply lets every resend in the single call be answered, not just the first.
    client.setDefaultReply("\"ok\"");
    services.sendPendingReports();
    std::vector<std::string> expected;
    for (size_t i = extra; i < words.size(); ++i) expected.push_back(reportQuery(words[i]));
    EXPECT_EQ(client.requests, expected);
}

// A report the platform refuses every time (while it accepts logins) must not
// stop the check-ins for good: after five failed resends it is given up.
TEST_F(KeptReports, AReportRefusedAgainAndAgainIsGivenUp) {
    // The first failed send keeps the report. Each of MAX_FAILED_RESENDS failed resends raises;
    // after the last one the report is dropped with one error line. That makes 1 +
    // MAX_FAILED_RESENDS requests in all.
    client.fail("return code : 414");
    EXPECT_THROW(services.commandCompleted("command", false, "long"), MyExceptionTCP);
    for (int i = 1; i <= PendingReports::MAX_FAILED_RESENDS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pending.size(), 1u);
        client.fail("return code : 414");
        EXPECT_THROW(services.sendPendingReports(), MyExceptionTCP);
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_THAT(syslogOf(LOG_ERR), ElementsAre("Completion report given up : command"));
    EXPECT_EQ(client.requests.size(), 1u + PendingReports::MAX_FAILED_RESENDS);
}

// The command that checkIn runs keeps its failed report in the same store,
// and so does checkIn's own report of an unknown name.
TEST_F(KeptReports, CheckInSharesTheStoreWithItsCommand) {
    // Reporting's execute sends its own report through Response::commandCompleted. Both check-ins
    // below fail on their report, not on the check-in: the scripted reply answers the check-in and
    // the failure meets the report.
    struct Reporting : Response {
        using Response::Response;
        void execute() override { commandCompleted("reporting", true, ""); }
    };
    const CommandEntry table[] = {
        {"Reporting", [](Aggregator* a, Client* c) -> Response* { return new Reporting(a, c); }}};
    client.reply("\"Reporting\"");
    client.fail("Connection reset by peer");
    EXPECT_THROW(services.checkIn(table, 1), MyExceptionTCP);
    client.reply("\"Unknown\"");
    client.fail("Connection reset by peer");
    EXPECT_THROW(services.checkIn(table, 1), MyExceptionTCP);
    // Both failed reports land in the one store, in order: the command's own report, then
    // checkIn's Unknown Command report with its message already encoded.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.oldest().command, "reporting");
    pending.dropOldest();
    EXPECT_EQ(pending.oldest().command, "Unknown");
    EXPECT_EQ(pending.oldest().message, "Unknown%20Command");
}

}  // namespace
