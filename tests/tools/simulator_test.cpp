// The platform simulator in-process on a free loopback port: its device
// rules, admin interface, error answers, faults and saved state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "sandbox/sandbox.h"
#include "sim_client.h"
#include "simulator.h"
#include "unit/temp_dir.h"

using simtest::Answer;
using simtest::json;
using simtest::SimClient;

namespace {

// Each test gets a simulator on a free HTTP port with HTTPS off, keeping its data in a temporary
// folder, plus a client on that port.
class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // fresh starts without the state saved in the folder; a scenario, when given, is a file that
    // is loaded at start.
    void start(bool fresh = false, const std::string& scenario = "") {
        kivsim::Options o;
        o.httpPort = 0;
        o.httpsPort = -1;
        o.dataDir = dir.path();
        o.fresh = fresh;
        o.scenarioFile = scenario;
        sim = std::make_unique<kivsim::Simulator>(o);
        sim->start();
        client = std::make_unique<SimClient>("127.0.0.1", sim->httpPort());
    }
    // Starting again on the same folder loads the saved state unless fresh is set.
    void restart(bool fresh = false) {
        client.reset();
        sim.reset();
        start(fresh);
    }

    // A registered and logged-in device.
    std::pair<std::string, std::string> enrol(const std::string& id = "DEV001", const std::string& pw = "pw1") {
        // A refused registration gives "", and the login with that empty uuid then gives an empty
        // token as well.
        const std::string uuid = client->registerDevice("GB", "LDN", id, pw);
        return {uuid, client->login(uuid, pw)};
    }
    // The query part that proves who a device is on the authenticated endpoints.
    std::string auth(const std::pair<std::string, std::string>& d) {
        return "deviceuuid=" + d.first + "&token=" + d.second;
    }
    // Devices are addressed by uuid or by their name, as the tests use both.
    json reports(const std::string& id) { return client->adminJson("GET", "devices/" + id + "/reports"); }

    TempDir dir;
    std::unique_ptr<kivsim::Simulator> sim;
    std::unique_ptr<SimClient> client;
};

// ---- device rules ------------------------------------------------------

TEST_F(SimulatorTest, RegistrationLoginAndTokens) {
    // An empty uuid is unknown, and the answer is only a ResponseMessage.
    EXPECT_EQ(client->device("login?deviceuuid=&password=pw1&firmware=7&orbletversion=1").asJson(),
              json({{"ResponseMessage", "UnknownDevice"}}));

    // Registered by hand here to see the whole answer, not just the uuid.
    const json reg = client
                         ->device(
                             "register?countrycode=GB&sitecode=LDN&id=DEV001&password=pw1&firmware=7.1"
                             "&macaddress=00:11")
                         .asJson();
    ASSERT_EQ(reg["ResponseMessage"], "Success");
    const std::string uuid = reg["DeviceUUID"];
    // 36 characters is the length of a UUID in its usual hyphenated text form.
    EXPECT_EQ(uuid.size(), 36u);
    // A taken name is refused whatever the password; the raw answer below says AlreadyRegistered.
    EXPECT_EQ(client->registerDevice("GB", "LDN", "DEV001", "other"), "");
    EXPECT_EQ(client->device("register?countrycode=GB&sitecode=LDN&id=DEV001&password=x&firmware=7&macaddress=m")
                  .asJson()["ResponseMessage"],
              "AlreadyRegistered");

    // A wrong password gives no token at all, not an empty one.
    const json wrong =
        client->device("login?deviceuuid=" + uuid + "&password=nope&firmware=7&orbletversion=1").asJson();
    EXPECT_EQ(wrong["ResponseMessage"], "InvalidPassword");
    EXPECT_FALSE(wrong.contains("AuthenticationToken"));

    // Every login issues a new token and invalidates the previous one.
    const std::string first = client->login(uuid, "pw1");
    const std::string second = client->login(uuid, "pw1");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(client->checkin(uuid, first), "\"InvalidToken\"") << "a new login replaces the token";
    EXPECT_EQ(client->checkin(uuid, second), "\"NoActivity\"");
    // An empty token and an unknown uuid both give InvalidToken rather than an HTTP error.
    EXPECT_EQ(client->checkin(uuid, ""), "\"InvalidToken\"");
    EXPECT_EQ(client->checkin("no-such-uuid", second), "\"InvalidToken\"");

    // Firmware and orblet version are the ones sent by the logins. Only the 2 successful logins
    // count, and only 1 of the 4 check-ins, because the other three had invalid tokens or uuids.
    const json d = client->adminJson("GET", "devices/GB-LDN-DEV001");
    EXPECT_EQ(d["uuid"], uuid);
    EXPECT_EQ(d["firmware"], "7.1");
    EXPECT_EQ(d["orbletVersion"], "1.0");
    EXPECT_EQ(d["logins"], 2);
    EXPECT_EQ(d["checkins"], 1);
}

