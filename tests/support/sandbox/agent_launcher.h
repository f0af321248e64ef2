// The one way sandbox tests install and start the built agent: the router's
// files for a layout, the program at its real path, started with the shim.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/shim.h"

namespace sandbox {

// Where the agent lives on the router.
inline const std::string AGENT = "/opt/kivclient/kivclient";

// The agent's files for a device that talks to host:port over connType.
struct AgentLayout {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string connType = "http";
    std::string timeout = "10";
    std::string sleep = "0";
    std::string extraSettings;  // whole lines added at the end of the agent's settings file
    std::string countryCode = "GB";
    std::string siteCode = "LDN";
    std::string devId = "DEV001";
    std::string macAddress = "00:11:22:33:44:55";
    std::string firmwareVersion = "7.1.2\n";
    std::string agentVersion = "1.0.0\n";
    bool withIdentity = false;  // write settings.kivcGen too
    std::string password = "Passw0rdPassw0r";
    std::string uuid;
    std::string program;  // the agent program installed at AGENT ("": this build's)
};

// The layout of a device that registered before: its identity file holds
// the password and `uuid`.
AgentLayout registeredDevice(const std::string& uuid);

// Writes /var/data/kivc, the four settings files and the version files for
// `layout`, and installs the agent program at AGENT.
void installAgent(const AgentLayout& layout);

// How the installed agent is started.
struct AgentStart {
    std::vector<std::string> args;  // after the program, e.g. {"-d"}
    // Without the shim the agent really pauses (and the sandbox's reboot()
    // would end its namespace).
    std::optional<Shim> shim = Shim{};
    std::vector<std::string> runner;         // a program the agent runs under, with its options (valgrind)
    std::map<std::string, std::string> env;  // more environment
};

// Starts the agent installed at AGENT; it is killed when the result goes.
std::unique_ptr<Process> startAgent(const AgentStart& how = {});

}  // namespace sandbox
