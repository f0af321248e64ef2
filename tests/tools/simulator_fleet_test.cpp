// The simulator with many devices at once, in-process on loopback: kept-alive
// connections, a fleet registered by pattern, platform outages and the
// request rate over time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "outage.h"
#include "sandbox/sandbox.h"
#include "sim_client.h"
#include "simulator.h"
#include "unit/case_name.h"
#include "unit/temp_dir.h"

using simtest::Answer;
using simtest::json;
using simtest::SimClient;

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets its own in-process simulator with its data in a temporary folder and nothing
// saved, plus an admin client on its HTTP port.
class FleetTest : public ::testing::Test {
protected:
    // The HTTP port is always 0, a free one. HTTPS stays on only when the caller set its port to
    // 0, which also picks a free port; any other value turns it off. Callers that start again must
    // first reset admin and sim.
    void start(kivsim::Options o = {}) {
        o.httpPort = 0;
        if (o.httpsPort != 0) o.httpsPort = -1;
        o.dataDir = dir.path();
        o.persist = false;
        sim = std::make_unique<kivsim::Simulator>(o);
        sim->start();
        // Made after start(), because httpPort() names the port that was actually bound only once
        // the server runs.
        admin = std::make_unique<SimClient>("127.0.0.1", sim->httpPort());
    }
    void SetUp() override { start(); }

    // Registers `count` devices GB-FLT-R0001... and returns them.
    json fleet(int count) {
        // Registers the devices through POST /admin/fleet and returns the "devices" array of the
        // answer, each entry holding at least name, uuid and password.
        const Answer a = admin->admin(
            "POST", "fleet",
            json({{"count", count}, {"countryCode", "GB"}, {"siteCode", "FLT"}, {"devIdPrefix", "R"}}).dump());
        EXPECT_EQ(a.status, 200) << a.body;
        return a.asJson()["devices"];
    }
    // The window runs from `since` to one millisecond past now, cut into buckets of bucketMs; for
    // example since 1000, until 1250 and 100 ms give (250 + 99) / 100 = 3 buckets.
    json rate(long long since, long bucketMs) {
        return admin->adminJson("GET", "rate?since=" + std::to_string(since) +
                                           "&until=" + std::to_string(kivsim::epochMs() + 1) +
                                           "&bucketMs=" + std::to_string(bucketMs));
    }
    // Only the counters of the HTTP listener; the KeepAlive test reads the "https" ones directly.
    json server() { return admin->adminJson("GET", "server")["http"]; }

    // Members are destroyed in reverse order, so the admin client goes first, then the simulator,
    // and the folder holding its data goes last.
    TempDir dir;
    std::unique_ptr<kivsim::Simulator> sim;
    std::unique_ptr<SimClient> admin;
};

// A device as a router holds it: one kept-alive connection for everything.
struct KeptAliveDevice {
    // The uuid and password are taken from a fleet entry; converting them to strings throws if the
    // entry lacks them or holds other types.
    KeptAliveDevice(int port, const json& d, bool https = false)
        : http(std::string(https ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port)),
          uuid(d["uuid"]),
          password(d["password"]) {
        // With keep-alive, every request of this device reuses one TCP connection for as long as
        // the server keeps it open.
        http.set_keep_alive(true);
        http.enable_server_certificate_verification(false);
        http.set_read_timeout(20);
    }
    // Keeps the body in `last` ("" when nothing came back) and returns the status, or -1 with no
    // answer.
    int get(const std::string& target) {
        auto r = http.Get(("/api/devices/" + target).c_str());
        last = r ? r->body : "";
        return r ? r->status : -1;
    }
    // Succeeds only with status 200 and a non-empty token, which is kept for the check-ins that
    // follow.
    bool login() {
        if (get("login?deviceuuid=" + uuid + "&password=" + password + "&firmware=7&orbletversion=1") != 200)
            return false;
        token = json::parse(last, nullptr, false).value("AuthenticationToken", "");
        return !token.empty();
    }
    // Counts as a success only with an exact "\"NoActivity\"" body, so a queued command or an
    // InvalidToken answer counts as a failure too.
    bool checkin() { return get("checkin?deviceuuid=" + uuid + "&token=" + token) == 200 && last == "\"NoActivity\""; }

    httplib::Client http;
    std::string uuid, password, token, last;
};

// ---- connections ------------------------------------------------------------

