/*
 * Sends a file to an endpoint's query and reports the upload: a result of 0 counts as success, any
 * other as a failed upload.
 */
#include "commands/response.h"

int Response::upload(const std::string& file, const std::string& endpoint) {
    return client->uploadFile(file, query(endpoint));
}

void Response::reportUpload(const std::string& word, int uploadResult) {
    if (uploadResult == 0) {
        commandCompleted(word, true, "");
    } else {
        commandCompleted(word, false, "File%20Upload%20Failed");
    }
}