// A listed device without a MAC address may register from any MAC; one with a MAC only from that
// MAC.
TEST_F(SimulatorTest, ManufacturedListDecidesWhoMayRegister) {
    ASSERT_EQ(client
                  ->admin("PUT", "manufactured",
                          R"({"required":true,"devices":[{"countryCode":"GB","siteCode":"LDN","devId":"A1"},
                                {"countryCode":"GB","siteCode":"LDN","devId":"B2","macAddress":"aa:bb"}]})")
                  .status,
              200);
    auto reg = [&](const std::string& id, const std::string& mac) {
        return client
            ->device("register?countrycode=GB&sitecode=LDN&id=" + id + "&password=p&firmware=7&macaddress=" + mac)
            .asJson()["ResponseMessage"];
    };
    EXPECT_EQ(reg("ZZ", "aa:bb"), "NotInManufactured");
    EXPECT_EQ(reg("B2", "cc:dd"), "NotInManufactured") << "the listed MAC address must match";
    EXPECT_EQ(reg("A1", "anything"), "Success");
    EXPECT_EQ(reg("B2", "aa:bb"), "Success");

    // With the list no longer required, any name registers again.
    client->admin("PUT", "manufactured", R"({"required":false})");
    EXPECT_EQ(reg("ZZ", "aa:bb"), "Success");
}

// A command is an object with name and instructions, or just its name as a string; they are handed
// out one per check-in in this order.
TEST_F(SimulatorTest, CommandsAreHandedOutInOrderWithTheirInstructions) {
    auto dev = enrol();
    const Answer queued = client->admin("POST", "devices/" + dev.first + "/commands", R"([
        {"name":"Command","instructions":{"key":"uptime","args":["-p"]}},
        {"name":"SetConfig","instructions":{"url":"{files}/router.cfg"}},
        {"name":"DownloadSettings","instructions":{"InstallationName":"n","InstallationGUID":"g",
                                                   "SettingsFileName":"lan.eth","SettingsFileText":"A=1\n"}},
        {"name":"InstallNewApp","instructions":{"InstallationPackage":"{files}/app.tgz","AppName":"app"}},
        "SystemLog"])");
    ASSERT_EQ(queued.status, 200) << queued.body;

    // Instructions are only there once the command has been handed out.
    EXPECT_EQ(client->device("command?" + auth(dev)).status, 409);

    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"Command\"");
    // The instructions come back as the JSON they were queued with.
    EXPECT_EQ(client->device("command?" + auth(dev)).asJson(), json({{"key", "uptime"}, {"args", {"-p"}}}));

    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"SetConfig\"");
    const Answer url = client->device("setconfig?" + auth(dev));
    EXPECT_EQ(url.body, "http://127.0.0.1:" + std::to_string(sim->httpPort()) + "/files/router.cfg")
        << "the URL is the whole body and points back at this server";

    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"DownloadSettings\"");
    const json settings = client->device("getsettingsfile?" + auth(dev)).asJson();
    // The plain text of SettingsFileText goes out encoded in SettingsFile; the text field itself
    // is not sent.
    EXPECT_EQ(settings["SettingsFile"], "QT0xCg==") << "plain text is sent base64-encoded";
    EXPECT_FALSE(settings.contains("SettingsFileText"));

    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"InstallNewApp\"");
    EXPECT_EQ(client->device("getnewapppackage?" + auth(dev)).asJson()["InstallationPackage"],
              "http://127.0.0.1:" + std::to_string(sim->httpPort()) + "/files/app.tgz");

    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"SystemLog\"");
    // Each check-in took one command, so after five the queue is empty.
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"") << "an empty queue means NoActivity";

    // The instructions of an earlier command stay until the next of its kind.
    EXPECT_EQ(client->device("command?" + auth(dev)).status, 200);
    EXPECT_EQ(client->adminJson("GET", "devices/" + dev.first + "/commands"), json::array());
}