class KeepAlive : public FleetTest, public ::testing::WithParamInterface<bool> {
protected:
    // Parameter true runs HTTPS on a free port; false turns HTTPS off. The admin client also keeps
    // its connection alive, so its requests share one connection.
    void SetUp() override {
        kivsim::Options o;
        o.httpsPort = GetParam() ? 0 : -1;
        start(o);
        admin->raw().set_keep_alive(true);
    }
};

// One login and 49 check-ins make the 50 logged requests; admin requests are not logged. All 50
// carry the same client, so they came over one connection. Over HTTP the admin's kept-alive
// connection counts too, giving 2; over HTTPS only the device connects, giving 1.
TEST_P(KeepAlive, OneConnectionServesEveryRequestItsClientSends) {
    const bool https = GetParam();
    const json d = fleet(1)[0];
    KeptAliveDevice device(https ? sim->httpsPort() : sim->httpPort(), d, https);
    ASSERT_TRUE(device.login());
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(device.checkin()) << i << ": " << device.last;

    const json logged = admin->adminJson("GET", "requests");
    ASSERT_EQ(logged.size(), 50u);
    std::set<std::string> clients;
    for (const auto& e : logged) clients.insert(e["client"].get<std::string>());
    EXPECT_EQ(clients.size(), 1u) << logged.dump();
    const json counters = admin->adminJson("GET", "server")[https ? "https" : "http"];
    EXPECT_EQ(counters["acceptedConnections"], https ? 1 : 2) << "the device's connection (and the admin's)";
}

// Names the two instances with Http and Https suffixes instead of numbers.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, KeepAlive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// 200 devices, each holding its connection open between check-ins, are all
// served at the same time: none waits for another's connection to close.
TEST_F(FleetTest, TwoHundredKeptAliveDevicesCheckInSideBySide) {
    // fleet(200) names GB-FLT-R0001 to R0200; the assert stops here if the fleet call was refused.
    const json devices = fleet(200);
    ASSERT_EQ(devices.size(), 200u);
    const long long since = kivsim::epochMs();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const auto& d : devices) {
        // Each thread gets its own copy of the fleet entry. It shares only failures, counted
        // atomically, and the simulator.
        threads.emplace_back([&, d] {
            KeptAliveDevice device(sim->httpPort(), d);
            if (!device.login()) ++failures;
            // Five check-ins 100 ms apart keep every connection open for about half a second, so
            // all 200 overlap.
            for (int i = 0; i < 5; ++i) {
                if (!device.checkin()) ++failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);

    const json counters = server();
    // A peak of at least 200 open connections shows that every device was connected at once; no
    // waiting connections means none was held back by a connection limit.
    EXPECT_GE(counters["peakOpenConnections"], 200);
    EXPECT_EQ(counters["waitingConnections"], 0);
    const json r = rate(since, 1000);
    // Each device sends one login and five check-ins, so 200 × 6 = 1200 requests, and each of the
    // 200 devices counts as checked in.
    EXPECT_EQ(r["requests"], 200 * 6);
    EXPECT_EQ(r["failed"], 0);
    EXPECT_EQ(r["devicesCheckedIn"], 200);
}

// At most two connections are served at once, and a connection idle for 1 s is closed, which frees
// its place.
TEST_F(FleetTest, AConnectionBeyondTheCapWaitsUntilAnotherCloses) {
    kivsim::Options o;
    o.maxConnections = 2;
    o.idleTimeoutSeconds = 1;
    // The old client and simulator are destroyed before a simulator with the new options starts.
    admin.reset();
    sim.reset();
    start(o);
    // The admin client does not keep its connections alive, so the one used for the fleet closes
    // after its answer.
    const json devices = fleet(3);  // the admin's connection has closed (no keep-alive)
    // At most one open connection, the one of this query itself, means both places are free before
    // the devices connect.
    ASSERT_TRUE(sandbox::eventually([&] { return server()["openConnections"] <= 1; }));
    KeptAliveDevice a(sim->httpPort(), devices[0]), b(sim->httpPort(), devices[1]), c(sim->httpPort(), devices[2]);
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    const auto t0 = Clock::now();
    // a and b hold both places on kept-alive connections, so c's login has to wait until one of
    // them idles out after 1 s; the 500 ms lower bound shows it did wait.
    ASSERT_TRUE(c.login()) << "served once an idle connection timed out";
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));
}

