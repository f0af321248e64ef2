#include "commands/command_table.h"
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
        // A file left by an upload that failed in the transport must not be
        // sent again in front of the new backup.
        runShellCommand("rm -f " + file);
        // backup writes the configuration to its standard output; the
        // redirection here wins over the runner's /dev/null.
        runShellCommand("backup >> " + file);
        const int rc = upload(file, endpoint::UPLOAD_CONFIG);
        runShellCommand("rm -f " + file);
        reportUpload("uploadconfig", rc);
    }
};

}  // namespace

Response* declareUploadConfig(Aggregator* aggregator, Client* client) { return new UploadConfig(aggregator, client); }
