// The fault relay does to a connection exactly what it is told: later tests
// (and long runs) read their results through it.
#include "net/fault_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testnet::Fault;
using testnet::FaultRelay;

// Seconds elapsed since t, for the timing checks.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Accepts connections and, on each, echoes what it reads; records how each
// ended.
class EchoServer {
public:
    // Binds to a loopback port chosen by the kernel, since sin_port stays zero, and reads that
    // port back.
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("echo server: cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The acceptor polls in 20 ms steps so it notices stop_; each connection gets a worker
        // thread running echo.
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) workers_.emplace_back([this, c] { echo(c); });
            }
        });
    }
    // The acceptor is joined first, so workers_ no longer grows while the workers are joined.
    ~EchoServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& w : workers_) w.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    uint64_t received() const { return received_; }
    // How the last connection ended: 0 still open, 1 end of stream, 2 reset.
    int ending() const { return ending_; }

private:
    // Echoes until the peer ends or stop_ is set. ending_ gets 1 for end of stream, 2 for a reset
    // and 3 for any other error; it is shared by all connections, so the last one to end decides
    // it.
    void echo(int c) {
        char buf[65536];
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (stop_) break;
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ending_ = n == 0 ? 1 : (errno == ECONNRESET ? 2 : 3);
                break;
            }
            // Bytes are counted before echoing, so a test sees what got through the relay even
            // when nothing comes back.
            received_ += static_cast<uint64_t>(n);
            ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<int> ending_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Blocking connect to the relay on loopback; it completes once the kernel has queued the
// connection, which can be before the relay accepts it.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    return fd;
}

