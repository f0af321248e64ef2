/*
 * Turns a Shim's fields into the environment variables the preload shim reads; environment()
 * starts from settings() and adds LD_PRELOAD naming the built library.
 */
#include "sandbox/shim.h"

namespace sandbox {

const std::string& shimLibrary() {
    static const std::string path = KIV_SHIM_LIBRARY;
    return path;
}

std::map<std::string, std::string> Shim::settings() const {
    std::map<std::string, std::string> env = {{"KIV_SHIM_LOG", log}, {"KIV_SHIM_SLEEP_MS", std::to_string(pauseMs)}};
    if (realPauses) env["KIV_SHIM_SLEEP"] = "real";
    if (withoutGetrandom) env["KIV_SHIM_GETRANDOM"] = "missing";
    // Only a positive scale is passed on; 0 or a negative value leaves the variable out.
    if (sleepScale > 0) env["KIV_SHIM_SLEEP_SCALE"] = std::to_string(sleepScale);
    return env;
}

std::map<std::string, std::string> Shim::environment() const {
    auto env = settings();
    env["LD_PRELOAD"] = shimLibrary();
    return env;
}

}  // namespace sandbox
