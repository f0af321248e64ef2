#include "commands/command_table.h"
#include "core/paths.h"
#include "platform/endpoints.h"

namespace {

// Uploads the router's system log as it stands.
class UploadSystemLog : public Response {
public:
    using Response::Response;

    void execute() override { reportUpload("systemlog", upload(SYSTEM_LOG_FILE, endpoint::SYSTEM_LOG)); }
};

}  // namespace

Response* declareUploadSystemLog(Aggregator* aggregator, Client* client) {
    return new UploadSystemLog(aggregator, client);
}
