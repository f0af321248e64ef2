// Another account of the router (a web interface, a user module) plants
// links, files and directories at the names the agent uses in /tmp, then the
// platform sends the command. The planting runs as that account for real
// (nobody); the commands run in this process as root with the real router
// tools (curl, tar, cp) and fake ones that record what they got. What counts
// is what was harmed: a root-only canary file in /etc and the device's
// identity directory must come through untouched, the command must still do
// its job, and whatever the agent leaves in /tmp is root's and private.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "commands/command_table.h"
#include "core/debug_log.h"
#include "core/paths.h"
#include "platform/http.h"
#include "platform/test_platform.h"
#include "sandbox/sandbox.h"
#include "unit/base64.h"
#include "unit/case_name.h"
#include "unit/instructions.h"
#include "unit/recorded_seams.h"

namespace {

using sandbox::exists;
using sandbox::readFile;
using testplatform::Reply;
using testplatform::Request;

const std::string CANARY = "/etc/kiv-canary";  // root-only, 0600
const std::string CANARY_TEXT = "root:secret\n";
const std::string IDENTITY_DIR = "/var/data/kivc";
const std::string IDENTITY = "/var/data/kivc/settings.kivcGen";
const std::string IDENTITY_TEXT = "MOD_KIVCLIENT_PASSWORD=Passw0rdPassw0r\nMOD_KIVCLIENT_UUID=U-1\n";
const std::string RECORD = "/var/log/kiv-planted";  // what the fake tools received
const std::string WORK = "/var/kivplanted";         // package sources

constexpr uid_t NOBODY = 65534;

struct Entry {
    bool exists = false;
    bool link = false;
    bool dir = false;
    uid_t uid = 0;
    mode_t mode = 0;
};

Entry entryAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_mode & 07777};
}

// Runs `script` as the account nobody.
void asNobody(const std::string& script) {
    const auto r =
        sandbox::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << script << ": " << r.err;
}

// What the other account leaves at the name `path` (a file or a directory of
// the agent), with `inside` the name the command writes within a directory.
struct Plant {
    const char* label;
    std::string (*script)(const std::string& path, const std::string& inside);
};

const Plant PLANTS[] = {
    {"link to a root-only file", [](const std::string& p, const std::string&) { return "ln -s " + CANARY + " " + p; }},
    {"link to the identity directory",
     [](const std::string& p, const std::string&) { return "ln -s " + IDENTITY_DIR + " " + p; }},
    {"file of its own, writable by all",
     [](const std::string& p, const std::string&) { return "echo planted > " + p + " && chmod 666 " + p; }},
    {"directory of its own with links inside",
     [](const std::string& p, const std::string& inside) {
         return "mkdir " + p + " && chmod 777 " + p + " && ln -s " + CANARY + " " + p + "/" + inside + " && ln -s " +
                IDENTITY_DIR + " " + p + "/kivclient && ln -s " + IDENTITY_DIR + " " + p + "/Alpha";
     }},
};

