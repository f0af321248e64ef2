/*
 * Starts the agent: opens syslog, starts curl, reads the -d switch, makes sure the identity file
 * exists, checks the four settings files, fills one process-long device record from them and hands
 * it, with the agent's settings, to startServices. Any failure before that hand-over is logged and
 * ends with status 1. The identity's password comes from gen_random, which maps kernel random
 * bytes onto 62 letters and digits.
 */
#include "core/startup.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <libgen.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/debug_log.h"
#include "core/exceptions.h"
#include "core/identity.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/seams.h"
#include "core/service_start.h"

namespace {

// ALPHABET_SIZE leaves out the closing NUL, so it counts only the 62 characters.
const char alphanum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned ALPHABET_SIZE = sizeof(alphanum) - 1;

// Saved before runAgent checks the files, so the check of KIVCGEN_FILE then finds it.
void createIdentity(SettingsStore& identity) {
    debugLog("Generating KIVCGEN_FILE");
    const std::string password = gen_random(15);
    debugLog("Password = " + password);
    identity.set("password", password);
    identity.set("uuid", "");
    identity.save();
}

// runAgent catches the FileException as a file-open failure and returns 1.
void checkFile(const std::string& path) {
    if (!fileExists(path)) throw FileException("Can't open file " + path);
}

void readInto(const SettingsStore& store, const std::string& key, std::string& field, const std::string& label) {
    field = store.get(key);
    debugLog(label + field);
}

// An empty value takes the fallback and is logged under nullLabel instead of label.
void readWithDefault(const SettingsStore& store, const std::string& key, std::string& field, const std::string& label,
                     const std::string& nullLabel, const std::string& fallback) {
    field = store.get(key);
    if (field.empty()) {
        field = fallback;
        debugLog(nullLabel + field);
    } else {
        debugLog(label + field);
    }
}

}  // namespace

// Example: limit is 256 - 8 = 248; byte 200 gives 200 % 62 = 14, the letter E, while byte 250 is
// skipped.
std::string gen_random(size_t length) {
    // Rejection sampling: bytes at or above the largest multiple of 62 below
    // 256 are drawn again, so every character is equally likely.
    constexpr unsigned limit = 256 - (256 % ALPHABET_SIZE);
    std::string out;
    // A 32-byte buffer may not yield enough characters after rejections, so further buffers are
    // drawn; bytes left after the last character are dropped.
    while (out.size() < length) {
        unsigned char buf[32];
        fillRandom(buf, sizeof buf);
        for (const unsigned char b : buf) {
            if (b >= limit) continue;
            out += alphanum[b % ALPHABET_SIZE];
            if (out.size() == length) break;
        }
    }
    return out;
}

int runAgent(int argc, char** argv) {
    // A program started with an empty argument vector still logs under its name.
    const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : MODULE_NAME;
    // basename() may change the string it is given, so it works on a writable copy.
    std::vector<char> progName(argv0.begin(), argv0.end());
    progName.push_back('\0');
    // openlog keeps the pointer: the identity must outlive the process's use of syslog.
    static const std::string ident = ::basename(progName.data());
    ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    seams().syslog(LOG_NOTICE, "started");

    curl_global_init(CURL_GLOBAL_ALL);

    // Static, so the device record lasts as long as the process, as the services built on it do.
    static Aggregator aggregator;

    int opt;
    // Only -d is known; getopt reports any other option, and the loop otherwise ignores it.
    while ((opt = ::getopt(argc, argv, "d")) != -1) {
        if (opt == 'd') debug_on = true;
    }

    SettingsStore identity = identityStore();
    SettingsStore manufacturing(KIVCMANUF_FILE, MODULE_NAME);
    SettingsStore system(KIVCSYS_FILE, MODULE_NAME);
    SettingsStore agent(MODULE_SETTINGS, MODULE_NAME);

    try {
        // Order matters: directory first, then leftovers, then the identity made if absent, then
        // all four files checked.
        if (!fileExists(KIVC_DIR)) throw FileException("Can't open Directory " + KIVC_DIR);
        // A crash or a power cut in the middle of a save leaves its temporary
        // file behind; nothing else would ever remove it.
        SettingsStore::removeLeftovers(KIVCGEN_FILE);

        debugLog("Checking for file " + KIVCGEN_FILE);
        if (!fileExists(KIVCGEN_FILE)) {
            createIdentity(identity);
        } else {
            debugLog("File exists");
        }
        checkFile(KIVCGEN_FILE);
        checkFile(KIVCMANUF_FILE);
        checkFile(KIVCSYS_FILE);
        checkFile(MODULE_SETTINGS);

        Aggregator& a = aggregator;
        readInto(system, "homedir", a.homeDir, "HomeDir is : ");
        readInto(system, "configdir", a.configDir, "ConfigDir is : ");
        readInto(system, "suscriptdir", a.suScriptDir, "SUScriptDir is : ");
        readInto(system, "suscriptprefix", a.suScriptPrefix, "SUScriptPrefix is : ");
        readInto(system, "suscriptsymlinkdir", a.suScriptSymLinkDir, "SUScriptSymLinkDir is : ");
        readInto(system, "suscriptsymlinkprefix", a.suScriptSymLinkPrefix, "SUScriptSymLinkPrefix is : ");
        readInto(system, "defaultcountrycode", a.defaultCountryCode, "defaultcountrycode is : ");
        readInto(system, "defaultsitecode", a.defaultSiteCode, "defaultsitecode is : ");
        // The fallbacks read just above must already be in place here.
        readWithDefault(manufacturing, "countrycode", a.countryCode,
                        "Country Code is : ", "Country Code is NULL - setting to default : ", a.defaultCountryCode);
        readWithDefault(manufacturing, "sitecode", a.siteCode,
                        "Site Code is : ", "Site Code is NULL - setting to default : ", a.defaultSiteCode);
        readInto(manufacturing, "devid", a.devId, "Dev Id is : ");
        seams().syslog(LOG_NOTICE, "Device id is " + a.countryCode + "-" + a.siteCode + "-" + a.devId);

        readInto(manufacturing, "macaddress", a.macAddress, "MACAddress is : ");
        readInto(identity, "password", a.password, "Password is : ");
        readInto(identity, "uuid", a.uuid, "UUID is : ");
        readInto(agent, "hostedplatform", a.hostedPlatform, "Host is : ");
        readInto(agent, "port", a.port, "Port is : ");
        readInto(agent, "conntype", a.connType, "Connection Type is : ");
        seams().syslog(LOG_NOTICE,
                       "Platform: " + a.hostedPlatform + " : Connection: " + a.connType + " : Port: " + a.port);
    } catch (const FileException& e) {
        seams().syslog(LOG_ERR, std::string("File open exception: ") + e.what());
        debugLog(std::string("File open exception: ") + e.what());
        return 1;
    } catch (const std::exception& e) {
        seams().syslog(LOG_ERR, std::string("Unexpected exception occurred : ") + e.what());
        debugLog(std::string("Unexpected exception occurred : ") + e.what());
        return 1;
    }

    // Returns only when the services fail, always with 1.
    return startServices(aggregator, agent);
}
