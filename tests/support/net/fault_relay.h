// A TCP relay on loopback that sits between the agent and a server and spoils
// the link on request, per connection: passes, stalls (forwards nothing, as
// behind a carrier NAT that forgot the connection), resets, cuts after N
// bytes, slows down or delays. It runs on a thread of its own inside the test
// process; `kivrelay` (relay_main.cpp) is the same relay as a small program.
//
//     testnet::FaultRelay relay(server.port());
//     relay.queue(testnet::Fault::stall(64 * 1024));   // the next connection
//     agent points at relay.port() ...
//     relay.applyNow(testnet::Fault::pass());           // link back for open ones
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace testnet {

struct Fault {
    enum class Kind { Pass, Stall, Reset, Cut, Slow, Delay };
    // Which bytes count towards `afterBytes`: up is client to target.
    enum class Count { Both, Up, Down };

    Kind kind = Kind::Pass;
    // Stall, Reset, Cut: forward this many bytes first, then strike.
    uint64_t afterBytes = 0;
    Count counting = Count::Both;
    // Stall: how long nothing moves (zero: until the fault is replaced);
    // Delay: how long each piece is held.
    std::chrono::milliseconds duration{0};
    // Slow: bytes per second in each direction.
    uint64_t bytesPerSecond = 0;

    static Fault pass() { return Fault{}; }
    static Fault stall(uint64_t after = 0, std::chrono::milliseconds span = std::chrono::milliseconds(0),
                       Count counting = Count::Both);
    static Fault reset(uint64_t after = 0, Count counting = Count::Both);
    static Fault cut(uint64_t after = 0, Count counting = Count::Both);
    static Fault slow(uint64_t bytesPerSecond);
    static Fault delay(std::chrono::milliseconds each);
};

// The text form, used by kivrelay and handy in test tables:
//   pass | stall[@[up:|down:]N[k|m]][/Dms|/Ds] | reset@... | cut@... |
//   slow:N[k|m] | delay:Dms|Ds
// e.g. "stall@up:64k/20s", "reset@0", "cut@down:1000", "slow:2k", "delay:200ms".
// Throws std::invalid_argument for anything else.
Fault parseFault(const std::string& text);
std::string toString(const Fault& fault);

struct RelayTotals {
    int connections = 0;  // accepted so far
    uint64_t up = 0;      // bytes forwarded client -> target
    uint64_t down = 0;    // bytes forwarded target -> client
};

class FaultRelay {
public:
    // Listens on 127.0.0.1:listenPort (zero: any free port) and forwards to
    // targetHost:targetPort.
    explicit FaultRelay(int targetPort, std::string targetHost = "127.0.0.1", int listenPort = 0);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    int port() const;
    // For new connections when nothing is queued (starts as pass).
    void setDefault(const Fault& fault);
    // For the next new connection; several queue up in order.
    void queue(const Fault& fault);
    // For every open connection from now on; their byte counts start again.
    void applyNow(const Fault& fault);
    RelayTotals totals() const;
    int openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testnet
