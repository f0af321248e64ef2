// The device's identity against a hostile platform and a hostile router: what
// the agent takes from register and login answers, what it stores, who may
// read it, and what it says when it cannot store it.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "unit/case_name.h"

using agentrun::AgentRun;
using ::testing::Contains;
using testplatform::Reply;
using testplatform::Request;

namespace {

const std::string IDENTITY = "/var/data/kivc/settings.kivcGen";
const std::string ORIGINAL = "MOD_KIVCLIENT_PASSWORD=Passw0rdPassw0r\nMOD_KIVCLIENT_UUID=\n";

Reply json(const std::string& body) { return Reply{200, body}; }

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Values that would break every later query, or the identity file, if taken.
struct HostileValue {
    std::string label;
    std::string value;
};
void PrintTo(const HostileValue& v, std::ostream* os) { *os << v.label; }

std::vector<HostileValue> hostileValues() {
    return {
        {"empty", ""},
        {"blank", "a b"},
        {"ampersand", "a&deviceuuid=other"},
        {"hash", "a#b"},
        {"percent", "a%20b"},
        {"nul", std::string("a\0b", 3)},
        {"line end", "a\nMOD_KIVCLIENT_PASSWORD=evil"},
        {"10 MB", std::string(10 * 1024 * 1024, 'a')},
    };
}

class RefusedUuid : public ::testing::TestWithParam<HostileValue> {};

// A refused UUID is not stored; the agent goes on as after a failed
// registration and takes the next, valid one.
TEST_P(RefusedUuid, LeavesTheIdentityFileAndTheAgentRegistersAgainLater) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    std::vector<std::string> identityAtRegister;
    run.enrolUnknownDevice();
    int registers = 0;
    run.platform.on("register", [&](const Request&) {
        identityAtRegister.push_back(sandbox::readFile(IDENTITY));
        const std::string uuid = ++registers == 1 ? GetParam().value : "uuid-ok";
        return json(nlohmann::json{{"ResponseMessage", "Success"}, {"DeviceUUID", uuid}}.dump());
    });
    sandbox::AgentLayout layout;
    layout.withIdentity = true;
    run.start(layout);
    ASSERT_TRUE(run.waitForRequests("checkin", 1, std::chrono::seconds(30)));
    run.stop();

    ASSERT_EQ(identityAtRegister.size(), 2u);
    EXPECT_EQ(identityAtRegister[1], ORIGINAL) << "nothing of the refused answer was stored";
    EXPECT_EQ(sandbox::readFile(IDENTITY), "MOD_KIVCLIENT_PASSWORD=Passw0rdPassw0r\nMOD_KIVCLIENT_UUID=uuid-ok\n");
    for (const auto& login : run.platform.requests("login")) {
        EXPECT_THAT(login.query, ::testing::AnyOf(::testing::StartsWith("deviceuuid=&"),
                                                  ::testing::StartsWith("deviceuuid=uuid-ok&")));
    }
    EXPECT_EQ(run.platform.requests("checkin").front().query, "deviceuuid=uuid-ok&token=tok-1");
}

INSTANTIATE_TEST_SUITE_P(Identity, RefusedUuid, ::testing::ValuesIn(hostileValues()), CaseName());

class RefusedToken : public ::testing::TestWithParam<HostileValue> {};

// A refused token is a login error: the agent pauses, logs in again and never
// sends the refused token.
TEST_P(RefusedToken, IsALoginErrorAndNeverSent) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.platform.answer(
        "login",
        {json(nlohmann::json{{"ResponseMessage", "Success"}, {"AuthenticationToken", GetParam().value}}.dump()),
         json(R"({"ResponseMessage":"Success","AuthenticationToken":"tok.2~+/="})")});
    run.platform.answer("checkin", {json("\"NoActivity\"")});
    run.start(sandbox::registeredDevice("U1"));
    ASSERT_TRUE(run.waitForRequests("checkin", 2, std::chrono::seconds(30)));
    run.stop();

    for (const auto& checkin : run.platform.requests("checkin")) {
        EXPECT_EQ(checkin.query, "deviceuuid=U1&token=tok.2~+/=");
    }
    if (GetParam().value.size() > 1024 * 1024) {
        // Longer than any answer the agent reads: a transport failure.
        EXPECT_EQ(run.countMessage("TCP exception  : Answer larger than 1048576 bytes", sandbox::DAEMON_ERR), 1);
    } else {
        EXPECT_EQ(run.countMessage("Login Error Response is : Unexpected login response", sandbox::DAEMON_ERR), 1);
        EXPECT_THAT(run.shimLog(), Contains("sleep 60"));
    }
}

std::vector<HostileValue> hostileTokens() {
    auto values = hostileValues();
    values.push_back({"513 characters", std::string(513, 't')});
    return values;
}

