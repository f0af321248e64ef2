// A remote command: created by its declare function for one check-in,
// executed once, then destroyed.
#pragma once

#include "platform/cloud_services.h"

class Response : public CloudServices {
public:
    // Public so that command classes can take it over as it is; the class
    // is abstract, and commands are only made by their declare functions.
    Response(Aggregator* aggregator, Client* client) : CloudServices(aggregator, client) {}
    virtual void execute() = 0;

protected:
    // Uploads `file` as the part "file" to `endpoint`; 0 when it was received.
    int upload(const std::string& file, const std::string& endpoint);
    // An upload's outcome under `word`: success with an empty message, or
    // failure with "File%20Upload%20Failed".
    void reportUpload(const std::string& word, int uploadResult);
};

struct CommandEntry {
    std::string name;  // as the platform sends it, compared exactly
    Response* (*declare)(Aggregator*, Client*);
};