// With "quoted" the URL is sent as a JSON string, quotes included, instead of as the bare text.
TEST_F(SimulatorTest, SetConfigUrlCanBeSentAsAJsonString) {
    auto dev = enrol();
    client->admin("POST", "devices/GB-LDN-DEV001/commands",
                  R"({"name":"SetConfig","instructions":{"url":"http://x/c.cfg","quoted":true}})");
    client->checkin(dev.first, dev.second);
    EXPECT_EQ(client->device("setconfig?" + auth(dev)).body, "\"http://x/c.cfg\"");
}

// Commands for a name that has no device yet are kept under the name, and the answer says it is
// not registered.
TEST_F(SimulatorTest, CommandsQueuedBeforeRegistrationWaitForTheDevice) {
    const Answer q = client->admin("POST", "devices/GB-LDN-NEW1/commands", R"(["Reboot"])");
    ASSERT_EQ(q.status, 200) << q.body;
    EXPECT_EQ(q.asJson()["registered"], false);
    EXPECT_EQ(client->adminJson("GET", "devices/GB-LDN-NEW1/commands")[0]["name"], "Reboot");
    auto dev = enrol("NEW1");
    // The first check-in after registering hands out the waiting command.
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"Reboot\"");
}

// After a revoke the check-in answers InvalidToken and other endpoints answer 401, until a new
// login issues a fresh token.
TEST_F(SimulatorTest, RevokedTokenGetsInvalidTokenUntilTheNextLogin) {
    auto dev = enrol();
    ASSERT_EQ(client->admin("POST", "devices/GB-LDN-DEV001/revoke").status, 200);
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"InvalidToken\"");
    EXPECT_EQ(client->device("command?" + auth(dev)).status, 401);
    const std::string fresh = client->login(dev.first, "pw1");
    EXPECT_EQ(client->checkin(dev.first, fresh), "\"NoActivity\"");
}

// The message is kept both as sent and percent-decoded: "up%202%20days%2c..." becomes "up 2 days,
// ...", ending in a newline.
TEST_F(SimulatorTest, CompletionReportsKeepTheRawAndTheDecodedMessage) {
    auto dev = enrol();
    ASSERT_EQ(client
                  ->device("commandcompleted?" + auth(dev) +
                           "&command=command&issuccess=true&errormessage=up%202%20days%2c%20load%3a%200%2e5%0a")
                  .status,
              200);
    client->device("commandcompleted?" + auth(dev) +
                   "&command=uploadconfig&issuccess=false&errormessage=File%20Upload%20Failed");
    // An empty errormessage gives an empty decoded message.
    client->device("commandcompleted?" + auth(dev) + "&command=reboot&issuccess=true&errormessage=");
    const json r = reports(dev.first);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["command"], "command");
    EXPECT_EQ(r[0]["success"], true);
    EXPECT_EQ(r[0]["errormessage"], "up%202%20days%2c%20load%3a%200%2e5%0a");
    EXPECT_EQ(r[0]["message"], "up 2 days, load: 0.5\n");
    EXPECT_EQ(r[1]["success"], false);
    EXPECT_EQ(r[1]["message"], "File Upload Failed");
    EXPECT_EQ(r[2]["message"], "");
    // A report with a bad token gets 401 and is not stored, as the count of 3 above shows.
    EXPECT_EQ(
        client->device("commandcompleted?deviceuuid=" + dev.first + "&token=bad&command=x&issuccess=true&errormessage=")
            .status,
        401);
}

// Uploads are stored and numbered per device, so A's and B's uploads do not mix.
TEST_F(SimulatorTest, UploadsAreStoredPerDevice) {
    auto a = enrol("A");
    auto b = enrol("B");
    // The content includes bytes above 127 and an embedded NUL; sizeof − 1 drops only the string's
    // final NUL, so the stored bytes must come back exactly.
    const char bytes[] = "line 1\nbinary \x01\x02\xff end\n\0zero";
    const std::string content(bytes, sizeof bytes - 1);
    ASSERT_EQ(client->upload("uploadconfig?" + auth(a), "config.txt", content).status, 200);
    ASSERT_EQ(client->upload("systemlog?" + auth(b), "messages", "log line\n").status, 200);

    const json ua = client->adminJson("GET", "devices/" + a.first + "/uploads");
    ASSERT_EQ(ua.size(), 1u);
    EXPECT_EQ(ua[0]["endpoint"], "uploadconfig");
    EXPECT_EQ(ua[0]["fileName"], "config.txt");
    EXPECT_EQ(ua[0]["part"], "file");
    EXPECT_EQ(ua[0]["contentType"], "application/octet-stream");
    // Uploads are numbered from 1, and B's second upload does not exist yet, hence 404.
    EXPECT_EQ(client->admin("GET", "devices/" + a.first + "/uploads/1").body, content);
    EXPECT_EQ(client->admin("GET", "devices/GB-LDN-B/uploads/1").body, "log line\n");
    EXPECT_EQ(client->admin("GET", "devices/GB-LDN-B/uploads/2").status, 404);

    // An upload under a hostile file name stays inside the device's folder.
    ASSERT_EQ(client->upload("systemlog?" + auth(b), "../../escape", "x").status, 200);
    const std::string stored = client->adminJson("GET", "devices/GB-LDN-B/uploads")[1]["storedAs"];
    const std::string folder = dir.path() + "/uploads/" + b.first + "/";
    // The stored path has to start with the device's folder and contain no further '/', so
    // "../../escape" cannot lead outside it.
    ASSERT_EQ(stored.find(folder), 0u) << stored;
    EXPECT_EQ(stored.find('/', folder.size()), std::string::npos) << stored;
}

