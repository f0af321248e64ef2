// wire_bench [CHECKINS [ROUNDS]]
//
// Bytes on the wire per idle check-in over HTTPS: the agent's transport (the
// HTTP class, driven in this process) beside a bare libcurl client (one easy
// handle, certificates unchecked, nothing else set) against the same TLS test
// server (TLS 1.3, a self-signed RSA 2048 certificate), in rounds that
// alternate the two. Counted are all IP bytes and TCP
// segments of the sandbox's private network namespace (/proc/net/netstat and
// /proc/net/snmp), headers, handshakes, acknowledgements and closes included:
// what a cellular link carries.
//
// Scenarios:
//   kept alive      the server keeps the connection: one request and answer
//   idle-closed     the server closes connections idle for 100 ms, check-ins
//                   come every 200 ms: each one reconnects (TLS resumed)
//   idle-closed, no resumption   the same against a server without session
//                   tickets or cache: every handshake is a full one
//   new handle      a new easy handle for every check-in (the agent: init(),
//                   as after a failure), against a server that keeps connections
//
// Runs inside the router sandbox: `cmake --build . --target bench_wire`.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "net/test_http_server.h"
#include "platform/http.h"
#include "sandbox/sandbox.h"

namespace {

using std::chrono::milliseconds;

// A counter from the "Name: fields" / "Name: values" line pairs of a /proc/net file.
long long procNetCounter(const std::string& file, const std::string& group, const std::string& name) {
    std::ifstream in(file);
    std::string header;
    std::string values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (header.rfind(group + ":", 0) != 0) continue;
        std::istringstream h(header.substr(group.size() + 1));
        std::istringstream v(values.substr(group.size() + 1));
        std::string field;
        long long value = 0;
        while (h >> field && v >> value) {
            if (field == name) return value;
        }
    }
    return -1;
}

struct Wire {
    long long octets = 0;
    long long segments = 0;
};

Wire wireNow() {
    return {procNetCounter("/proc/net/netstat", "IpExt", "OutOctets"),
            procNetCounter("/proc/net/snmp", "Tcp", "OutSegs")};
}

// One client under test: performs one check-in, returns false on failure.
struct Client {
    virtual ~Client() = default;
    virtual bool checkIn() = 0;
};

class AgentTransport : public Client {
public:
    AgentTransport(int port, bool newHandleEachTime)
        : http_("127.0.0.1", std::to_string(port), "https"), renew_(newHandleEachTime) {
        http_.setTimeout("10");
        http_.init();
    }
    bool checkIn() override {
        if (renew_) http_.init();
        try {
            http_.getRequest("checkin?deviceuuid=U1&token=T");
            return true;
        } catch (const MyExceptionTCP&) {
            http_.init();  // as the service loop does
            return false;
        }
    }

private:
    HTTP http_;
    bool renew_;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

class BareLibcurl : public Client {
public:
    BareLibcurl(int port, bool newHandleEachTime)
        : url_("https://127.0.0.1:" + std::to_string(port) + "/api/devices/checkin?deviceuuid=U1&token=T"),
          renew_(newHandleEachTime) {
        open();
    }
    ~BareLibcurl() override { curl_easy_cleanup(h_); }
    bool checkIn() override {
        if (renew_) open();
        return curl_easy_perform(h_) == CURLE_OK;
    }

private:
    void open() {
        if (h_ != nullptr) curl_easy_cleanup(h_);
        h_ = curl_easy_init();
        curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, discard);
    }
    std::string url_;
    bool renew_;
    CURL* h_ = nullptr;
};

struct Scenario {
    const char* name;
    int idleMs;       // server's idle time-out (0: keeps connections)
    bool resumption;  // server side
    int paceMs;       // between check-ins
    bool newHandle;   // a new handle before every check-in
};

// Per successful check-in: a failed one is no cheaper for the device, which
// pauses and logs in again before it can check in.
struct Measured {
    double bytes = 0;
    double segments = 0;
    int failures = 0;
};

