#include "commands/download_settings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "commands/command_table.h"
#include "commands/names.h"
#include "core/debug_log.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/seams.h"
#include "core/shell.h"
#include "platform/endpoints.h"

namespace {

const char* const WORD = "downloadsettings";

// Stores a settings file from the platform, applies it with the router's
// restore tool and restarts what the file concerns: a router service named
// by the file's extension, or the user module named by the file.
class DownloadSettings : public Response {
public:
    using Response::Response;

    void execute() override {
        if (!fetchInstructions(endpoint::GET_SETTINGS_FILE, WORD,
                               {"InstallationName", "InstallationGUID", "SettingsFileName", "SettingsFile"})) {
            return;
        }
        const std::string name = getJSONStringValue("SettingsFileName");
        // The name becomes part of paths and shell lines: "x;reboot" or
        // "../../etc/passwd" must not run or overwrite anything.
        if (!isSafeName(name)) return reportInvalidMessage(WORD);

        // A fresh directory of the agent's own: whatever another account
        // put at its name is gone, and nobody else can read what is stored.
        const std::string& dir = SETTINGS_STAGING_DIR;
        makeFreshDirectory(dir);
        if (!saveDecodedFile(getJSONStringValue("SettingsFile"), dir + name)) {
            debugLog("Can't write settings file " + dir + name);
        }
        debugLog("Device settings: " + name);
        runShellCommand("restore " + dir + name);

        if (getJSONStringValue("InstallationGUID") == NULL_GUID) {
            restartRouterService(name);
        } else if (name == MODULE_NAME) {
            // The agent's own init script restarts the agent: the report and
            // the clean-up must come first, or they never happen. A report
            // that fails prevents the restart, so it is not sent later.
            commandCompleted(WORD, true, "", IfUndelivered::Forget);
            finish(dir);
            runInForeground(OPT_DIR + name + "/etc/init restart 2> /dev/null");
            return;
        } else {
            runInForeground(OPT_DIR + name + "/etc/init restart 2> /dev/null");
            commandCompleted(WORD, true, "");
        }
        finish(dir);
    }

private:
    // Router settings: the service named by the file's extension is
    // restarted, after the report, as a restart may take the link down.
    void restartRouterService(const std::string& name) {
        const auto dot = name.find('.');
        const std::string extension = dot == std::string::npos ? name : name.substr(dot + 1);
        debugLog("Settings File Extension: " + extension);
        // A report that fails prevents the restart: not sent later.
        commandCompleted(WORD, true, "", IfUndelivered::Forget);
        if (extension == "eth" || extension == "ppp" || extension == "pppoe" || extension == "wifi") {
            seams().syslog(LOG_NOTICE, "restart service: backrt");
            runInForeground(aggregator->suScriptDir + "backrt restart");
            seams().sleep(2);
        }
        seams().syslog(LOG_NOTICE, "restart service: " + extension);
        runInForeground(aggregator->suScriptDir + extension + " restart");
    }

    static void finish(const std::string& dir) {
        debugLog("Finished configuring");
        removeEntry(dir);
    }
};

}  // namespace

namespace {

struct BioFreeAll {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioFreeAll>;

}  // namespace

std::string decodeBase64(const std::string& content) {
    std::string decoded;
    if (content.size() > static_cast<size_t>(INT_MAX)) return decoded;
    BioChain source(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    BioChain filter(BIO_new(BIO_f_base64()));
    if (!source || !filter) return decoded;
    BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
    // From here the filter owns the source: freeing the chain frees both.
    BioChain chain(BIO_push(filter.release(), source.release()));
    char block[512];
    for (;;) {
        const int n = BIO_read(chain.get(), block, sizeof block);
        if (n <= 0) break;
        decoded.append(block, static_cast<size_t>(n));
    }
    return decoded;
}

bool saveDecodedFile(const std::string& content, const std::string& path) {
    const std::string bytes = decodeBase64(content);
    const UniqueFd fd = makeFreshFile(path);
    if (!fd) return false;
    return writeAll(fd.get(), bytes);
}

Response* declareDownloadSettings(Aggregator* aggregator, Client* client) {
    return new DownloadSettings(aggregator, client);
}
