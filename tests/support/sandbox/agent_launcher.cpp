/*
 * Turns an AgentLayout into the router's files and an AgentStart into a running Process.
 * installAgent writes the manufacturing settings, the identity file when asked, the system and
 * connection settings, both version files and the agent program; startAgent then runs the program
 * at AGENT, so installAgent has to come first.
 */
#include "sandbox/agent_launcher.h"

namespace sandbox {

AgentLayout registeredDevice(const std::string& uuid) {
    AgentLayout layout;
    layout.withIdentity = true;
    layout.uuid = uuid;
    return layout;
}

void installAgent(const AgentLayout& l) {
    makeDirs("/var/data/kivc");
    writeFile("/var/data/kivc/settings.kivcManuf",
              "MOD_KIVCLIENT_COUNTRYCODE=" + l.countryCode + "\nMOD_KIVCLIENT_SITECODE=" + l.siteCode +
                  "\nMOD_KIVCLIENT_DEVID=" + l.devId + "\nMOD_KIVCLIENT_MACADDRESS=" + l.macAddress + "\n");
    // Only a registered layout gets settings.kivcGen; without it the device has no stored password
    // or uuid.
    if (l.withIdentity) {
        writeFile("/var/data/kivc/settings.kivcGen",
                  "MOD_KIVCLIENT_PASSWORD=" + l.password + "\nMOD_KIVCLIENT_UUID=" + l.uuid + "\n");
    }
    writeFile("/opt/kivclient/etc/settings.kivcsys",
              "MOD_KIVCLIENT_HOMEDIR=/opt/kivclient\n"
              "MOD_KIVCLIENT_CONFIGDIR=/etc/settings\n"
              "MOD_KIVCLIENT_SUSCRIPTDIR=/etc/scripts/\n"
              "MOD_KIVCLIENT_SUSCRIPTPREFIX=S\n"
              "MOD_KIVCLIENT_SUSCRIPTSYMLINKDIR=/etc/rc.d\n"
              "MOD_KIVCLIENT_SUSCRIPTSYMLINKPREFIX=K\n"
              "MOD_KIVCLIENT_DEFAULTCOUNTRYCODE=XX\n"
              "MOD_KIVCLIENT_DEFAULTSITECODE=YY\n");
    // extraSettings is appended as given after the last fixed line, so each extra line needs its
    // own newline.
    writeFile("/opt/kivclient/etc/settings",
              "MOD_KIVCLIENT_HOSTEDPLATFORM=" + l.host + "\nMOD_KIVCLIENT_PORT=" + l.port +
                  "\nMOD_KIVCLIENT_CONNTYPE=" + l.connType + "\nMOD_KIVCLIENT_TIMEOUT=" + l.timeout +
                  "\nMOD_KIVCLIENT_SLEEP=" + l.sleep + "\n" + l.extraSettings);
    writeFile("/etc/version", l.firmwareVersion);
    writeFile("/opt/kivclient/etc/version", l.agentVersion);
    // An empty program falls back to KIV_AGENT_BINARY.
    installFile(l.program.empty() ? KIV_AGENT_BINARY : l.program, AGENT);
}

std::unique_ptr<Process> startAgent(const AgentStart& how) {
    // The runner comes first: runner {"valgrind", "-q"} with args {"-d"} gives valgrind -q
    // /opt/kivclient/kivclient -d.
    std::vector<std::string> argv = how.runner;
    argv.push_back(AGENT);
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    auto env = how.shim ? how.shim->environment() : std::map<std::string, std::string>{};
    // Entries of how.env replace the shim's variables of the same name.
    for (const auto& [name, value] : how.env) env[name] = value;
    return std::make_unique<Process>(argv, env);
}

}  // namespace sandbox
