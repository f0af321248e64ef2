// kivrelay: the fault relay as a program, for runs outside a test binary
// (a soak run, a demo of a bad link).
//
//   kivrelay --target HOST:PORT [--listen PORT] [--port-file FILE]
//            [--default FAULT] [FAULT ...]
//
// Each FAULT argument is used by one new connection, in order; later ones get
// the default (pass). While it runs, lines on standard input change it:
//   default FAULT   fault for new connections with nothing queued
//   next FAULT      queue a fault for the next new connection
//   now FAULT       apply to every open connection (e.g. "now stall", "now pass")
//   totals          print "connections N up BYTES down BYTES"
// FAULT is the text form of fault_relay.h ("stall@up:64k/20s", "reset@0",
// "slow:2k", "delay:200ms" ...). It runs until SIGINT or SIGTERM (standard
// input may end earlier, e.g. /dev/null), then prints the totals.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "net/fault_relay.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

int usage() {
    std::cerr
        << "usage: kivrelay --target HOST:PORT [--listen PORT] [--port-file FILE] [--default FAULT] [FAULT ...]\n";
    return 2;
}

void printTotals(const testnet::FaultRelay& relay) {
    const testnet::RelayTotals t = relay.totals();
    std::cout << "connections " << t.connections << " up " << t.up << " down " << t.down << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    int targetPort = 0;
    int listenPort = 0;
    std::string portFile;
    std::string defaultFault = "pass";
    std::vector<std::string> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--target" && hasValue) {
            const std::string t = argv[++i];
            const auto colon = t.rfind(':');
            if (colon == std::string::npos) return usage();
            host = t.substr(0, colon);
            targetPort = std::atoi(t.c_str() + colon + 1);
        } else if (a == "--listen" && hasValue) {
            listenPort = std::atoi(argv[++i]);
        } else if (a == "--port-file" && hasValue) {
            portFile = argv[++i];
        } else if (a == "--default" && hasValue) {
            defaultFault = argv[++i];
        } else if (!a.empty() && a[0] != '-') {
            faults.push_back(a);
        } else {
            return usage();
        }
    }
    if (host.empty() || targetPort <= 0) return usage();

    try {
        testnet::FaultRelay relay(targetPort, host, listenPort);
        relay.setDefault(testnet::parseFault(defaultFault));
        for (const auto& f : faults) relay.queue(testnet::parseFault(f));
        if (!portFile.empty()) std::ofstream(portFile) << relay.port() << "\n";
        std::cout << "kivrelay: 127.0.0.1:" << relay.port() << " -> " << host << ":" << targetPort << std::endl;

        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::string pending;
        bool input = true;
        while (!stopRequested) {
            pollfd p{input ? 0 : -1, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                input = false;
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::istringstream line(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                std::string verb;
                std::string text;
                line >> verb >> text;
                try {
                    if (verb == "default") {
                        relay.setDefault(testnet::parseFault(text));
                    } else if (verb == "next") {
                        relay.queue(testnet::parseFault(text));
                    } else if (verb == "now") {
                        relay.applyNow(testnet::parseFault(text));
                    } else if (verb == "totals") {
                        printTotals(relay);
                    } else if (!verb.empty()) {
                        std::cerr << "kivrelay: unknown command " << verb << std::endl;
                    }
                } catch (const std::invalid_argument& e) {
                    std::cerr << "kivrelay: " << e.what() << std::endl;
                }
            }
        }
        printTotals(relay);
    } catch (const std::exception& e) {
        std::cerr << "kivrelay: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