// ---- a fleet by pattern -------------------------------------------------------

TEST_F(FleetTest, FleetRegistersDevicesByPatternWithWorkingPasswords) {
    // Names are country, site, prefix and the number counted from 1 with four digits.
    const json devices = fleet(200);
    ASSERT_EQ(devices.size(), 200u);
    EXPECT_EQ(devices[0]["name"], "GB-FLT-R0001");
    EXPECT_EQ(devices[199]["name"], "GB-FLT-R0200");
    EXPECT_EQ(admin->adminJson("GET", "devices").size(), 200u);
    for (const auto& d : {devices[0], devices[199]}) {
        const std::string token = admin->login(d["uuid"], d["password"]);
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(admin->checkin(d["uuid"], token), "\"NoActivity\"") << "no commands are queued for a fleet";
    }
    // Taken names change nothing.
    const Answer again =
        admin->admin("POST", "fleet", R"({"count":300,"countryCode":"GB","siteCode":"FLT","devIdPrefix":"R"})");
    // A second fleet of 300 would reuse the taken names R0001 to R0200, so the whole request is
    // refused and not even the 100 new names are added.
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(admin->adminJson("GET", "devices").size(), 200u);

    // "first" sets the starting number, "digits" the padding, and "password" one password shared
    // by every device of the fleet.
    const json custom = admin->adminJson("POST", "fleet", json::parse(R"({"count":2,"countryCode":"DE","siteCode":"MUC",
                                                         "devIdPrefix":"X-","first":99,"digits":2,"password":"pw"})"));
    EXPECT_EQ(custom["devices"][0]["name"], "DE-MUC-X-99");
    EXPECT_EQ(custom["devices"][1]["name"], "DE-MUC-X-100") << "numbers wider than the digits are not cut";
    EXPECT_FALSE(admin->login(custom["devices"][1]["uuid"], "pw").empty());
}

TEST_F(FleetTest, FleetCanBeAdmittedToRegisterThemselves) {
    // Turns on the manufactured list, so only devices listed in it may register.
    ASSERT_EQ(admin->admin("PUT", "manufactured", R"({"required":true})").status, 200);
    // With register false and manufactured true the devices are only added to the manufactured
    // list; the default prefix is DEV with four digits, as GB-FLT-DEV0005 shows.
    const json listed = admin->adminJson(
        "POST", "fleet",
        json::parse(R"({"count":5,"countryCode":"GB","siteCode":"FLT","register":false,"manufactured":true})"));
    ASSERT_EQ(listed["devices"].size(), 5u);
    EXPECT_EQ(listed["devices"][4]["name"], "GB-FLT-DEV0005");
    EXPECT_EQ(admin->adminJson("GET", "devices"), json::array()) << "admitted, not registered";
    // DEV0005 was admitted and registers; DEV0006 lies past the count of 5 and is refused.
    EXPECT_FALSE(admin->registerDevice("GB", "FLT", "DEV0005", "pw").empty());
    EXPECT_TRUE(admin->registerDevice("GB", "FLT", "DEV0006", "pw").empty()) << "not in the manufactured list";
}

TEST_F(FleetTest, BadFleetsAreRefused) {
    // Refused in turn: no count, a count of 0, one above 100000, no country code, 13 digits, a
    // fleet neither registered nor admitted, an unknown key, and an array instead of an object.
    for (const char* bad : {
             R"({"countryCode":"GB","siteCode":"FLT"})",
             R"({"count":0,"countryCode":"GB","siteCode":"FLT"})",
             R"({"count":100001,"countryCode":"GB","siteCode":"FLT"})",
             R"({"count":2,"siteCode":"FLT"})",
             R"({"count":2,"countryCode":"GB","siteCode":"FLT","digits":13})",
             R"({"count":2,"countryCode":"GB","siteCode":"FLT","register":false})",
             R"({"count":2,"countryCode":"GB","siteCode":"FLT","size":2})",
             R"([{"count":2,"countryCode":"GB","siteCode":"FLT"}])",
         }) {
        const Answer a = admin->admin("POST", "fleet", bad);
        EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
    }
    // None of the refused fleets left a device behind.
    EXPECT_EQ(admin->adminJson("GET", "devices"), json::array());
}

