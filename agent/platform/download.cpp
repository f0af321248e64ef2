#include "platform/download.h"

#include <strings.h>

#include "core/debug_log.h"
#include "core/shell.h"
#include "platform/cloud_services.h"

bool isDownloadUrl(const std::string& url) {
    return ::strncasecmp(url.c_str(), "http://", 7) == 0 || ::strncasecmp(url.c_str(), "https://", 8) == 0;
}

int CloudServices::downloadFile(const std::string& url, const std::string& destination) const {
    // A URL that arrives as a JSON string answer still has its double quotes;
    // the shell used to eat them, so they are taken off here.
    std::string bare = url;
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
    if (!isDownloadUrl(bare)) {
        debugLog("Download refused, not an http or https URL: " + bare);
        return -1;
    }
    // curl refuses a URL with a blank in it; the blank can only mean %20.
    std::string target;
    for (const char c : bare) {
        if (c == ' ') {
            target += "%20";
        } else {
            target += c;
        }
    }
    // The platform's CA file, when the agent has one, vouches for the
    // download server as well.
    const std::string trust = client->caFile.empty() ? "-k" : "--cacert " + shellQuote(client->caFile);
    // A connection that cannot be set up, or a download that stops moving
    // (a link gone dead behind a carrier's NAT), ends curl instead of holding
    // the agent until TCP gives up; a large package on a slow link still has
    // all the time it needs.
    const StallLimits& limits = client->stallLimits;
    const std::string bounds = " --connect-timeout " + std::to_string(limits.connectTimeout) + " --speed-limit " +
                               std::to_string(limits.lowSpeedLimit) + " --speed-time " +
                               std::to_string(limits.lowSpeedTime);
    // "-f": an error page (404, 500 ...) is not the file asked for. Without
    // it curl saves the page and succeeds, and the page would be flashed as
    // firmware, restored as a configuration or unpacked as a package.
    // Both go to the shell as quoted words: a URL's "&" or ";" must reach
    // curl, not start another command.
    return runShellCommand("curl " + trust + " -1 -f" + bounds + " -o " + shellQuote(destination) + " " +
                           shellQuote(target));
}
