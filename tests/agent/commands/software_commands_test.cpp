// What the package commands do before they touch the router: the checks of
// the platform's answer, and the meaning of the firmware tool's end. Answers
// that pass the checks are exercised in the router sandbox (*_e2e.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "commands/install_new_app.h"
#include "core/exceptions.h"
#include "unit/case_name.h"
#include "unit/fake_client.h"
#include "unit/instructions.h"

namespace {

using nlohmann::json;

// One package command and the platform answer it meets. declare builds the command, endpoint is
// the path of the first request, word is the command's name in the report, and answer is the JSON
// text the fake client returns first.
struct Case {
    const char* label;
    Response* (*declare)(Aggregator*, Client*);
    std::string endpoint;
    std::string word;
    std::string answer;
};

using instructions::MODULE_GUID;
using instructions::removal;

// This URL is never fetched here, because Rejected allows exactly two requests and neither of them
// is a download.
const std::string PACKAGE = "http://127.0.0.1:1/p.tgz";

json module(const std::string& name, const std::string& app, const std::string& type) {
    return instructions::modulePackage(name, PACKAGE, app, type);
}
json firmware(const std::string& version) {
    return instructions::firmwarePackage("fw", PACKAGE, "Firmware 7.2", version);
}
json orblet(const std::string& app, const std::string& type) { return module("agent", app, type); }
// without and changed take the JSON by value. Each case edits its own copy, and the base
// instructions from module or orblet stay unchanged.
json without(json instructions, const char* member) {
    instructions.erase(member);
    return instructions;
}
json changed(json instructions, const char* member, const json& value) {
    instructions[member] = value;
    return instructions;
}

// These base cases have an empty label and an empty answer. with() fills both in for each
// instantiated case.
const Case kInstall{"", declareInstallNewApp, "getnewapppackage", "installnewapp", ""};
const Case kUninstall{"", declareUninstallApp, "getuninstallapp", "uninstallapp", ""};
const Case kUpdate{"", declareUpdateOrblet, "getorbletpackage", "updateorblet", ""};

// The answer is serialised with dump(), so the fake client replies with the same text the platform
// would send.
Case with(const Case& base, const char* label, const json& answer) {
    Case c = base;
    c.label = label;
    c.answer = answer.dump();
    return c;
}

// Lets gtest print a failing parameter as, for example, "installnewapp empty GUID" instead of raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.word << " " << c.label; }

class Rejected : public ::testing::TestWithParam<Case> {};

// A missing member or a name that could leave its directory or reach the
// shell as code: one failed report, and nothing else (no download request,
// no second platform call).
TEST_P(Rejected, ReportsInvalidMessageAndStops) {
    const Case& c = GetParam();
    Aggregator aggregator;
    aggregator.uuid = "U-1";
    aggregator.token = "T-1";
    FakeClient client;
    // The first reply answers the package request. The second ("ok") answers the commandcompleted
    // report.
    client.reply(c.answer);
    client.reply("\"ok\"");
    std::unique_ptr<Response> command(c.declare(&aggregator, &client));
    command->execute();
    // Two requests means one fetch and one report. A download or a second platform call would make
    // three.
    ASSERT_EQ(client.requests.size(), 2u) << c.label;
    EXPECT_EQ(client.requests[0], c.endpoint + "?deviceuuid=U-1&token=T-1");
    // The error message arrives URL-encoded, with the blank as %20, after issuccess=false.
    EXPECT_EQ(client.requests[1], "commandcompleted?deviceuuid=U-1&token=T-1&command=" + c.word +
                                      "&issuccess=false&errormessage=Invalid%20Message");
}

// Each case becomes its own test, and the unit helper CaseName() builds the test names.
INSTANTIATE_TEST_SUITE_P(
    PackageCommands, Rejected,
    ::testing::Values(
        with(kInstall, "empty object", json::object()),
        with(kInstall, "no package URL", without(module("i", "a", "tgz"), "InstallationPackage")),
        with(kInstall, "AppName not a string",
             {{"InstallationName", "i"},
              {"InstallationGUID", MODULE_GUID},
              {"InstallationPackage", PACKAGE},
              {"AppName", 5}}),
        with(kInstall, "empty GUID",
             {{"InstallationName", "i"}, {"InstallationGUID", ""}, {"InstallationPackage", PACKAGE}, {"AppName", "a"}}),
        with(kInstall, "installation climbs", module("..", "pkg", "tgz")),
        with(kInstall, "installation with a slash", module("../../etc", "pkg", "tgz")),
        with(kInstall, "installation with a blank", module("my inst", "pkg", "tgz")),
        with(kInstall, "app name runs a command", module("inst", "p;touch /tmp/pwned", "tgz")),
        with(kInstall, "app name is a dot", module("inst", ".", "tgz")),
        with(kInstall, "app type runs a command", module("inst", "pkg", "tgz$(reboot)")),
        with(kInstall, "app type with a slash", module("inst", "pkg", "/../../x")),
        with(kInstall, "firmware version climbs", firmware("../../etc/passwd")),
        with(kInstall, "firmware version runs a command", firmware("1;reboot")),
        with(kUninstall, "empty object", json::object()),
        with(kUninstall, "no GUID", without(removal("inst"), "InstallationGUID")),
        with(kUninstall, "installation climbs", removal("../../")),
        with(kUninstall, "installation is ..", removal("..")),
        with(kUninstall, "installation runs a command", removal("x;rm -rf /")),
        with(kUpdate, "no InstallationName", without(orblet("kivclient", "tgz"), "InstallationName")),
        with(kUpdate, "empty GUID", changed(orblet("kivclient", "tgz"), "InstallationGUID", "")),
        with(kUpdate, "app name climbs", orblet("..", "tgz")),
        with(kUpdate, "app type with a blank", orblet("kivclient", "t gz"))),
    CaseName());

// An answer that is not JSON leaves the command as the agent's exception,
// before any report.
TEST(PackageCommands, AnswerThatIsNotJsonRaisesWithoutReport) {
    // Only one reply is queued. A request count of 1 shows that no report followed the parse
    // failure.
    for (const Case& c : {kInstall, kUninstall, kUpdate}) {
        Aggregator aggregator;
        FakeClient client;
        client.reply("<html>busy</html>");
        std::unique_ptr<Response> command(c.declare(&aggregator, &client));
        EXPECT_THROW(command->execute(), MyException) << c.word;
        EXPECT_EQ(client.requests.size(), 1u) << c.word;
    }
}

// status is a raw wait status, so the exit code sits in bits 8–15. For example, 3 << 8 = 768 is
// exit code 3, which maps to "Image file not found". Codes with no message of their own (7, 127)
// fall to "Unknown error".
TEST(FirmwareVerdict, FollowsTheToolsExitCode) {
    const struct {
        int status;
        bool success;
        const char* message;
    } cases[] = {
        {0, true, "Success"},
        {1 << 8, false, "Operation%20Aborted"},
        {2 << 8, false, "Internal%20Error"},
        {3 << 8, false, "Image%20file%20not%20found"},
        {4 << 8, false, "Invalid%20image%20file"},
        {7 << 8, false, "Unknown%20error"},
        {127 << 8, false, "Unknown%20error"},  // the shell did not find the tool
        {-1, false, "Unknown%20error"},        // could not be waited for
        // Killed by a signal: the exit-code bits are zero, yet it failed.
        {SIGKILL, false, "Unknown%20error"},
        {SIGSEGV | 0x80, false, "Unknown%20error"},
    };
    // The status is streamed with each expectation, so a failure names its case.
    for (const auto& c : cases) {
        const FirmwareVerdict v = firmwareVerdict(c.status);
        EXPECT_EQ(v.success, c.success) << c.status;
        EXPECT_EQ(v.message, c.message) << c.status;
    }
}

}  // namespace