// One command against the planted names it uses.
struct CommandCase {
    std::string label;
    Response* (*declare)(Aggregator*, Client*);
    std::vector<std::string> names;  // the agent's names in /tmp
    std::string inside;              // what it writes within a directory name
    std::string word;                // of its report
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class PlantedEntriesE2E : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        http = std::make_unique<HTTP>("127.0.0.1", std::to_string(platform.port()), "http");
        http->init();
        aggregator.uuid = "U-1";
        aggregator.token = "T-1";
        platform.on("commandcompleted", [](const Request&) { return Reply{200, "\"ok\""}; });
    }

    void resetRouter() {
        sandbox::resetRouter();
        sandbox::writeFile(CANARY, CANARY_TEXT, 0600);
        sandbox::makeDirs(IDENTITY_DIR, 0700);
        sandbox::writeFile(IDENTITY, IDENTITY_TEXT, 0600);
        sandbox::removeAll(RECORD);
        sandbox::removeAll(WORK);
        sandbox::makeDirs(WORK);
    }

    // The platform's side and the router's tools for each command.
    void prepare(const std::string& label) {
        if (label == "SetConfig") {
            platform.serveFile("router.cfg", "MOD_LAN_IP=10.0.0.1\n");
            platform.answer("setconfig", {{200, platform.fileUrl("router.cfg")}});
            sandbox::installFakeTool(RESTORE_TOOL, RECORD, "cat \"$1\" >> " + RECORD);
        } else if (label == "UploadConfig") {
            sandbox::installFakeTool("/usr/bin/backup", RECORD, "printf 'MOD_WIFI_KEY=s3cret\\n'");
            platform.on("uploadconfig", [](const Request& r) {
                std::ofstream(RECORD, std::ios::app) << "uploaded " << r.uploadContent;
                return Reply{200, "\"ok\""};
            });
        } else if (label == "DownloadSettings") {
            sandbox::installFakeTool(RESTORE_TOOL, RECORD, "cat \"$1\" >> " + RECORD);
            sandbox::installFakeTool("/opt/myapp/etc/init", RECORD);
            platform.answer(
                "getsettingsfile",
                {{200,
                  instructions::settingsFile(instructions::MODULE_GUID, "myapp", base64("MOD_MYAPP_KEY=1\n")).dump()}});
        } else if (label == "InstallNewApp module") {
            sandbox::installFakeTool(WORK + "/src/Alpha/etc/init", RECORD);
            sandbox::installFakeTool(WORK + "/src/Alpha/etc/install", RECORD);
            sandbox::writeFile(WORK + "/src/Alpha/www/index.html", "<p>Alpha</p>");
            platform.serveFile("bundle.tgz", sandbox::packTree(WORK + "/src", WORK + "/package.tgz"));
            platform.answer("getnewapppackage",
                            {{200, instructions::modulePackage("site_7", platform.fileUrl("bundle.tgz")).dump()}});
        } else if (label == "InstallNewApp firmware") {
            platform.serveFile("image.bin", "FIRMWARE IMAGE 7.2\n");
            sandbox::installFakeTool("/usr/bin/fwupdate", RECORD, "cat \"$2\" >> " + RECORD);
            platform.answer(
                "getnewapppackage",
                {{200, instructions::firmwarePackage("fw", platform.fileUrl("image.bin"), "fw", "7.2").dump()}});
        } else if (label == "UpdateOrblet") {
            sandbox::installFakeTool(WORK + "/src/kivclient/etc/re-install", RECORD);
            sandbox::writeFile(WORK + "/src/kivclient/kivclient", "new agent");
            platform.serveFile("kivclient.tgz", sandbox::packTree(WORK + "/src", WORK + "/package.tgz"));
            platform.answer(
                "getorbletpackage",
                {{200,
                  instructions::modulePackage("kivclient", platform.fileUrl("kivclient.tgz"), "kivclient").dump()}});
        }
    }

    // What the command must have achieved in spite of the plant.
    void expectTheJobDone(const std::string& label) {
        const std::string record = readFile(RECORD);
        if (label == "SetConfig") {
            EXPECT_EQ(record, "/usr/sbin/restore /tmp/set_config.txt\nMOD_LAN_IP=10.0.0.1\n");
        } else if (label == "UploadConfig") {
            EXPECT_EQ(record, "/usr/bin/backup\nuploaded MOD_WIFI_KEY=s3cret\n");
        } else if (label == "DownloadSettings") {
            EXPECT_EQ(record, RESTORE_TOOL + " /tmp/settings/myapp\nMOD_MYAPP_KEY=1\n/opt/myapp/etc/init restart\n");
        } else if (label == "InstallNewApp module") {
            EXPECT_EQ(readFile("/opt/Alpha/www/index.html"), "<p>Alpha</p>");
            EXPECT_TRUE(exists("/opt/kivclient/applications/site_7/optdirs/Alpha"));
        } else if (label == "InstallNewApp firmware") {
            EXPECT_EQ(record, "/usr/bin/fwupdate -i /tmp/firmware/firmware-7.2.bin -n\nFIRMWARE IMAGE 7.2\n");
            EXPECT_EQ(seams.events.back(), "reboot");
        } else if (label == "UpdateOrblet") {
            // It runs in the background: wait for its whole line.
            EXPECT_TRUE(
                sandbox::eventually([] { return readFile(RECORD) == "/tmp/module/kivclient/etc/re-install\n"; }));
        }
    }

    std::string lastReport() const {
        const auto reports = platform.requests("commandcompleted");
        return reports.empty() ? std::string() : reports.back().query;
    }

    testplatform::TestPlatform platform;
    std::unique_ptr<HTTP> http;
    Aggregator aggregator;
    RecordedSeams seams;
};