// One batch: a fresh server and client, one check-in to warm up (the first
// full handshake, not what an idle device pays), then `checkIns` measured.
Measured measure(const Scenario& s, bool agent, int checkIns) {
    testnet::ServerOptions options;
    options.tls = true;
    options.idleTimeout = milliseconds(s.idleMs);
    options.resumption = s.resumption;
    options.rsaCertificate = true;
    testnet::HttpServer server(testnet::fixedAnswer(200, "\"NoActivity\""), options);
    std::unique_ptr<Client> client;
    if (agent) {
        client = std::make_unique<AgentTransport>(server.port(), s.newHandle);
    } else {
        client = std::make_unique<BareLibcurl>(server.port(), s.newHandle);
    }
    client->checkIn();
    std::this_thread::sleep_for(milliseconds(s.paceMs));
    Measured m;
    const Wire before = wireNow();
    for (int i = 0; i < checkIns; ++i) {
        if (!client->checkIn()) ++m.failures;
        std::this_thread::sleep_for(milliseconds(s.paceMs));
    }
    const Wire after = wireNow();
    const int succeeded = std::max(1, checkIns - m.failures);
    m.bytes = double(after.octets - before.octets) / succeeded;
    m.segments = double(after.segments - before.segments) / succeeded;
    return m;
}

struct Spread {
    double min;
    double median;
    double max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (!sandbox::inside()) {
        std::fprintf(stderr,
                     "usage (inside run-in-sandbox.sh, which gives it a network of its own): %s [CHECKINS [ROUNDS]]\n",
                     argv[0]);
        return 2;
    }
    const int checkIns = argc > 1 ? std::atoi(argv[1]) : 24;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    curl_global_init(CURL_GLOBAL_ALL);
    if (wireNow().octets < 0) {
        std::fprintf(stderr, "no IpExt OutOctets in /proc/net/netstat\n");
        return 1;
    }

    const Scenario scenarios[] = {
        {"kept alive", 0, true, 0, false},
        {"idle-closed, TLS resumed", 100, true, 200, false},
        {"idle-closed, no resumption", 100, false, 200, false},
        {"new handle each time", 0, true, 0, true},
    };
    std::printf(
        "bytes on the wire per successful check-in over HTTPS (all IP bytes, both directions), "
        "%d check-ins, %d rounds\n",
        checkIns, rounds);
    std::printf("%-28s %-6s %9s %9s %7s %6s %s\n", "scenario", "round", "agent", "libcurl", "ratio", "segs",
                "failures a/l");
    for (const Scenario& s : scenarios) {
        std::vector<double> agentBytes;
        std::vector<double> bareBytes;
        std::vector<double> ratios;
        int agentFailures = 0;
        int bareFailures = 0;
        for (int round = 1; round <= rounds; ++round) {
            // Alternate which goes first, so that neither always meets a
            // machine the other has just warmed up.
            Measured a;
            Measured b;
            if (round % 2 == 1) {
                a = measure(s, true, checkIns);
                b = measure(s, false, checkIns);
            } else {
                b = measure(s, false, checkIns);
                a = measure(s, true, checkIns);
            }
            agentBytes.push_back(a.bytes);
            bareBytes.push_back(b.bytes);
            ratios.push_back(a.bytes / b.bytes);
            agentFailures += a.failures;
            bareFailures += b.failures;
            std::printf("%-28s %-6d %9.0f %9.0f %7.2f %2.0f/%-3.0f %d/%d\n", s.name, round, a.bytes, b.bytes,
                        ratios.back(), a.segments, b.segments, a.failures, b.failures);
        }
        const Spread ag = spread(agentBytes);
        const Spread ba = spread(bareBytes);
        const Spread ra = spread(ratios);
        std::printf(
            "%-28s agent %.0f/%.0f/%.0f B, libcurl %.0f/%.0f/%.0f B, ratio %.2f/%.2f/%.2f (min/median/max); "
            "failed check-ins: agent %d, libcurl %d\n\n",
            s.name, ag.min, ag.median, ag.max, ba.min, ba.median, ba.max, ra.min, ra.median, ra.max, agentFailures,
            bareFailures);
    }
    return 0;
}
