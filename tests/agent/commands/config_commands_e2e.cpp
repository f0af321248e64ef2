// Configuration, log, settings and whitelisted-program commands on the
// router: the real HTTP transport against the test platform on loopback, the
// real curl for downloads, and fake router tools and service scripts that
// record how they were run. The platform's reports are written into the same
// record, so the order of reports and restarts can be seen.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/command_table.h"
#include "core/debug_log.h"
#include "core/exceptions.h"
#include "platform/http.h"
#include "platform/test_platform.h"
#include "sandbox/sandbox.h"
#include "unit/base64.h"
#include "unit/instructions.h"
#include "unit/lines.h"
#include "unit/recorded_seams.h"

namespace {

using nlohmann::json;
using sandbox::exists;
using sandbox::readFile;
using testplatform::Reply;
using testplatform::Request;

// The fixture and each loop case delete this file first, so every check sees only the lines of the
// run it made.
const std::string CALLS = "/var/log/kiv-config-calls";  // fake tools, scripts and reports, in order
const std::string WORK = "/var/kivconfig";              // copies the fakes keep of what they were given
using instructions::MODULE_GUID;
using instructions::NULL_GUID;
using instructions::settingsFile;

// Each entry is one line written by a fake tool, a fake script or the report handler, in the order
// they ran.
std::vector<std::string> calls() { return lines(readFile(CALLS)); }

// The message must already be query-encoded, as in "Restored%202%20keys%2e%0a";
// report("setconfig", true, "") ends in "&issuccess=true&errormessage=".
std::string report(const std::string& word, bool success, const std::string& message) {
    return "deviceuuid=U-1&token=T-1&command=" + word + "&issuccess=" + (success ? "true" : "false") +
           "&errormessage=" + message;
}

class ConfigCommandsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A skipped test returns here, and the derived fixtures check IsSkipped before doing any
        // setup of their own.
        KIV_REQUIRE_SANDBOX();
        sandbox::resetRouter();
        sandbox::removeAll(CALLS);
        sandbox::removeAll(WORK);
        sandbox::makeDirs(WORK);
        aggregator.uuid = "U-1";
        aggregator.token = "T-1";
        // The DownloadSettings fakes are installed under this directory, which is what gives the
        // "/etc/scripts/eth restart" lines.
        aggregator.suScriptDir = "/etc/scripts/";
        platform.on("commandcompleted", [](const Request&) {
            // "report" is written before the reply goes back, so a restart recorded after it ran
            // after the platform had the report.
            std::ofstream(CALLS, std::ios::app) << "report\n";
            return Reply{200, "\"ok\""};
        });
        http = std::make_unique<HTTP>("127.0.0.1", std::to_string(platform.port()), "http");
        http->init();
    }

    void run(Response* (*declare)(Aggregator*, Client*)) {
        // The temporary unique_ptr deletes the command even when execute throws, which lets the
        // transport-failure tests use EXPECT_THROW.
        std::unique_ptr<Response>(declare(&aggregator, http.get()))->execute();
    }

    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        // Every report since the fixture started, in the order of arrival; the platform keeps
        // requests across loop cases.
        for (const auto& r : platform.requests("commandcompleted")) out.push_back(r.query);
        return out;
    }

    std::string platformUrl(const std::string& endpointAndQuery) const {
        // A URL on the same loopback test platform, so curl's download is itself a recorded
        // request.
        return "http://127.0.0.1:" + std::to_string(platform.port()) + "/api/devices/" + endpointAndQuery;
    }

    testplatform::TestPlatform platform;
    Aggregator aggregator;
    std::unique_ptr<HTTP> http;
};

// ---- SetConfig ---------------------------------------------------------

// The restore tool keeps a copy of the file it was given and prints `output`.
void installRestore(const std::string& output, int exitCode) {
    // The output sits inside single quotes in printf's format, so it must hold no single quote;
    // "\\n" in C++ reaches printf as \n.
    sandbox::installFakeTool(
        "/usr/sbin/restore", CALLS,
        "cp \"$1\" " + WORK + "/restored\nprintf '" + output + "'\nexit " + std::to_string(exitCode));
}