TEST_F(SimulatorTest, FilesAreServedFromTheDownloadDirectoryOnly) {
    // Only files under files/ are downloadable; secret.txt lies one level above it.
    dir.write("files/pkg.tgz", "PACKAGE");
    dir.write("secret.txt", "SECRET");
    EXPECT_EQ(client->get("/files/pkg.tgz").body, "PACKAGE");
    EXPECT_EQ(client->get("/files/none.tgz").status, 404);
    // A plain "..", an encoded "..", and a doubled slash pointing at an absolute path must neither
    // succeed nor leak the secret text.
    for (const char* bad : {"/files/../secret.txt", "/files/%2e%2e/secret.txt", "/files//etc/passwd"}) {
        const Answer a = client->get(bad);
        EXPECT_NE(a.status, 200) << bad;
        EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << bad;
    }
}

// ---- error answers -----------------------------------------------------

TEST_F(SimulatorTest, BadRequestsGetJsonErrors) {
    auto dev = enrol();
    // Valid JSON nested so deep that copying or printing it would overflow the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Each case names the expected status, and every error answer must be a JSON object with an
    // "error" key.
    struct Case {
        std::string method, target, body;
        int status;
    } cases[] = {
        {"GET", "/api/devices/nosuch?deviceuuid=x", "", 404},
        {"GET", "/api/devices/checkin?deviceuuid=" + dev.first, "", 400},
        {"GET", "/api/devices/login?deviceuuid=x", "", 400},
        {"GET", "/api/devices/register?countrycode=GB", "", 400},
        {"GET", "/api/devices/uploadconfig?" + auth(dev), "", 405},
        {"POST", "/api/devices/checkin?" + auth(dev), "{}", 405},
        {"POST", "/api/devices/systemlog?" + auth(dev), "not multipart", 400},
        {"GET", "/somewhere/else", "", 404},
        {"POST", "/admin/devices", "{not json", 400},
        {"POST", "/admin/devices", R"({"countryCode":"GB"})", 400},
        {"POST", "/admin/devices/GB-LDN-DEV001/commands", R"({"instructions":{}})", 400},
        {"POST", "/admin/devices/GB-LDN-DEV001/commands", R"({"name":"SetConfig","instructions":{"url":5}})", 400},
        {"POST", "/admin/faults", R"({"endpoint":"checkin"})", 400},
        {"POST", "/admin/faults", R"({"endpoint":"checkin","status":99})", 400},
        {"POST", "/admin/faults", R"({"endpoint":"checkin","drop":"yes"})", 400},
        {"POST", "/admin/faults", R"({"endpoint":"checkin","dorp":true})", 400},
        {"PUT", "/admin/manufactured", R"({"devices":[{"countryCode":1}]})", 400},
        {"POST", "/admin/scenario", R"([1,2])", 400},
        {"POST", "/admin/devices/GB-LDN-DEV001/commands", R"({"name":"Command","instructions":{"args":)" + deep + "}}",
         400},
        {"PUT", "/admin/state", R"({"devices":)" + deep + "}", 400},
        {"POST", "/admin/faults", deep, 400},
        {"GET", "/admin/devices/nobody", "", 404},
        {"POST", "/admin/devices/nobody/revoke", "", 404},
        {"GET", "/admin/devices/GB-LDN-DEV001/uploads/x", "", 400},
        {"DELETE", "/admin/faults/77", "", 404},
        {"GET", "/admin/nothing", "", 404},
        {"DELETE", "/admin/summary", "", 405},
        {"PUT", "/admin/devices/GB-LDN-DEV001/revoke", "{}", 405},
    };
    // GET, DELETE and PUT go out as such; every other case is sent as POST with a text/plain body.
    for (const auto& c : cases) {
        httplib::Result r = c.method == "GET"      ? client->raw().Get(c.target.c_str())
                            : c.method == "DELETE" ? client->raw().Delete(c.target.c_str())
                            : c.method == "PUT"    ? client->raw().Put(c.target.c_str(), c.body, "application/json")
                                                   : client->raw().Post(c.target.c_str(), c.body, "text/plain");
        // Each bad request must still get an HTTP answer; none may close the connection silently.
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << ": " << r->body;
        const json body = json::parse(r->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << c.method << " " << c.target << ": " << r->body;
    }
    // None of it changed the device.
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"");
}