TEST_F(FleetTest, ScenarioFleetIsAllOrNothing) {
    // The fleet's default names GB-FLT-DEV0001 to DEV0003 include the listed device DEV0002, so
    // the whole scenario is refused.
    const std::string clash = R"({"devices":[{"countryCode":"GB","siteCode":"FLT","devId":"DEV0002","password":"p"}],
                                 "fleet":{"count":3,"countryCode":"GB","siteCode":"FLT"}})";
    EXPECT_EQ(admin->admin("POST", "scenario", clash).status, 400);
    EXPECT_EQ(admin->adminJson("GET", "devices"), json::array());

    // "fleet" may also be an array of fleets; the scenario is given as a file to a restarted
    // simulator.
    const std::string scenario = dir.write("fleet.json", R"({"fleet":[
        {"count":3,"countryCode":"GB","siteCode":"FLT","password":"same"},
        {"count":2,"countryCode":"GB","siteCode":"NEW","register":false,"manufactured":true}]})");
    kivsim::Options o;
    o.scenarioFile = scenario;
    admin.reset();
    sim.reset();
    start(o);
    const json devices = admin->adminJson("GET", "devices");
    // Only the first entry registers devices (3, sharing the password "same"); the second only
    // adds 2 to the manufactured list.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_FALSE(admin->login(admin->adminJson("GET", "devices/GB-FLT-DEV0003")["uuid"], "same").empty());
    EXPECT_EQ(admin->adminJson("GET", "manufactured")["devices"].size(), 2u);
}

// ---- outages ----------------------------------------------------------------

struct OutageCase {
    // Used only to name each parameterized case.
    const char* name;
    const char* body;
    int status;             // what the device sees during the outage; -1: no answer
    bool answeredAtTheEnd;  // held and then answered normally
};

// Each outage lasts 600 ms; "drop" is the mode when none is given, and "status" answers 503 unless
// a status is named.
const OutageCase OUTAGES[] = {
    {"Drop", R"({"ms":600,"mode":"drop"})", -1, false},
    {"DropIsTheDefault", R"({"ms":600})", -1, false},
    {"Status503", R"({"ms":600,"mode":"status"})", 503, false},
    {"StatusGiven", R"({"ms":600,"mode":"status","status":500})", 500, false},
    {"Hold", R"({"ms":600,"mode":"hold"})", 200, true},
};

// Lets gtest print the case by its name in messages instead of as raw bytes.
void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class Outages : public FleetTest, public ::testing::WithParamInterface<OutageCase> {};