TEST_P(PlantedEntriesE2E, CanariesSurviveTheJobIsDoneAndWhatIsLeftIsRootsAlone) {
    const CommandCase& command = GetParam();
    for (const std::string& name : command.names) {
        for (const Plant& plant : PLANTS) {
            SCOPED_TRACE(name + ": " + plant.label);
            resetRouter();
            prepare(command.label);
            asNobody(plant.script(name, command.inside));
            ASSERT_EQ(entryAt(name).uid, NOBODY);

            std::unique_ptr<Response>(command.declare(&aggregator, http.get()))->execute();

            EXPECT_EQ(readFile(CANARY), CANARY_TEXT);
            EXPECT_EQ(entryAt(CANARY).mode, 0600u);
            EXPECT_EQ(readFile(IDENTITY), IDENTITY_TEXT);
            EXPECT_EQ(lastReport().rfind("deviceuuid=U-1&token=T-1&command=" + command.word + "&issuccess=true", 0), 0u)
                << lastReport();
            expectTheJobDone(command.label);
            for (const std::string& n : command.names) {
                const Entry left = entryAt(n);
                if (!left.exists) continue;
                EXPECT_FALSE(left.link) << n;
                EXPECT_EQ(left.uid, 0u) << n;
                EXPECT_EQ(left.mode, left.dir ? 0700u : 0600u) << n;
            }
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PlantedEntriesE2E,
    ::testing::Values(
        CommandCase{"SetConfig", declareSetConfig, {SET_CONFIG_FILE}, "", "setconfig"},
        CommandCase{"UploadConfig", declareUploadConfig, {CONFIG_BACKUP_FILE}, "", "uploadconfig"},
        CommandCase{"DownloadSettings", declareDownloadSettings, {"/tmp/settings"}, "myapp", "downloadsettings"},
        CommandCase{"InstallNewApp module", declareInstallNewApp, {"/tmp/module"}, "bundle.tgz", "installnewapp"},
        CommandCase{
            "InstallNewApp firmware", declareInstallNewApp, {"/tmp/firmware"}, "firmware-7.2.bin", "installnewapp"},
        CommandCase{"UpdateOrblet", declareUpdateOrblet, {"/tmp/module"}, "kivclient.tgz", "updateorblet"}),
    CaseName());

// The debug trace holds the device password and every token: it is written
// only where root switched it on in a directory nobody else can write to.
TEST(PlantedDebugSwitch, OnlyRootsOwnSwitchInRootsOwnDirectoryWritesTheTrace) {
    KIV_REQUIRE_SANDBOX();
    const std::string output = DEBUG_OUTPUT_FILE;
    const struct {
        const char* label;
        std::string asRoot;    // run as root first
        std::string asNobody;  // then as nobody
        bool nobodysSwitch;    // the switch file belongs to nobody
        bool written;
    } cases[] = {
        {"directory of another account", "",
         "mkdir -m 777 /tmp/kivc && touch /tmp/kivc/debugkivc && ln -s " + CANARY + " " + output, true, false},
        {"root's directory writable by all", "mkdir -m 777 /tmp/kivc", "touch /tmp/kivc/debugkivc", true, false},
        // A switch the account made while the directory was looser.
        {"another account's switch in root's directory", "mkdir -m 755 /tmp/kivc && touch /tmp/kivc/debugkivc", "",
         true, false},
        {"root's switch in root's directory", "mkdir -m 755 /tmp/kivc && touch /tmp/kivc/debugkivc", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sandbox::resetRouter();
        sandbox::writeFile(CANARY, CANARY_TEXT, 0600);
        if (!c.asRoot.empty()) {
            ASSERT_EQ(sandbox::run({"/bin/sh", "-c", c.asRoot}).status, 0);
        }
        if (!c.asNobody.empty()) asNobody(c.asNobody);
        if (c.nobodysSwitch) {
            ASSERT_EQ(::lchown("/tmp/kivc/debugkivc", NOBODY, NOBODY), 0);
        }

        debugLog("token T-1 and password Passw0rd");

        EXPECT_EQ(readFile(CANARY), CANARY_TEXT);
        const Entry file = entryAt(output);
        EXPECT_EQ(file.exists && !file.link, c.written);
        if (c.written) {
            EXPECT_EQ(file.uid, 0u);
            EXPECT_EQ(file.mode, 0600u);
            EXPECT_NE(readFile(output).find("token T-1"), std::string::npos);
        }
    }
}

}  // namespace