TEST_F(ConfigCommandsE2E, SetConfigDownloadsTheUrlWithCurlAndRestoresIt) {
    const std::string config = "MOD_LAN_IP=10.0.0.1\nMOD_LAN_MASK=255.255.255.0\n";
    // The config is served as text/plain, the way a plain file server sends it.
    platform.on("cfgsrc", [config](const Request&) { return Reply{200, config, "text/plain"}; });
    const std::string port = std::to_string(platform.port());
    const struct {
        const char* label;
        std::string body;
        std::string query;  // what the file server must see
    } cases[] = {
        {"bare URL", platformUrl("cfgsrc?v=1"), "v=1"},
        {"JSON string with & in its query", "\"" + platformUrl("cfgsrc?a=1&b=x%20y") + "\"", "a=1&b=x%20y"},
        {"JSON string with escapes", "\"http:\\/\\/127.0.0.1:" + port + "\\/api\\/devices\\/cfgsrc?a=1\\u0026b=2\"",
         "a=1&b=2"},
        // A body ended by a line end, as many servers send text.
        {"bare URL and a newline", platformUrl("cfgsrc?v=2") + "\n", "v=2"},
        {"JSON string between blanks and CRLF", " \"" + platformUrl("cfgsrc?v=3") + "\"\r\n", "v=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sandbox::removeAll(CALLS);
        installRestore("Restored 2 keys.\\n", 0);
        // Counted before the run because the cfgsrc requests pile up over the cases.
        const size_t before = platform.requests("cfgsrc").size();
        platform.answer("setconfig", {{200, c.body}});
        run(declareSetConfig);

        const auto fetched = platform.requests("cfgsrc");
        ASSERT_EQ(fetched.size(), before + 1);
        EXPECT_EQ(fetched.back().query, c.query);
        EXPECT_EQ(platform.requests("setconfig").back().query, "deviceuuid=U-1&token=T-1");
        // Restore is given the downloaded file's fixed path, and the report comes only after
        // restore ends.
        EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/sbin/restore /tmp/set_config.txt", "report"}));
        EXPECT_EQ(readFile(WORK + "/restored"), config);
        EXPECT_EQ(readFile("/tmp/set_config.txt"), config);  // left for the next run to overwrite
        // The tool's output becomes the message: a space is %20, "." is %2e and the newline is
        // %0a.
        EXPECT_EQ(reports().back(), report("setconfig", true, "Restored%202%20keys%2e%0a"));
    }
}

TEST_F(ConfigCommandsE2E, SetConfigReportsTheRestoreToolsStatusAndOutput) {
    platform.serveFile("c.cfg", "MOD_X=1\n");
    const struct {
        std::string output;
        int exitCode;
        bool success;
        std::string message;
    } cases[] = {
        {"", 0, true, ""},
        {"line 4: bad key\\n", 2, false, "line%204%3a%20bad%20key%0a"},
    };
    for (const auto& c : cases) {
        installRestore(c.output, c.exitCode);
        platform.answer("setconfig", {{200, platform.fileUrl("c.cfg")}});
        run(declareSetConfig);
        EXPECT_EQ(reports().back(), report("setconfig", c.success, c.message)) << c.exitCode;
    }
}

// A download that fails is reported with the body as it came, quotes
// included; whatever the body holds reaches curl as one word and never runs.
TEST_F(ConfigCommandsE2E, SetConfigReportsAFailedDownloadWithTheBodyAsReceived) {
    // Restore is installed so that an unwanted call to it would appear in the record.
    installRestore("", 0);
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {"\"http://127.0.0.1:1/c.cfg\"",
         "Could%20not%20download%20file%20from%20%22http%3a%2f%2f127%2e0%2e0%2e1%3a1%2fc%2ecfg%22"},
        {"http://127.0.0.1:1/a;touch /tmp/pwned",
         "Could%20not%20download%20file%20from%20http%3a%2f%2f127%2e0%2e0%2e1%3a1%2fa%3btouch%20%2ftmp%2fpwned"},
        {"\"http://127.0.0.1:1/$(touch /tmp/pwned)'`touch /tmp/pwned`'\"",
         "Could%20not%20download%20file%20from%20%22http%3a%2f%2f127%2e0%2e0%2e1%3a1%2f%24(touch%20%2ftmp%2fpwned)'%"
         "60touch%20%2ftmp%2fpwned%60'%22"},
    };
    for (const auto& c : cases) {
        sandbox::removeAll(CALLS);
        platform.answer("setconfig", {{200, c.body}});
        run(declareSetConfig);
        EXPECT_EQ(reports().back(), report("setconfig", false, c.message)) << c.body;
        // Only the report line: restore never ran after the failed download.
        EXPECT_EQ(calls(), std::vector<std::string>{"report"}) << "restore must not run";
        EXPECT_FALSE(exists("/tmp/pwned")) << c.body;
    }
}