// The token is fetched before the outage starts and must still work after it has ended.
TEST_P(Outages, EveryDeviceRequestFailsUntilTheOutageEnds) {
    const OutageCase& c = GetParam();
    const json d = fleet(1)[0];
    const std::string token = admin->login(d["uuid"], d["password"]);
    const std::string checkin = "checkin?deviceuuid=" + d["uuid"].get<std::string>() + "&token=" + token;
    // A file in the download folder, so downloads can be tried during the outage.
    dir.write("files/f.bin", "F");

    const json started = admin->adminJson("POST", "outage", json::parse(c.body));
    ASSERT_EQ(started["active"], true) << started.dump();
    const auto t0 = Clock::now();
    const Answer during = admin->device(checkin);
    EXPECT_EQ(during.status, c.status) << during.body;
    // In hold mode the request waits for the rest of the 600 ms and then gets its normal answer;
    // 500 ms leaves room for the time taken since the outage began.
    if (c.answeredAtTheEnd) {
        EXPECT_EQ(during.body, "\"NoActivity\"");
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500)) << "held until the end";
    } else {
        // During a failing outage downloads fail the same way, while the admin interface still
        // answers.
        EXPECT_EQ(admin->get("/files/f.bin").status, c.status) << "downloads are down too";
        EXPECT_EQ(admin->adminJson("GET", "outage")["active"], true) << "the admin interface keeps answering";
    }
    // Waits until the outage has ended by itself; nothing here ends it.
    ASSERT_TRUE(sandbox::eventually([&] { return admin->adminJson("GET", "outage")["active"] == false; }));
    EXPECT_EQ(admin->device(checkin).body, "\"NoActivity\"") << "after the outage the token still works";

    // The filter leaves the two check-ins: the one during the outage, marked with "outage", and
    // the one after it.
    const json logged = admin->adminJson("GET", "requests?endpoint=checkin");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].contains("outage")) << logged[0].dump();
    EXPECT_FALSE(logged[1].contains("outage"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Outages, ::testing::ValuesIn(OUTAGES), CaseName());

// A 60 s hold is ended after 300 ms from a second client, because the admin client is blocked in
// the held login meanwhile.
TEST_F(FleetTest, OutageCanEndEarlyAndReleasesHeldRequests) {
    const json d = fleet(1)[0];
    admin->admin("POST", "outage", R"({"ms":60000,"mode":"hold"})");
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SimClient other("127.0.0.1", sim->httpPort());
        other.admin("DELETE", "outage");
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(admin->login(d["uuid"], d["password"]).empty());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    ender.join();
    // Once ended, the outage state is exactly {"active":false}, with no leftover fields.
    EXPECT_EQ(admin->adminJson("GET", "outage"), json({{"active", false}}));
}

TEST_F(FleetTest, BadOutagesAreRefused) {
    // Refused: no length, a length of 0, an unknown mode, a status with drop mode, status 99, an
    // unknown key, and the length as a string.
    for (const char* bad :
         {R"({})", R"({"ms":0})", R"({"ms":1000,"mode":"down"})", R"({"ms":1000,"mode":"drop","status":503})",
          R"({"ms":1000,"mode":"status","status":99})", R"({"ms":1000,"length":5})", R"({"ms":"1000"})"}) {
        const Answer a = admin->admin("POST", "outage", bad);
        EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
    }
    EXPECT_EQ(admin->adminJson("GET", "outage")["active"], false);
}

// ---- requests over time -----------------------------------------------------

TEST_F(FleetTest, RateCountsRequestsPerBucketEndpointAndOutcome) {
    // Three devices log in and check in twice each. One check-in with a stale token and one during
    // a status outage follow.
    const json devices = fleet(3);
    const long long since = kivsim::epochMs();
    std::vector<std::string> tokens;
    for (const auto& d : devices) tokens.push_back(admin->login(d["uuid"], d["password"]));
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < devices.size(); ++i) admin->checkin(devices[i]["uuid"], tokens[i]);
    }
    admin->checkin(devices[0]["uuid"], "stale");  // "InvalidToken" is no check-in
    admin->admin("POST", "outage", R"({"ms":60000,"mode":"status"})");
    admin->checkin(devices[0]["uuid"], tokens[0]);
    admin->admin("DELETE", "outage");

    // 3 logins + 6 check-ins + 1 stale + 1 during the outage = 11 requests. Only the outage one
    // failed, and the stale and failed check-ins add no device, so 3 devices checked in.
    const json r = rate(since, 100);
    EXPECT_EQ(r["requests"], 3 + 6 + 1 + 1) << "admin requests are not counted";
    EXPECT_EQ(r["failed"], 1);
    EXPECT_EQ(r["devicesCheckedIn"], 3) << "each device once";
    const json& b = r["buckets"];
    auto sum = [](const json& a) {
        long n = 0;
        for (const auto& v : a) n += v.get<long>();
        return n;
    };
    EXPECT_EQ(sum(b["total"]), 11);
    EXPECT_EQ(sum(b["byEndpoint"]["login"]), 3);
    EXPECT_EQ(sum(b["byEndpoint"]["checkin"]), 8);
    EXPECT_EQ(sum(b["checkedIn"]), 3);
    // The bucket count is (until − since) / bucketMs rounded up, the same as in the example at
    // rate().
    EXPECT_EQ(b["total"].size(), static_cast<size_t>((r["until"].get<long long>() - since + 99) / 100));
    long peak = 0;
    for (const auto& v : b["total"]) peak = std::max(peak, v.get<long>());
    // The busiest 100 ms bucket scaled to a second: for example 4 requests in one bucket give 40
    // per second.
    EXPECT_EQ(r["peakPerSecond"], peak * 10.0);

    // A window after the requests holds none of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const json later = rate(kivsim::epochMs(), 10);
    EXPECT_EQ(later["requests"], 0) << later.dump();
    // Refused: 0 ms buckets, a window ending before it starts, 100000000 buckets of 1 ms, and a
    // start that is not a number.
    for (const char* bad :
         {"rate?bucketMs=0", "rate?since=1000&until=500", "rate?since=0&until=100000000&bucketMs=1", "rate?since=x"}) {
        EXPECT_EQ(admin->admin("GET", bad).status, 400) << bad;
    }
}

}  // namespace