// Sends raw bytes over plain TCP and returns whatever came back until the server closed or 5 s
// passed without data; gives "" when the connection fails.
std::string rawExchange(int port, const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "";
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(fd, bytes.data(), bytes.size());
    // Closing the sending side tells the server the input has ended, so a request cut off mid-way
    // is not waited on forever.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

TEST_F(SimulatorTest, GarbageOnTheWireNeverStopsTheServer) {
    // Covers bytes that are not HTTP, a request line without a target, bad percent escapes, a
    // cut-off multipart body, non-UTF-8 in a path, a Content-Length too large for any integer, and
    // 20000 bytes without a line end.
    const std::string garbage[] = {
        std::string("\x00\x01\x02\xff\xfe", 5),
        "GET\r\n\r\n",
        "GET /api/devices/checkin?deviceuuid=%ZZ&token=%00%ff HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /api/devices/systemlog HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
        "Content-Length: 20\r\n\r\n--zz\r\nbroken",
        "GET /admin/devices/%ff%fe HTTP/1.1\r\n\r\n",
        "POST /admin/scenario HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n{",
        std::string(20000, 'A'),
    };
    // The answers are ignored; what counts is that the server still serves requests afterwards.
    for (const auto& g : garbage) rawExchange(sim->httpPort(), g);
    auto dev = enrol();
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"");
    // Bytes that are not UTF-8 still give one valid JSON line each in the log.
    std::ifstream log(dir.file("requests.jsonl"));
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
    }
    // Enrolling and checking in log 3 lines, so more than 3 means some of the garbage was logged
    // too.
    EXPECT_GT(lines, 3);
}

// ---- request log ---------------------------------------------------------

TEST_F(SimulatorTest, EveryRequestIsLoggedWithItsRawTargetAndParts) {
    auto dev = enrol();
    client->device("commandcompleted?" + auth(dev) + "&command=x&issuccess=true&errormessage=a%20b");
    client->upload("systemlog?" + auth(dev), "messages", "12345");
    client->get("/nowhere");

    const json all = client->adminJson("GET", "requests");
    ASSERT_GE(all.size(), 5u);
    // No logged endpoint starts with "admin": admin requests never enter the log.
    for (const auto& e : all) EXPECT_NE(e["endpoint"].get<std::string>().rfind("admin", 0), 0u);
    const json reportReqs = client->adminJson("GET", "requests?endpoint=commandcompleted");
    ASSERT_EQ(reportReqs.size(), 1u);
    // The target is logged raw, with "%20" still encoded.
    EXPECT_EQ(reportReqs[0]["target"],
              "/api/devices/commandcompleted?" + auth(dev) + "&command=x&issuccess=true&errormessage=a%20b");
    EXPECT_EQ(reportReqs[0]["method"], "GET");
    EXPECT_EQ(reportReqs[0]["device"], "GB-LDN-DEV001");
    // seq numbers the logged entries; since=seq returns only the ones after it, here the upload
    // and the request to /nowhere.
    const long seq = reportReqs[0]["seq"];
    const json later = client->adminJson("GET", "requests?since=" + std::to_string(seq));
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]["method"], "POST");
    // A multipart request is logged with each part's name, file name, type and size, not its
    // content: "12345" is size 5.
    EXPECT_EQ(later[0]["parts"], json::parse(R"([{"name":"file","fileName":"messages",
                                               "contentType":"application/octet-stream","size":5}])"));
    EXPECT_EQ(later[1]["status"], 404);

    // The same entries, one per line, in the log file.
    std::ifstream log(dir.file("requests.jsonl"));
    std::string line, last;
    // The last systemlog line in the file is the upload just made.
    while (std::getline(log, line)) {
        if (line.find("\"systemlog\"") != std::string::npos) last = line;
    }
    EXPECT_EQ(json::parse(last)["parts"][0]["size"], 5);
}

