// The kivsim program started in the router sandbox. It is told to write the
// ports it listens on to a file, so that it can take free ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/sandbox.h"

namespace simtest {

struct StartedSim {
    std::unique_ptr<sandbox::Process> process;
    bool ready = false;  // it wrote its ports in time; otherwise they are 0
    int http = 0;
    int https = 0;
};

// Starts `argv` (kivsim and its options) with "--port-file `portFile`" and
// waits up to `timeout` for the ports. An old port file is removed first: it
// would name the ports of a kivsim that has gone.
inline StartedSim startKivsim(std::vector<std::string> argv, const std::string& portFile,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    sandbox::removeAll(portFile);
    argv.push_back("--port-file");
    argv.push_back(portFile);
    StartedSim sim;
    sim.process = std::make_unique<sandbox::Process>(argv);
    sim.ready = sandbox::eventually([&] { return sandbox::exists(portFile); }, timeout);
    if (sim.ready) {
        const nlohmann::json ports = nlohmann::json::parse(sandbox::readFile(portFile));
        sim.http = ports["http"];
        sim.https = ports["https"];
    }
    return sim;
}

}  // namespace simtest