// Sends the bytes with blocking calls and returns quietly on an error or a zero send, so callers
// judge by what comes back.
void sendAll(int fd, size_t bytes) {
    const std::string data(bytes, 'd');
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::send(fd, data.data() + done, bytes - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads until `bytes` arrived, the stream ended or `limit` passed; returns
// what arrived and sets `ending` (1 end of stream, 2 reset, 0 neither).
size_t readUpTo(int fd, size_t bytes, milliseconds limit, int& ending) {
    // Polls in 10 ms steps so the deadline is checked even when nothing arrives; errors other than
    // a reset set ending to 3.
    const auto deadline = Clock::now() + limit;
    size_t got = 0;
    ending = 0;
    char buf[65536];
    while (got < bytes && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ending = n == 0 ? 1 : (errno == ECONNRESET ? 2 : 3);
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

// Checks the condition every 5 ms until it holds or the limit passes, and returns whether it held.
bool eventually(const std::function<bool()>& condition, milliseconds limit = milliseconds(3000)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Each text must parse to a fault whose canonical text parses back to itself; e.g.
// "stall@up:64k/20s" becomes "stall@up:65536/20000ms".
TEST(FaultText, ReadsAndWritesEveryKind) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"pass", "pass"},
        {"stall", "stall@0"},
        {"stall@64k", "stall@65536"},
        {"stall@up:64k/20s", "stall@up:65536/20000ms"},
        {"stall@down:1m/250ms", "stall@down:1048576/250ms"},
        {"reset@0", "reset@0"},
        {"reset@up:10", "reset@up:10"},
        {"cut@down:1000", "cut@down:1000"},
        {"slow:2k", "slow:2048"},
        {"delay:200ms", "delay:200ms"},
        {"delay:2s", "delay:2000ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testnet::toString(testnet::parseFault(c.text)), c.canonical) << c.text;
        EXPECT_EQ(testnet::toString(testnet::parseFault(c.canonical)), c.canonical) << c.canonical;
    }
    // Each of these throws: an empty or unknown kind, a missing or malformed count, a time on a
    // reset, or a time without a unit.
    for (const char* bad :
         {"", "stop", "stall@", "stall@x", "stall@10q", "reset@10/2s", "slow:", "delay:5", "cut@up:"}) {
        EXPECT_THROW(testnet::parseFault(bad), std::invalid_argument) << bad;
    }
}

// 3 MiB each way over a pass link. Closing the client sends a FIN through to the echo server,
// whose close comes back, so both directions end and the relay closes the link.
TEST(FaultRelay, PassesBothWaysAndCountsTheBytes) {
    EchoServer echo;
    FaultRelay relay(echo.port());
    const int fd = connectTo(relay.port());
    sendAll(fd, 3 * 1024 * 1024);
    int ending = 0;
    EXPECT_EQ(readUpTo(fd, 3 * 1024 * 1024, milliseconds(5000), ending), 3u * 1024 * 1024);
    ::close(fd);
    // The relay lowers its open count only after both FINs have passed, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return relay.openConnections() == 0; }));
    const testnet::RelayTotals t = relay.totals();
    EXPECT_EQ(t.connections, 1);
    EXPECT_EQ(t.up, 3u * 1024 * 1024);
    EXPECT_EQ(t.down, 3u * 1024 * 1024);
    EXPECT_EQ(echo.ending(), 1);  // the client's close reached the server
}

// With only up bytes counting, the server receives exactly 1000; a cut ends the client's stream
// with a FIN, a reset with a reset.
TEST(FaultRelay, CutsAndResetsAfterExactlyTheirBytes) {
    const struct {
        Fault fault;
        int ending;  // the client's: 1 end of stream, 2 reset
    } cases[] = {{Fault::cut(1000, Fault::Count::Up), 1}, {Fault::reset(1000, Fault::Count::Up), 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testnet::toString(c.fault));
        // A fresh server and relay per case keep the counts and endings apart.
        EchoServer echo;
        FaultRelay relay(echo.port());
        relay.queue(c.fault);
        const int fd = connectTo(relay.port());
        sendAll(fd, 5000);
        int ending = 0;
        const size_t back = readUpTo(fd, 5000, milliseconds(3000), ending);
        EXPECT_LE(back, 1000u);  // the echo of what passed, at most
        EXPECT_EQ(ending, c.ending);
        // The server's side ends too (Linux may show a reset there as the end
        // of the stream, so only the client's side tells them apart).
        ASSERT_TRUE(eventually([&] { return echo.ending() != 0; }));
        EXPECT_EQ(echo.received(), 1000u);
        ::close(fd);
    }
}

TEST(FaultRelay, AStallHoldsEverythingForItsTimeThenPasses) {
    EchoServer echo;
    FaultRelay relay(echo.port());
    // Stalls after 1000 client bytes for 600 ms; after that the link passes again.
    relay.queue(Fault::stall(1000, milliseconds(600), Fault::Count::Up));
    const int fd = connectTo(relay.port());
    const auto start = Clock::now();
    sendAll(fd, 5000);
    ASSERT_TRUE(eventually([&] { return echo.received() >= 1000; }));
    // Halfway through the stall no more bytes may reach the server.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(echo.received(), 1000u);  // nothing more while stalled
    int ending = 0;
    EXPECT_EQ(readUpTo(fd, 5000, milliseconds(3000), ending), 5000u);
    // The rest can only arrive after the stall; the bound sits a little under its 600 ms.
    EXPECT_GE(secondsSince(start), 0.55);
    ::close(fd);
}

TEST(FaultRelay, FaultsChangeForOpenConnectionsAndGoToNewOnesInOrder) {
    EchoServer echo;
    FaultRelay relay(echo.port());
    // Only the first accepted connection takes the queued fault; the second gets the default pass.
    relay.queue(Fault::slow(1000));  // the first connection only
    const int slow = connectTo(relay.port());
    const int normal = connectTo(relay.port());
    int ending = 0;
    auto start = Clock::now();
    sendAll(normal, 20000);
    EXPECT_EQ(readUpTo(normal, 20000, milliseconds(3000), ending), 20000u);
    // The pass link is not held back by the slow one beside it.
    EXPECT_LT(secondsSince(start), 0.5);
    start = Clock::now();
    sendAll(slow, 300);  // 300 bytes each way at 1000 bytes/s
    EXPECT_EQ(readUpTo(slow, 300, milliseconds(3000), ending), 300u);
    EXPECT_GE(secondsSince(start), 0.25);

    // A dead link for every open connection, then back.
    relay.applyNow(Fault::stall());
    // Under the untimed stall the 100 bytes wait in relay or kernel buffers and come back only
    // after pass is applied.
    sendAll(normal, 100);
    EXPECT_EQ(readUpTo(normal, 100, milliseconds(300), ending), 0u);
    relay.applyNow(Fault::pass());
    EXPECT_EQ(readUpTo(normal, 100, milliseconds(3000), ending), 100u);

    // Only connections accepted from now on get the delay.
    relay.setDefault(Fault::delay(milliseconds(150)));
    const int delayed = connectTo(relay.port());
    start = Clock::now();
    sendAll(delayed, 10);
    EXPECT_EQ(readUpTo(delayed, 10, milliseconds(3000), ending), 10u);
    // Each piece is held 150 ms on the way up and again on the way down, 300 ms in all, checked a
    // little lower.
    EXPECT_GE(secondsSince(start), 0.29);  // held on the way there and back
    for (const int fd : {slow, normal, delayed}) ::close(fd);
    // Three were accepted: the slow one, the pass one and the delayed one.
    EXPECT_EQ(relay.totals().connections, 3);
}

}  // namespace