// Only http and https URLs reach curl; what else the platform names is
// reported as a download that could not be made, and nothing runs.
TEST_F(ConfigCommandsE2E, SetConfigFetchesOnlyHttpUrls) {
    installRestore("", 0);
    // A curl config file that names an output path; the -K case would read it if the body reached
    // curl as an option.
    sandbox::writeFile("/tmp/x", "output = \"/etc/kiv-written-by-curl\"\n");
    for (const std::string body :
         {"-K/tmp/x", "\"--output=/etc/kiv-written-by-curl\"", "file:///etc/shadow", "ftp://127.0.0.1/c.cfg"}) {
        SCOPED_TRACE(body);
        sandbox::removeAll(CALLS);
        platform.answer("setconfig", {{200, body}});
        run(declareSetConfig);
        // The expected message is the failing body run through the same query encoding, so each
        // case needs no hand-encoded text.
        EXPECT_EQ(reports().back(),
                  report("setconfig", false, encodeQueryValue("Could not download file from " + body)));
        EXPECT_EQ(calls(), std::vector<std::string>{"report"}) << "restore must not run";
        EXPECT_FALSE(exists("/etc/kiv-written-by-curl"));
    }
}

// ---- UploadConfig and UploadSystemLog -----------------------------------

TEST_F(ConfigCommandsE2E, UploadConfigSendsOnlyTheNewBackupAndRemovesIt) {
    const std::string backup = "MOD_LAN_IP=10.0.0.1\nMOD_WIFI_SSID=\"site 7\"\n";
    // The backup holds a double quote and a blank, so the upload must carry it byte for byte.
    sandbox::installFakeTool("/usr/bin/backup", CALLS, "printf '%s' '" + backup + "'");
    // Left behind by an earlier upload that failed in the transport.
    sandbox::writeFile("/tmp/config.txt", "OLD BACKUP THAT WAS NEVER SENT\n");
    platform.on("uploadconfig", [](const Request&) {
        // Records whether the backup file still exists while the upload is served; a plain
        // "upload" line shows it was removed only afterwards.
        std::ofstream(CALLS, std::ios::app) << "upload" << (exists("/tmp/config.txt") ? "" : " without file") << "\n";
        return Reply{200, "\"ok\""};
    });
    run(declareUploadConfig);

    const auto uploads = platform.requests("uploadconfig");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].query, "deviceuuid=U-1&token=T-1");
    EXPECT_EQ(uploads[0].uploadName, "file");
    EXPECT_EQ(uploads[0].uploadFileName, "config.txt");
    EXPECT_EQ(uploads[0].uploadContentType, "application/octet-stream");
    // Only the fresh backup is sent, not the stale file left in /tmp.
    EXPECT_EQ(uploads[0].uploadContent, backup);
    // The order is backup, then upload, then report.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/bin/backup", "upload", "report"}));
    EXPECT_FALSE(exists("/tmp/config.txt"));
    EXPECT_EQ(reports(), std::vector<std::string>{report("uploadconfig", true, "")});
}

// The backup holds WiFi keys and VPN secrets: it does not stay in /tmp when
// the upload fails in the transport and the command ends there.
TEST_F(ConfigCommandsE2E, UploadConfigLeavesNoBackupWhenTheUploadFailsInTheTransport) {
    sandbox::installFakeTool("/usr/bin/backup", CALLS, "printf 'MOD_WIFI_KEY=s3cret\\n'");
    // Port 1 is taken to refuse connections, so the upload fails inside the transport.
    HTTP unreachable("127.0.0.1", "1", "http");
    unreachable.init();
    EXPECT_THROW(std::unique_ptr<Response>(declareUploadConfig(&aggregator, &unreachable))->execute(), MyExceptionTCP);
    // The backup ran but no report was written, so the exception ended the command before
    // reporting.
    EXPECT_EQ(calls(), std::vector<std::string>{"/usr/bin/backup"});
    // The backup file is gone even though execute threw.
    EXPECT_FALSE(exists("/tmp/config.txt"));
}

