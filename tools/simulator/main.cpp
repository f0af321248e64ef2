// kivsim: a small management platform to develop, test and demonstrate the
// agent against. See the README's simulator section.
#include <pthread.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>

#include "simulator.h"

namespace {

const char* const USAGE =
    "usage: kivsim [options]\n"
    "  --address ADDR       address to listen on (default 127.0.0.1)\n"
    "  --http-port N        HTTP port (default 8080; 0 = any free port; off = no HTTP)\n"
    "  --https-port N       HTTPS port (default 8443; 0 = any free port; off = no HTTPS)\n"
    "  --data-dir DIR       state.json, uploads/, requests.jsonl, generated certificate (default ./kivsim-data)\n"
    "  --files DIR          directory served below /files/ (default DATA-DIR/files)\n"
    "  --cert FILE --key FILE   certificate and key for HTTPS (default: self-signed, generated at start)\n"
    "  --log FILE           JSON-lines request log (default DATA-DIR/requests.jsonl; - = standard output)\n"
    "  --scenario FILE      preload devices, commands and faults from a JSON scenario\n"
    "  --fresh              start empty, ignoring a saved state\n"
    "  --no-save            keep the state in memory only\n"
    "  --port-file FILE     write {\"http\":N,\"https\":N} once listening\n"
    "  --quiet              no readable line per device request on standard output\n"
    "  --max-connections N  connections each server serves at once (default 256; see FLEET.md)\n"
    "  --idle-timeout S     close a kept-alive connection idle for S seconds (default 120)\n";

// "off" gives -1, meaning no server; otherwise the whole text must be a number from 0 to 65535.
// For example, "80x" parses 80 but uses 2 of its 3 characters, so it is refused. stoi's own
// exceptions are caught so that every failure gives the same message.
int portArg(const std::string& value) {
    if (value == "off") return -1;
    try {
        size_t used = 0;
        const int port = std::stoi(value, &used);
        if (used == value.size() && port >= 0 && port <= 65535) return port;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("not a port: " + value);
}

// The same rule as portArg for the caller's inclusive range; what names the option in the message.
long numberArg(const std::string& value, long low, long high, const char* what) {
    try {
        size_t used = 0;
        const long n = std::stol(value, &used);
        if (used == value.size() && n >= low && n <= high) return n;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ": " + value);
}

}  // namespace

// Parses the options, blocks the stop signals, starts the simulator, reports where it listens, and
// waits for a signal before stopping it.
int main(int argc, char** argv) {
    kivsim::Options options;
    // Readable request lines are on for the command line; --quiet turns them off.
    options.console = true;
    std::string portFile;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Takes the next argument as this option's value by advancing i, so the loop skips
            // over it.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--address")
                options.address = value();
            else if (arg == "--http-port")
                options.httpPort = portArg(value());
            else if (arg == "--https-port")
                options.httpsPort = portArg(value());
            else if (arg == "--data-dir")
                options.dataDir = value();
            else if (arg == "--files")
                options.filesDir = value();
            else if (arg == "--cert")
                options.certFile = value();
            else if (arg == "--key")
                options.keyFile = value();
            else if (arg == "--log")
                options.logFile = value();
            else if (arg == "--scenario")
                options.scenarioFile = value();
            else if (arg == "--port-file")
                portFile = value();
            else if (arg == "--fresh")
                options.fresh = true;
            else if (arg == "--no-save")
                options.persist = false;
            else if (arg == "--quiet")
                options.console = false;
            else if (arg == "--max-connections")
                options.maxConnections = static_cast<size_t>(numberArg(value(), 1, 100000, "--max-connections"));
            else if (arg == "--idle-timeout")
                options.idleTimeoutSeconds = numberArg(value(), 1, 86400, "--idle-timeout");
            else if (arg == "--help" || arg == "-h") {
                std::cout << USAGE;
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::exception& e) {
        // Usage errors exit with 2; a failed start below exits with 1.
        std::cerr << "kivsim: " << e.what() << "\n" << USAGE;
        return 2;
    }

    // The servers' threads inherit this mask, so the signals reach sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    kivsim::Simulator sim(options);
    try {
        sim.start();
    } catch (const std::exception& e) {
        std::cerr << "kivsim: " << e.what() << "\n";
        return 1;
    }
    // An address containing ':' is an IPv6 literal and is put in brackets for the URLs printed
    // below.
    const std::string host =
        options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
    std::cout << "kivsim: platform simulator ready";
    // Only servers with a positive port are printed; an "off" server has -1.
    if (sim.httpPort() > 0) std::cout << "  http://" << host << ":" << sim.httpPort() << "/api/devices/";
    if (sim.httpsPort() > 0) std::cout << "  https://" << host << ":" << sim.httpsPort() << "/api/devices/";
    std::cout << "  admin: /admin/  data: " << sim.options().dataDir << std::endl;
    if (!portFile.empty()) {
        // Written under a temporary name and renamed, so a script polling for the file sees either
        // nothing or the whole JSON.
        const std::string tmp = portFile + ".tmp";
        std::ofstream(tmp) << kivsim::dumpJson({{"http", sim.httpPort()}, {"https", sim.httpsPort()}}) << "\n";
        std::rename(tmp.c_str(), portFile.c_str());
    }

    int received = 0;
    // Blocks the main thread until SIGINT, SIGTERM or SIGHUP arrives; the servers keep answering
    // on their own threads meanwhile.
    sigwait(&signals, &received);
    std::cout << "kivsim: " << strsignal(received) << ", stopping" << std::endl;
    sim.stop();
    return 0;
}