// ---- faults ---------------------------------------------------------------

TEST_F(SimulatorTest, FaultsReplaceTheAnswerForAsManyRequestsAsAsked) {
    // Each fault replaces the answer for as many matching requests as its count; the next matching
    // request gets the normal answer.
    auto dev = enrol();
    ASSERT_EQ(client
                  ->admin("POST", "faults", R"([
        {"endpoint":"checkin","status":503,"count":2},
        {"endpoint":"login","notJson":true,"count":1},
        {"endpoint":"command","body":"{\"key\":\"reboot\"}","count":1}])")
                  .status,
              200);
    EXPECT_EQ(client->device("checkin?" + auth(dev)).status, 503);
    EXPECT_EQ(client->device("checkin?" + auth(dev)).status, 503);
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"");

    const Answer notJson = client->device("login?deviceuuid=" + dev.first + "&password=pw1&firmware=7&orbletversion=1");
    EXPECT_EQ(notJson.status, 200);
    // The login answer has status 200 but a body that does not parse as JSON.
    EXPECT_TRUE(notJson.asJson().is_discarded()) << notJson.body;

    const Answer body = client->device("command?" + auth(dev));
    // Without the fault this request would get 409, since no Command was handed out.
    EXPECT_EQ(body.body, R"({"key":"reboot"})") << "a fault answers even without a pending command";
    // Faults whose count has run out are removed from the list.
    EXPECT_EQ(client->adminJson("GET", "faults"), json::array()) << "used-up faults are gone";

    // A fault failing a request leaves the queue alone.
    client->admin("POST", "devices/GB-LDN-DEV001/commands", R"(["Reboot"])");
    // "*" matches every endpoint. The failed check-in did not take the Reboot from the queue, so
    // the next check-in still gets it.
    client->admin("POST", "faults", R"({"endpoint":"*","status":500,"count":1})");
    EXPECT_EQ(client->device("checkin?" + auth(dev)).status, 500);
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"Reboot\"");
}

// A drop fault closes the connection without an answer; the log marks the entry as dropped and
// gives it no status.
TEST_F(SimulatorTest, DroppedConnectionGivesNoAnswerAndTheServerGoesOn) {
    auto dev = enrol();
    client->admin("POST", "faults", R"({"endpoint":"checkin","drop":true,"count":1})");
    const Answer dropped = client->device("checkin?" + auth(dev));
    EXPECT_EQ(dropped.status, -1) << dropped.body;
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"");
    const json logged = client->adminJson("GET", "requests?endpoint=checkin");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["dropped"], true);
    EXPECT_FALSE(logged[0].contains("status"));
}

// The answer itself is normal, but it comes back no sooner than 400 ms.
TEST_F(SimulatorTest, DelayHoldsTheAnswerBack) {
    auto dev = enrol();
    client->admin("POST", "faults", R"({"endpoint":"checkin","delayMs":400,"count":1})");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"NoActivity\"");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

// A fault can be limited to one device by name, and "files" matches downloads.
TEST_F(SimulatorTest, FaultsCanTargetOneDeviceOrTheDownloads) {
    auto a = enrol("A");
    auto b = enrol("B");
    dir.write("files/f.bin", "F");
    const json ids = client->adminJson("POST", "faults", json::parse(R"([
        {"endpoint":"checkin","device":"GB-LDN-B","status":500},
        {"endpoint":"files","status":404,"count":1}])"))["ids"];
    EXPECT_EQ(client->checkin(a.first, a.second), "\"NoActivity\"");
    EXPECT_EQ(client->device("checkin?" + auth(b)).status, 500);
    // Without a count, a fault keeps answering until it is deleted by id.
    EXPECT_EQ(client->device("checkin?" + auth(b)).status, 500) << "without a count the fault stays";
    EXPECT_EQ(client->get("/files/f.bin").status, 404);
    EXPECT_EQ(client->get("/files/f.bin").body, "F");
    // The id is taken from the "ids" list that the POST returned, written as its JSON text.
    ASSERT_EQ(client->admin("DELETE", "faults/" + ids[0].dump()).status, 200);
    EXPECT_EQ(client->checkin(b.first, b.second), "\"NoActivity\"");
}

// ---- scenario and saved state ---------------------------------------------