TEST_F(ConfigCommandsE2E, UploadSystemLogSendsTheLogAsIs) {
    std::string log = "Jan  1 00:00:01 router kernel: up\r\n";
    // All 256 byte values after a CRLF line check that the upload neither alters nor cuts the log.
    for (int b = 0; b < 256; ++b) log += static_cast<char>(b);
    sandbox::writeFile("/var/log/messages", log);
    platform.answer("systemlog", {{200, "\"ok\""}});
    run(declareUploadSystemLog);

    const auto uploads = platform.requests("systemlog");
    ASSERT_EQ(uploads.size(), 1u);
    // The query goes on the upload target itself, not in the form body.
    EXPECT_EQ(uploads[0].target, "/api/devices/systemlog?deviceuuid=U-1&token=T-1");
    EXPECT_EQ(uploads[0].uploadName, "file");
    EXPECT_EQ(uploads[0].uploadFileName, "messages");
    EXPECT_EQ(uploads[0].uploadContent, log);
    EXPECT_EQ(reports(), std::vector<std::string>{report("systemlog", true, "")});
}

TEST_F(ConfigCommandsE2E, UploadSystemLogWithoutALogFailsInTheTransportWithoutAReport) {
    platform.answer("systemlog", {{200, "\"ok\""}});
    // With no log file to send, the failure is MyExceptionTCP and no commandcompleted request
    // follows.
    EXPECT_THROW(run(declareUploadSystemLog), MyExceptionTCP);
    EXPECT_TRUE(reports().empty());
}

// ---- DownloadSettings ---------------------------------------------------

class DownloadSettingsE2E : public ConfigCommandsE2E {
protected:
    void SetUp() override {
        ConfigCommandsE2E::SetUp();
        // When the base SetUp skipped the test, the fakes must not be installed outside the
        // sandbox.
        if (IsSkipped()) return;
        // restore is found through the search path; it keeps what it got.
        sandbox::installFakeTool("/usr/sbin/restore", CALLS, "cp \"$1\" " + WORK + "/restored");
        // One fake script per service these cases restart, under aggregator.suScriptDir.
        for (const char* script : {"backrt", "eth", "pppoe", "tar.wifi", "routerconf"}) {
            sandbox::installFakeTool(std::string("/etc/scripts/") + script, CALLS);
        }
        // The init script of the module "myapp", run for MODULE_GUID deliveries named "myapp".
        sandbox::installFakeTool("/opt/myapp/etc/init", CALLS);
    }

    void deliver(const std::string& guid, const std::string& name, const std::string& content) {
        // The content travels base64-encoded inside the settings-file JSON that the platform
        // returns.
        platform.answer("getsettingsfile", {{200, settingsFile(guid, name, base64(content)).dump()}});
        run(declareDownloadSettings);
    }
};

TEST_F(DownloadSettingsE2E, RouterSettingsRestartTheServiceOfTheirExtensionAfterTheReport) {
    const struct {
        std::string name;
        std::vector<std::string> afterRestore;
        std::vector<unsigned> sleeps;
    } cases[] = {
        {"lan.eth", {"report", "/etc/scripts/backrt restart", "/etc/scripts/eth restart"}, {2}},
        {"config.tar.wifi", {"report", "/etc/scripts/tar.wifi restart"}, {}},
        {"pppoe", {"report", "/etc/scripts/backrt restart", "/etc/scripts/pppoe restart"}, {2}},
        {"routerconf", {"report", "/etc/scripts/routerconf restart"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::removeAll(CALLS);
        // Captures the sleeps and syslog lines of one run; a new one is made for each case.
        RecordedSeams seams;
        deliver(NULL_GUID, c.name, "MOD_X=" + c.name + "\n");

        // Restore always comes first and gets the file staged as /tmp/settings/<name>.
        std::vector<std::string> expected{"/usr/sbin/restore /tmp/settings/" + c.name};
        expected.insert(expected.end(), c.afterRestore.begin(), c.afterRestore.end());
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(readFile(WORK + "/restored"), "MOD_X=" + c.name + "\n");
        // Only the cases that restart backrt first have a 2 s pause recorded.
        EXPECT_EQ(seams.sleeps, c.sleeps);
        // The extension is everything after the first dot, or the whole name when there is none:
        // "config.tar.wifi" gives "tar.wifi", "pppoe" gives "pppoe".
        const std::string extension = c.name.substr(c.name.find('.') == std::string::npos ? 0 : c.name.find('.') + 1);
        ASSERT_FALSE(seams.syslogLines.empty());
        EXPECT_EQ(seams.syslogLines.back().second, "restart service: " + extension);
        EXPECT_EQ(reports().back(), report("downloadsettings", true, ""));
        // The staging directory is removed after every case.
        EXPECT_FALSE(exists("/tmp/settings"));
    }
}

TEST_F(DownloadSettingsE2E, ModuleSettingsRestartTheModuleBeforeTheReport) {
    RecordedSeams seams;
    deliver(MODULE_GUID, "myapp", "MOD_MYAPP_LEVEL=3\n");
    // For a module, the restart comes before the report, the reverse of the router-settings order.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/sbin/restore /tmp/settings/myapp", "/opt/myapp/etc/init restart",
                                                 "report"}));
    EXPECT_EQ(readFile(WORK + "/restored"), "MOD_MYAPP_LEVEL=3\n");
    EXPECT_EQ(platform.requests("getsettingsfile").at(0).query, "deviceuuid=U-1&token=T-1");
    EXPECT_EQ(reports(), std::vector<std::string>{report("downloadsettings", true, "")});
    EXPECT_FALSE(exists("/tmp/settings"));
}

