#include "commands/command_table.h"
#include "commands/names.h"
#include "core/debug_log.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/shell.h"
#include "platform/download.h"
#include "platform/endpoints.h"

namespace {

const char* const WORD = "updateorblet";

// Updates the agent itself: the package's own re-install script replaces and
// restarts the agent; the agent only unpacks the package and starts it.
class UpdateOrblet : public Response {
public:
    using Response::Response;
    void execute() override;
};

void UpdateOrblet::execute() {
    if (!fetchInstructions(endpoint::GET_ORBLET_PACKAGE, WORD,
                           {"InstallationName", "InstallationGUID", "InstallationPackage", "AppName"})) {
        return;
    }
    const std::string appName = getJSONStringValue("AppName");
    const std::string appType = getJSONStringValue("AppType");
    // Both make up the package's path, which reaches the shell.
    if (!isSafeName(appName) || !isSafeName(appType, true)) return reportInvalidMessage(WORD);
    if (!isDownloadUrl(getJSONStringValue("InstallationPackage"))) return reportInvalidMessage(WORD);
    debugLog("Building COMMAND  : ");
    const std::string& staging = MODULE_STAGING_DIR;
    const std::string package = staging + appName + "." + appType;
    // The tree of an earlier self-update may still be here. Unpacked over, it
    // would mix old files into the new agent, and when this package fails to
    // download or brings no re-install script, the earlier package's script
    // would be started as if it were this one's.
    makeFreshDirectory(staging);

    // A failed download or unpacking shows only in the re-install script
    // failing to start.
    downloadFile(getJSONStringValue("InstallationPackage"), package);
    runShellCommand("tar -zxf " + shellQuote(package) + " -C " + shellQuote(staging));
    reclaimDirectory(staging);
    removeEntry(package);
    // A report that fails ends the command before the script starts: a late
    // report would tell of an update that never began.
    commandCompleted(WORD, true, "", IfUndelivered::Forget);
    // The script replaces and restarts the agent; the agent goes on with its
    // check-ins until then.
    runInBackground(REINSTALL_SCRIPT);
}

}  // namespace

Response* declareUpdateOrblet(Aggregator* aggregator, Client* client) { return new UpdateOrblet(aggregator, client); }