TEST_F(SimulatorTest, ScenarioPreloadsEverythingOrNothing) {
    // A fault without a status or other action makes the whole scenario invalid, so its valid
    // device is not added either.
    const json bad = json::parse(R"({"devices":[{"countryCode":"GB","siteCode":"S","devId":"X1","password":"p"}],
                                    "faults":[{"endpoint":"checkin"}]})");
    EXPECT_EQ(client->admin("POST", "scenario", bad.dump()).status, 400);
    EXPECT_EQ(client->adminJson("GET", "devices"), json::array()) << "a bad scenario changes nothing";

    // The scenario sets the manufactured list, a device with a fixed uuid, commands for it and for
    // a name not yet registered, and one fault.
    const std::string scenario = dir.write("scenario.json", R"({
        "manufactured": {"required": true, "devices": [{"countryCode":"GB","siteCode":"LDN","devId":"NEW"}]},
        "devices": [{"uuid":"11111111-2222-4333-8444-555555555555","countryCode":"GB","siteCode":"S",
                     "devId":"X1","password":"p"}],
        "commands": {"GB-S-X1": [{"name":"Command","instructions":{"key":"uptime"}}],
                     "GB-LDN-NEW": ["UploadConfig"]},
        "faults": [{"endpoint":"getsettingsfile","status":500}]
    })");
    // Started empty first, and then again with the scenario file given as an option.
    restart(true);
    // the scenario now comes from the command line
    client.reset();
    sim.reset();
    start(true, scenario);
    const std::string token = client->login("11111111-2222-4333-8444-555555555555", "p");
    EXPECT_EQ(client->checkin("11111111-2222-4333-8444-555555555555", token), "\"Command\"");
    // With the list required, OTHER is refused because only NEW is listed.
    EXPECT_EQ(client->registerDevice("GB", "LDN", "OTHER", "p"), "");
    auto fresh = enrol("NEW");
    EXPECT_EQ(client->checkin(fresh.first, fresh.second), "\"UploadConfig\"");
    EXPECT_EQ(client->adminJson("GET", "faults").size(), 1u);

    // A restart on the saved state does not apply the scenario a second time.
    client.reset();
    sim.reset();
    // Started again on the saved state with the same scenario file: the 2 devices remain, and X1's
    // Command, already handed out, is not queued again.
    ASSERT_NO_THROW(start(false, scenario));
    EXPECT_EQ(client->adminJson("GET", "devices").size(), 2u);
    EXPECT_EQ(client->adminJson("GET", "devices/GB-S-X1/commands"), json::array());
}

// Devices, tokens, queues, reports, uploads, commands waiting for an unregistered name and the
// manufactured list all have to be kept by the saved state.
TEST_F(SimulatorTest, StateSurvivesARestart) {
    auto dev = enrol();
    client->admin("POST", "devices/GB-LDN-DEV001/commands", R"(["Reboot","UploadConfig"])");
    client->checkin(dev.first, dev.second);
    client->device("commandcompleted?" + auth(dev) + "&command=reboot&issuccess=true&errormessage=");
    client->upload("systemlog?" + auth(dev), "messages", "kept");
    client->admin("POST", "devices/GB-LDN-LATER/commands", R"(["SystemLog"])");
    client->admin("PUT", "manufactured",
                  R"({"required":false,"devices":[{"countryCode":"A","siteCode":"B","devId":"C"}]})");
    client->admin("POST", "faults", R"({"endpoint":"checkin","status":500})");

    // The same folder without fresh: the state saved there is loaded.
    restart();
    // Reboot was handed out before the restart, so UploadConfig comes next.
    EXPECT_EQ(client->checkin(dev.first, dev.second), "\"UploadConfig\"") << "token and queue are kept";
    EXPECT_EQ(reports(dev.first).size(), 1u);
    EXPECT_EQ(client->admin("GET", "devices/GB-LDN-DEV001/uploads/1").body, "kept");
    EXPECT_EQ(client->adminJson("GET", "manufactured")["devices"].size(), 1u);
    // The checkin fault queued before the restart is gone, so the check-in above got its normal
    // answer.
    EXPECT_EQ(client->adminJson("GET", "faults"), json::array()) << "faults are not kept";
    auto later = enrol("LATER");
    EXPECT_EQ(client->checkin(later.first, later.second), "\"SystemLog\"");

    // The saved file is the same JSON the admin interface gives and takes.
    const json saved = json::parse(dir.read("state.json"));
    EXPECT_EQ(saved["devices"].size(), 2u);
    // reset clears the devices; putting the saved state back restores both.
    client->admin("POST", "reset");
    EXPECT_EQ(client->adminJson("GET", "devices"), json::array());
    ASSERT_EQ(client->admin("PUT", "state", saved.dump()).status, 200);
    EXPECT_EQ(client->adminJson("GET", "devices").size(), 2u);

    restart(true);
    EXPECT_EQ(client->adminJson("GET", "devices"), json::array()) << "--fresh starts empty";
}