// The agent's own init script restarts the agent (and its watchdog): the
// report and the clean-up come first, or the platform never hears of it.
TEST_F(DownloadSettingsE2E, SettingsOfTheAgentItselfAreReportedBeforeTheAgentRestarts) {
    sandbox::installFakeTool("/opt/kivclient/etc/init", CALLS,
                             std::string("[ -e /tmp/settings ] && echo 'staging still there' >> ") + CALLS);
    RecordedSeams seams;
    deliver(MODULE_GUID, "kivclient", "MOD_KIVCLIENT_SLEEP=30\n");
    // The agent's own restart is the last step, after the report.
    EXPECT_EQ(calls(), (std::vector<std::string>{"/usr/sbin/restore /tmp/settings/kivclient", "report",
                                                 "/opt/kivclient/etc/init restart"}));
    EXPECT_EQ(reports(), std::vector<std::string>{report("downloadsettings", true, "")});
}

TEST_F(DownloadSettingsE2E, BinaryContentReachesTheRestoreToolByteForByte) {
    RecordedSeams seams;
    std::string bytes;
    // 1024 bytes, 255 down to 0 four times, so both zero and high bytes must survive the base64
    // decoding and staging.
    for (int round = 0; round < 4; ++round) {
        for (int b = 255; b >= 0; --b) bytes += static_cast<char>(b);
    }
    deliver(MODULE_GUID, "myapp", bytes);
    EXPECT_EQ(readFile(WORK + "/restored"), bytes);
}

// A member missing or empty, or a file name that would leave the working
// directory or reach the shell as code: one failed report and nothing else.
TEST_F(DownloadSettingsE2E, RejectsIncompleteAnswersAndUnsafeNames) {
    const std::string payload = base64("MOD_X=1\n");
    auto answer = [&](const std::string& name, const std::string& file) { return settingsFile(NULL_GUID, name, file); };
    json unnamed = answer("lan.eth", payload);
    // Leaves a valid file with no name member at all, which differs from an empty name.
    unnamed.erase("InstallationName");
    // These cover an empty file, an empty name, no name, an empty guid, shell characters, path
    // escapes, "." and "..", and a blank in the name.
    const json answers[] = {
        answer("lan.eth", ""),
        answer("", payload),
        unnamed,
        settingsFile("", "lan.eth", payload),
        answer("x;touch /tmp/pwned", payload),
        answer("lan.eth;touch /tmp/pwned", payload),
        answer("$(touch /tmp/pwned).eth", payload),
        answer("../../etc/passwd", payload),
        answer("..", payload),
        answer(".", payload),
        answer("a b.eth", payload),
    };
    // A snapshot to show that a name such as "../../etc/passwd" never reached that file.
    const std::string passwd = readFile("/etc/passwd");
    for (const auto& a : answers) {
        SCOPED_TRACE(a.dump());
        sandbox::removeAll(CALLS);
        // Exactly one report must be added per answer, and it must be the failure.
        const size_t before = reports().size();
        RecordedSeams seams;
        platform.answer("getsettingsfile", {{200, a.dump()}});
        run(declareDownloadSettings);
        EXPECT_EQ(reports().size(), before + 1);
        EXPECT_EQ(reports().back(), report("downloadsettings", false, "Invalid%20Message"));
        EXPECT_EQ(calls(), std::vector<std::string>{"report"});
        // Nothing was recorded in the seams: no pause and no syslog line.
        EXPECT_TRUE(seams.events.empty());
        EXPECT_FALSE(exists("/tmp/settings"));
        EXPECT_FALSE(exists("/tmp/pwned"));
        EXPECT_EQ(readFile("/etc/passwd"), passwd);
    }
}

