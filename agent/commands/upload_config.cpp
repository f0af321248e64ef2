#include "commands/command_table.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/shell.h"
#include "platform/endpoints.h"

namespace {

// Uploads a fresh backup of the router's configuration.
class UploadConfig : public Response {
public:
    using Response::Response;

    void execute() override {
        const std::string& file = CONFIG_BACKUP_FILE;
        // A fresh file of the agent's own, readable by root only: the
        // configuration holds WiFi keys and VPN secrets. A file left by an
        // upload that failed in the transport is not sent again in front of
        // the new backup.
        makeFreshFile(file);
        // Secrets do not stay in /tmp, also when the upload fails in the
        // transport and the command ends there.
        const RemovedAtEnd backupGoes(file);
        // backup writes the configuration to its standard output; the
        // redirection here wins over the runner's /dev/null.
        runShellCommand("backup >> " + file);
        const int rc = upload(file, endpoint::UPLOAD_CONFIG);
        removeEntry(file);
        reportUpload("uploadconfig", rc);
    }
};

}  // namespace

Response* declareUploadConfig(Aggregator* aggregator, Client* client) { return new UploadConfig(aggregator, client); }