// A state file that does not parse makes start() throw instead of starting empty.
TEST_F(SimulatorTest, CorruptStateFileStopsTheStart) {
    client.reset();
    sim.reset();
    dir.write("state.json", "{\"devices\": [");
    kivsim::Options o;
    o.httpPort = 0;
    o.httpsPort = -1;
    o.dataDir = dir.path();
    kivsim::Simulator broken(o);
    EXPECT_THROW(broken.start(), std::runtime_error);
    // The broken file is left unchanged.
    EXPECT_EQ(dir.read("state.json"), "{\"devices\": [") << "the file is left for the user to look at";
}

// ---- HTTPS ----------------------------------------------------------------

TEST(SimulatorHttps, GeneratedCertificateServesHttpsForLoopback) {
    // Only HTTPS on a free port; the certificate and key are written to the data folder.
    TempDir dir;
    kivsim::Options o;
    o.httpPort = -1;
    o.httpsPort = 0;
    o.dataDir = dir.path();
    kivsim::Simulator sim(o);
    sim.start();
    ASSERT_GT(sim.httpsPort(), 0);
    // Verified against the generated certificate, host name checks included.
    httplib::SSLClient verified("127.0.0.1", sim.httpsPort());
    verified.set_ca_cert_path(dir.file("cert.pem").c_str());
    verified.enable_server_certificate_verification(true);
    auto r = verified.Get("/api/devices/login?deviceuuid=&password=&firmware=&orbletversion=");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, R"({"ResponseMessage":"UnknownDevice"})");
    // The key is readable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &st), 0);
    // No permission bits for group or others are set on key.pem.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// ---- the program ------------------------------------------------------------

TEST(SimulatorProgram, StartsOnFreePortsAndStopsCleanlyOnSigterm) {
    // Runs the program as its own process with free ports, and has it write the ports it bound to
    // ports.json.
    TempDir dir;
    sandbox::Process sim({KIVSIM_BINARY, "--http-port", "0", "--https-port", "0", "--data-dir", dir.path(),
                          "--port-file", dir.file("ports.json")});
    // Waits for a non-empty port file; on failure the program's output so far is shown.
    ASSERT_TRUE(sandbox::eventually([&] { return !dir.read("ports.json").empty(); })) << sim.outputSoFar();
    const json ports = json::parse(dir.read("ports.json"));
    SimClient http("127.0.0.1", ports["http"]);
    // SimClient does not check certificates, so the generated one is accepted.
    SimClient https("127.0.0.1", ports["https"], true);
    EXPECT_FALSE(http.registerDevice("GB", "LDN", "P1", "pw").empty());
    EXPECT_EQ(https.device("login?deviceuuid=x&password=&firmware=&orbletversion=").asJson()["ResponseMessage"],
              "UnknownDevice");

    // SIGTERM must end the program with exit status 0 before the stop times out.
    const sandbox::RunResult r = sim.stop(SIGTERM);
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_NE(r.out.find("platform simulator ready"), std::string::npos) << r.out;
    // Each logged request is printed with the device name, two spaces and the endpoint.
    EXPECT_NE(r.out.find("GB-LDN-P1  register"), std::string::npos) << r.out;
    // The device registered above is in the state file written on the way out.
    EXPECT_EQ(json::parse(dir.read("state.json"))["devices"][0]["name"], "GB-LDN-P1");
}

TEST(SimulatorProgram, RefusesBadOptionsAndBusyPorts) {
    TempDir dir;
    // A port that is not a number and an unknown option both end with exit status 2.
    EXPECT_EQ(WEXITSTATUS(sandbox::run({KIVSIM_BINARY, "--http-port", "http"}).status), 2);
    EXPECT_EQ(WEXITSTATUS(sandbox::run({KIVSIM_BINARY, "--bogus"}).status), 2);
    kivsim::Options o;
    o.httpPort = 0;
    o.httpsPort = -1;
    // Separate data folders, so the second program does not read the first one's state.
    o.dataDir = dir.path() + "/a";
    kivsim::Simulator busy(o);
    busy.start();
    const sandbox::RunResult r = sandbox::run({KIVSIM_BINARY, "--http-port", std::to_string(busy.httpPort()),
                                               "--https-port", "off", "--data-dir", dir.path() + "/b"});
    // A port already in use ends the program with exit status 1 and "cannot listen" on stderr.
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
}

}  // namespace