TEST_F(DownloadSettingsE2E, AnAnswerThatIsNotJsonEndsTheCommandWithoutAReport) {
    platform.answer("getsettingsfile", {{200, "<html>maintenance</html>"}});
    // A body that is not JSON throws MyException before any report is written or any tool runs.
    EXPECT_THROW(run(declareDownloadSettings), MyException);
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(calls().empty());
}

// ---- Command ------------------------------------------------------------

class CommandE2E : public ConfigCommandsE2E {
protected:
    void SetUp() override {
        ConfigCommandsE2E::SetUp();
        if (IsSkipped()) return;
        // A fixed uptime line, so the report's message can be checked exactly.
        sandbox::writeFile("/usr/local/bin/fakeuptime", "#!/bin/sh\nprintf ' 10:00:01 up 3 days. load 0.15\\n'\n",
                           0755);
        // Prints the argument count, then each argument in brackets, so the way the arguments were
        // split can be read from the output.
        sandbox::writeFile("/usr/local/bin/showargs",
                           "#!/bin/sh\necho \"$#\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n", 0755);
        // Writes to both output streams and exits with 2, so the report is a failure that carries
        // both lines.
        sandbox::writeFile("/usr/local/bin/complain", "#!/bin/sh\necho 'out'\necho 'err' >&2\nexit 2\n", 0755);
        // One entry per way of naming a program: a full path, a quoted path, a bare name found
        // through PATH, and a path that does not exist.
        sandbox::writeFile(WHITELIST,
                           "MOD_KIVCLIENT_UPTIME=/usr/local/bin/fakeuptime\n"
                           "MOD_KIVCLIENT_SHOWARGS=\"/usr/local/bin/showargs\"\n"
                           "MOD_KIVCLIENT_COMPLAIN=complain\n"
                           "MOD_KIVCLIENT_GONE=/usr/local/bin/not-there\n");
    }

    std::string runCommand(const std::string& answer) {
        platform.answer("command", {{200, answer}});
        run(declareCommand);
        // Only the last report is returned; the reports of earlier runs stay on the platform.
        return reports().back();
    }

    const std::string WHITELIST = "/opt/kivclient/etc/whitelist";
};

TEST_F(CommandE2E, RunsWhitelistedProgramsWithoutAShellAndReportsTheirOutput) {
    const struct {
        std::string answer;
        bool success;
        std::string message;
    } cases[] = {
        {R"J({"key":"uptime","args":[]})J", true, "%2010%3a00%3a01%20up%203%20days%2e%20load%200%2e15%0a"},
        // Quoted whitelist value; no "args" at all.
        {R"J({"key":"showargs"})J", true, "0%0a"},
        // Blanks and shell characters stay inside their argument; numbers come as their digits.
        {R"J({"key":"showargs","args":["a b","$(touch /tmp/pwned)",";","*",5]})J", true,
         "5%0a%5ba%20b%5d%0a%5b%24(touch%20%2ftmp%2fpwned)%5d%0a%5b%3b%5d%0a%5b*%5d%0a%5b5%5d%0a"},
        // Found through PATH; standard error is part of the output.
        {R"J({"key":"complain","args":[]})J", false, "out%0aerr%0a"},
        {R"J({"key":"gone","args":["x"]})J", false, "execvp%3a%20No%20such%20file%20or%20directory%0a"},
        {R"J({"key":"Uptime","args":[]})J", false, "Command%20not%20in%20whitelist"},
        {R"J({"key":"","args":[]})J", false, "Command%20not%20in%20whitelist"},
        {R"J({"args":[]})J", false, "Command%20not%20in%20whitelist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runCommand(c.answer), report("command", c.success, c.message)) << c.answer;
    }
    // No case ran "$(touch /tmp/pwned)" through a shell.
    EXPECT_FALSE(exists("/tmp/pwned"));
    // Every fetch of the command carried the device's uuid and token.
    for (const auto& r : platform.requests("command")) EXPECT_EQ(r.query, "deviceuuid=U-1&token=T-1");
}

TEST_F(CommandE2E, WithoutAWhitelistNothingRuns) {
    sandbox::removeAll(WHITELIST);
    // Without a whitelist the command fails with this message and runs nothing.
    EXPECT_EQ(runCommand(R"J({"key":"uptime","args":[]})J"),
              report("command", false, "white%20list%20file%20not%20found%2c%20ignoring%20command"));
    // The command was still fetched once before it was refused.
    EXPECT_EQ(platform.requests("command").size(), 1u);
}

}  // namespace