INSTANTIATE_TEST_SUITE_P(Identity, RefusedToken, ::testing::ValuesIn(hostileTokens()), CaseName());

TEST(IdentityE2E, LongestUuidAndTokenAreTaken) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    const std::string uuid(64, 'u');
    const std::string token(512, 't');
    run.enrolUnknownDevice(token);
    run.platform.answer("register",
                        {json(nlohmann::json{{"ResponseMessage", "Success"}, {"DeviceUUID", uuid}}.dump())});
    run.start();
    ASSERT_TRUE(run.waitForRequests("checkin", 1));
    run.stop();
    EXPECT_EQ(run.platform.requests("checkin").front().query, "deviceuuid=" + uuid + "&token=" + token);
}

// The identity file is what the device logs in with: root's alone, whatever
// the umask the agent was started with, also after registration rewrote it.
TEST(IdentityE2E, IdentityFileIsRootOnlyFromTheFirstStartOn) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.enrolUnknownDevice();
    mode_t atRegister = 0;
    run.platform.on("register", [&](const Request&) {
        atRegister = modeOf(IDENTITY);
        return json(R"({"ResponseMessage":"Success","DeviceUUID":"uuid-1"})");
    });
    const mode_t umask = ::umask(0);
    run.start();
    ::umask(umask);
    ASSERT_TRUE(run.waitForRequests("checkin", 1));
    run.stop();
    EXPECT_EQ(atRegister, 0600u) << "as created at the first start";
    EXPECT_EQ(modeOf(IDENTITY), 0600u) << "after registration";
}

TEST(IdentityE2E, AnOlderReadableIdentityFileBecomesRootOnlyAtRegistration) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.enrolUnknownDevice();
    run.platform.answer("register", {json(R"({"ResponseMessage":"Success","DeviceUUID":"uuid-1"})")});
    sandbox::AgentLayout layout;
    layout.withIdentity = true;
    run.prepare = [] { ::chmod(IDENTITY.c_str(), 0644); };
    run.start(layout);
    ASSERT_TRUE(run.waitForRequests("checkin", 1));
    run.stop();
    EXPECT_EQ(modeOf(IDENTITY), 0600u);
}

// Today the device would silently register again at its next start and be
// told "AlreadyRegistered" for ever: the operator must see why.
TEST(IdentityE2E, AUuidThatCannotBeSavedIsLoggedAsAnError) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.enrolUnknownDevice();
    run.platform.answer("register", {json(R"({"ResponseMessage":"Success","DeviceUUID":"uuid-1"})")});
    sandbox::AgentLayout layout;
    layout.withIdentity = true;
    run.prepare = [] {
        ASSERT_EQ(::mount("/var/data/kivc", "/var/data/kivc", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, "/var/data/kivc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    };
    run.start(layout);
    const bool checkedIn = run.waitForRequests("checkin", 1);
    run.stop();
    ::umount("/var/data/kivc");
    ASSERT_TRUE(checkedIn) << "the device goes on with the UUID it was given";
    EXPECT_EQ(run.countMessage("Can't save the device UUID to /var/data/kivc/settings.kivcGen: Read-only file system",
                               sandbox::DAEMON_ERR),
              1);
    EXPECT_EQ(sandbox::readFile(IDENTITY), ORIGINAL);
    EXPECT_EQ(run.platform.requests("checkin").front().query, "deviceuuid=uuid-1&token=tok-1");
}

// A crash or a power cut during a save leaves its temporary file; the next
// start removes it, and only it.
TEST(IdentityE2E, LeftoversOfAnInterruptedSaveAreRemovedAtStart) {
    KIV_REQUIRE_SANDBOX();
    AgentRun run;
    run.platform.answer("login", {json(R"({"ResponseMessage":"Success","AuthenticationToken":"tok-1"})")});
    run.platform.answer("checkin", {json("\"NoActivity\"")});
    const std::vector<std::string> leftovers = {"/var/data/kivc/settings.kivcGen.tmpA1b2C3",
                                                "/var/data/kivc/settings.kivcGen.tmpzzzzzz"};
    const std::vector<std::string> others = {"/var/data/kivc/settings.kivcGen.tmpshort",
                                             "/var/data/kivc/notes.tmpA1b2C3", "/var/data/kivc/settings.kivcManuf"};
    run.prepare = [&] {
        for (const auto& f : leftovers) sandbox::writeFile(f, "MOD_KIVCLIENT_PASSWORD=half", 0600);
        sandbox::writeFile(others[0], "kept");
        sandbox::writeFile(others[1], "kept");
    };
    run.start(sandbox::registeredDevice("U1"));
    ASSERT_TRUE(run.waitForRequests("checkin", 1));
    run.stop();
    for (const auto& f : leftovers) EXPECT_FALSE(sandbox::exists(f)) << f;
    for (const auto& f : others) EXPECT_TRUE(sandbox::exists(f)) << f;
}

}  // namespace
