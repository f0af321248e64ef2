// The transport against a real HTTP and HTTPS server in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "core/exceptions.h"
#include "net/fault_relay.h"
#include "net/test_http_server.h"
#include "platform/http.h"
#include "platform/test_platform.h"
#include "unit/temp_dir.h"

using testnet::Exchange;
using testnet::Fault;
using testnet::FaultRelay;
using testnet::HttpServer;
using testnet::ServerOptions;
using testnet::tlsOptions;
using testplatform::Reply;
using testplatform::TestPlatform;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

std::string tcpError(const std::function<void()>& call) {
    try {
        call();
    } catch (const MyExceptionTCP& e) {
        return e.what();
    }
    return "(no MyExceptionTCP)";
}

int closedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

class Transport : public ::testing::Test {
public:
    HTTP& connect(TestPlatform& platform, const std::string& connType = "http", const std::string& timeout = "5",
                  const std::string& host = "127.0.0.1") {
        http.reset(new HTTP(host, std::to_string(platform.port()), connType));
        http->setTimeout(timeout);
        return *http;
    }
    TestPlatform& serve(const std::string& cert = "", const std::string& key = "") {
        platform.reset(new TestPlatform(cert, key));
        return *platform;
    }
    TempDir dir;
    // Declared before the transport: the server's stop waits for open
    // keep-alive connections, so the transport closes them first.
    std::unique_ptr<TestPlatform> platform;
    std::unique_ptr<HTTP> http;
};

TEST_F(Transport, OnlyStatus200ReturnsTheBody) {
    TestPlatform& platform = serve();
    platform.answer("ok", {{200, ""}, {200, "{\"a\":1}"}});
    platform.answer("nocontent", {{204, ""}});
    platform.answer("moved", {{302, "elsewhere"}});
    platform.answer("broken", {{500, "{\"error\":1}"}});
    HTTP& t = connect(platform);
    t.init();
    EXPECT_EQ(t.getRequest("ok?x=1"), "");
    EXPECT_EQ(t.getRequest("ok?x=2"), "{\"a\":1}");
    EXPECT_EQ(t.getRequest("ok?x=3"), "{\"a\":1}");  // its own body only
    EXPECT_EQ(tcpError([&] { t.getRequest("nocontent"); }), "return code : 204");
    EXPECT_EQ(tcpError([&] { t.getRequest("moved"); }), "return code : 302");
    EXPECT_EQ(tcpError([&] { t.getRequest("broken"); }), "return code : 500");
    EXPECT_EQ(tcpError([&] { t.getRequest("nohandler"); }), "return code : 404");
    // The query reaches the server exactly as given.
    EXPECT_EQ(platform.requests("ok")[0].target, "/api/devices/ok?x=1");
}

TEST_F(Transport, GetsShareOneConnectionUntilTheNextInit) {
    TestPlatform& platform = serve();
    platform.answer("checkin", {{200, "\"NoActivity\""}});
    HTTP& t = connect(platform);
    t.init();
    for (int i = 0; i < 3; ++i) t.getRequest("checkin");
    t.init();
    t.getRequest("checkin");
    t.getRequest("checkin");
    const auto r = platform.requests("checkin");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].remotePort, r[1].remotePort);
    EXPECT_EQ(r[1].remotePort, r[2].remotePort);
    EXPECT_NE(r[2].remotePort, r[3].remotePort);
    EXPECT_EQ(r[3].remotePort, r[4].remotePort);
}

TEST_F(Transport, TransportFailuresCarryLibcurlsText) {
    TestPlatform& platform = serve();
    platform.on("slow", [](const testplatform::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return Reply{200, "\"late\""};
    });
    HTTP& t = connect(platform, "http", "1");
    t.init();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcpError([&] { t.getRequest("slow"); }), "Timeout was reached");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));

    HTTP closed("127.0.0.1", std::to_string(closedPort()), "http");
    closed.setTimeout("5");
    closed.init();
    EXPECT_EQ(tcpError([&] { closed.getRequest("checkin"); }), "Couldn't connect to server");
    EXPECT_EQ(tcpError([&] { closed.uploadFile(dir.write("f", "x"), "systemlog"); }), "Couldn't connect to server");
}

TEST_F(Transport, UploadIsOneMultipartPartAndOnly2xxCounts) {
    TestPlatform& platform = serve();
    platform.answer("systemlog", {{500, "{}"}});
    platform.answer("uploadconfig", {{200, "{}"}, {201, "{}"}, {302, "elsewhere"}});
    HTTP& t = connect(platform);
    // Works without init: the upload has its own handle.
    const std::string file = dir.write("messages", std::string("line 1\nline 2\n\0binary", 21));
    // A refused file is no upload: its status comes back, not 0.
    EXPECT_EQ(t.uploadFile(file, "systemlog?deviceuuid=u&token=t"), 500);
    EXPECT_EQ(t.uploadFile(file, "uploadconfig?deviceuuid=u&token=t"), 0);
    EXPECT_EQ(t.uploadFile(file, "uploadconfig?deviceuuid=u&token=t"), 0);
    EXPECT_EQ(t.uploadFile(file, "uploadconfig?deviceuuid=u&token=t"), 302);
    const auto r = platform.requests("systemlog");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(r[0].query, "deviceuuid=u&token=t");
    EXPECT_EQ(r[0].uploadName, "file");
    EXPECT_EQ(r[0].uploadFileName, "messages");
    EXPECT_EQ(r[0].uploadContentType, "application/octet-stream");
    EXPECT_EQ(r[0].uploadContent, std::string("line 1\nline 2\n\0binary", 21));

    EXPECT_NE(tcpError([&] { t.uploadFile(dir.file("missing"), "systemlog"); }), "(no MyExceptionTCP)");
}

TEST_F(Transport, HttpsAcceptsAnyCertificateWithoutCaFileAndVerifiesWithOne) {
    const auto [cert, key] = testplatform::makeSelfSignedCertificate(dir.path());
    ASSERT_FALSE(cert.empty());
    TempDir other;
    const auto otherCa = testplatform::makeSelfSignedCertificate(other.path()).first;
    TestPlatform& platform = serve(cert, key);
    platform.answer("login", {{200, "{\"ResponseMessage\":\"Success\"}"}});
    platform.answer("systemlog", {{200, "{}"}});
    const std::string file = dir.write("config.txt", "cfg");

    HTTP& t = connect(platform, "https");
    t.init();
    EXPECT_EQ(t.getRequest("login"), "{\"ResponseMessage\":\"Success\"}");
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.uploadFile(file, "systemlog"), 0);
    testing::internal::GetCapturedStdout();

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        HTTP& v = connect(platform, "https", "5", host);
        v.setCaFile(cert);
        v.init();
        EXPECT_EQ(v.getRequest("login"), "{\"ResponseMessage\":\"Success\"}") << host;
    }

    HTTP& wrong = connect(platform, "https");
    wrong.setCaFile(otherCa);
    wrong.init();
    const std::string error = tcpError([&] { wrong.getRequest("login"); });
    EXPECT_NE(error, "(no MyExceptionTCP)");
    EXPECT_NE(tcpError([&] { wrong.uploadFile(file, "systemlog"); }), "(no MyExceptionTCP)");
    EXPECT_EQ(platform.requests("systemlog").size(), 1u);  // only the unverified upload arrived
}

// ---- against a web server that behaves like a production one -----------

std::unique_ptr<HTTP> transportTo(int port, const std::string& connType = "https") {
    auto http = std::make_unique<HTTP>("127.0.0.1", std::to_string(port), connType);
    http->setTimeout("10");
    return http;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Check-ins through one transport at a fixed pace against a TLS server that
// closes connections idle longer than its time-out; a failure is followed by
// init(), as the service loop does.
struct PacedRun {
    int idleMs = 0;
    int paceMs = 0;
    int checkIns = 0;
    std::vector<std::string> failures;
    int connections = 0;
    int resumed = 0;
};

PacedRun checkInAtPace(int idleMs, int paceMs, int checkIns) {
    PacedRun run{idleMs, paceMs, checkIns, {}, 0, 0};
    HttpServer server(testnet::fixedAnswer(200, "\"NoActivity\""), tlsOptions(idleMs));
    auto http = transportTo(server.port());
    http->init();
    for (int i = 0; i < checkIns; ++i) {
        if (i > 0) std::this_thread::sleep_for(milliseconds(paceMs));
        try {
            if (http->getRequest("checkin?deviceuuid=U&token=T") != "\"NoActivity\"") run.failures.push_back("answer");
        } catch (const MyExceptionTCP& e) {
            run.failures.push_back(std::to_string(i) + ": " + e.what());
            http->init();
        }
    }
    http.reset();
    run.connections = server.handshakes();
    run.resumed = server.resumedHandshakes();
    return run;
}

// Servers close idle keep-alive connections after 2 to 75 seconds. Paced
// just above that time, libcurl sends into the closed connection and gives up
// on every sixth; none of that may cost a check-in. KIV_LONG_RUN=1 (ctest -L
// long) runs 200 check-ins at paces below, just above and well above 2 s and
// 3 s; the default run only the paces just above, 10 each.
TEST(TransportKeepAlive, NoCheckInFailsBecauseTheServerClosedAnIdleConnection) {
    const bool full = std::getenv("KIV_LONG_RUN") != nullptr;
    const int checkIns = full ? 200 : 10;
    std::vector<std::pair<int, int>> cases;  // idle time-out, pace (ms)
    for (const int idle : {2000, 3000}) {
        if (full) cases.emplace_back(idle, idle - 200);
        cases.emplace_back(idle, idle + 200);
        if (full) cases.emplace_back(idle, idle + 1500);
    }
    std::vector<std::future<PacedRun>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, checkInAtPace, c.first, c.second, checkIns));
    for (auto& f : runs) {
        const PacedRun r = f.get();
        const int reconnects = r.connections - 1;
        std::cout << "idle time-out " << r.idleMs << " ms, pace " << r.paceMs << " ms: " << r.checkIns << " check-ins, "
                  << r.failures.size() << " failed, " << r.connections << " connections, " << r.resumed << " of "
                  << reconnects << " reconnects resumed TLS";
        if (reconnects > 0) std::cout << " (" << 100 * r.resumed / reconnects << " %)";
        std::cout << std::endl;
        SCOPED_TRACE("idle " + std::to_string(r.idleMs) + " ms, pace " + std::to_string(r.paceMs) + " ms");
        EXPECT_TRUE(r.failures.empty()) << testing::PrintToString(r.failures);
        if (r.paceMs < r.idleMs) {
            EXPECT_EQ(r.connections, 1);  // kept alive throughout
        } else {
            EXPECT_EQ(r.connections, r.checkIns);  // the server closed it every time
            EXPECT_GE(r.resumed * 10, reconnects * 9);
        }
    }
}

TEST(TransportTls, SessionsAreResumedAfterInitAndByUploads) {
    TempDir dir;
    const std::string file = dir.write("messages", "log line\n");
    for (const bool resumption : {true, false}) {
        HttpServer server(testnet::fixedAnswer(200, "\"ok\""), tlsOptions(0, resumption));
        auto http = transportTo(server.port());
        http->init();
        http->getRequest("login");
        http->getRequest("checkin");  // same connection
        http->init();                 // new handle, new connection
        http->getRequest("checkin");
        EXPECT_EQ(http->uploadFile(file, "systemlog"), 0);
        http->init();
        http->getRequest("checkin");
        http.reset();
        const auto connections = server.connections();
        ASSERT_EQ(connections.size(), 4u);
        EXPECT_EQ(connections[0].requests, 2);
        for (size_t i = 1; i < connections.size(); ++i) {
            // Without resumption on the server side every handshake is full:
            // the count is the server's, not an assumption.
            EXPECT_EQ(connections[i].tlsResumed, resumption) << i;
        }
    }
}

TEST(TransportLimits, AnswersOverOneMebibyteEndAsTransportFailuresUnread) {
    const uint64_t cap = MAX_ANSWER_BYTES;
    const struct {
        const char* label;
        uint64_t length;
        bool withLength;  // Content-Length, or the end of the connection
        bool taken;
    } cases[] = {
        {"exactly the cap", cap, true, true},       {"exactly the cap, no length", cap, false, true},
        {"one byte over", cap + 1, true, false},    {"one byte over, no length", cap + 1, false, false},
        {"100 MB", 100 * 1000 * 1000, true, false}, {"100 MB, no length", 100 * 1000 * 1000, false, false},
    };
    std::atomic<uint64_t> sent{0};
    std::atomic<size_t> which{0};
    const auto answer = [&](Exchange& ex) {
        if (ex.target().find("big") == std::string::npos) return ex.respond(200, "\"NoActivity\"");
        sent = ex.respondStream(200, cases[which].length, cases[which].withLength);
    };
    HttpServer plain(answer);
    HttpServer secure(answer, tlsOptions());
    for (const HttpServer* server : {&plain, &secure}) {
        auto http = transportTo(server->port(), server == &plain ? "http" : "https");
        http->init();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(c.label) + (server == &plain ? " (http)" : " (https)"));
            which = i;
            if (c.taken) {
                const std::string body = http->getRequest("big");
                EXPECT_EQ(body.size(), c.length);
                EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
            } else {
                EXPECT_EQ(tcpError([&] { http->getRequest("big"); }), "Answer larger than 1048576 bytes");
                // The transfer ended early instead of reading the answer away.
                EXPECT_LT(sent.load(), 32u * 1024 * 1024);
            }
            // The same transport goes on.
            EXPECT_EQ(http->getRequest("checkin"), "\"NoActivity\"");
        }
    }
}

// Web servers refuse an upload as soon as they know they will not take it
// (nginx: 413 for a body over 1 MB, from the announced length) and then close
// the connection while the client may still be sending.
TEST(TransportUploads, RefusalsAreReturnedAsTheStatusAndOnly2xxCounts) {
    TempDir dir;
    const std::string large = dir.write("messages", std::string(2300 * 1000, 'L'));  // as the field's 2.3 MB log
    const std::string small = dir.write("config.txt", std::string(200 * 1000, 'c'));
    const struct {
        const char* label;
        const std::string& file;
        std::function<void(Exchange&)> server;
        int result;
    } cases[] = {
        {"413 before the body", large, [](Exchange& ex) { ex.respond(413, "{}"); }, 413},
        {"413 while the body is on its way", small, [](Exchange& ex) { ex.respond(413, "{}"); }, 413},
        {"400 after 64 kB, closing", large,
         [](Exchange& ex) {
             ex.readBody(64 * 1024);
             ex.respond(400, "{}", true);
         },
         400},
        {"400 after 64 kB, rest unread", small,
         [](Exchange& ex) {
             ex.readBody(64 * 1024);
             ex.respond(400, "{}");
         },
         400},
        {"500 after the whole body", small,
         [](Exchange& ex) {
             ex.readWholeBody();
             ex.respond(500, "{}");
         },
         500},
        {"201 after the whole body", large,
         [](Exchange& ex) {
             ex.readWholeBody();
             ex.respond(201, "{\"ResponseMessage\":\"Success\"}");
         },
         0},
    };
    for (const bool secure : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (secure ? " (https)" : " (http)"));
            HttpServer server(c.server, secure ? tlsOptions() : ServerOptions{});
            auto http = transportTo(server.port(), secure ? "https" : "http");
            EXPECT_EQ(http->uploadFile(c.file, "systemlog?deviceuuid=U&token=T"), c.result);
        }
    }
}

// libcurl (and the curl program) judge the speed by its average over the last
// five or six seconds: a transfer that stops dead after a fast start is
// abandoned up to seven seconds after its window has passed.
constexpr double SPEED_AVERAGE_SLACK = 7.0;

// Uploads have no overall time limit, but a link that stops carrying data
// ends them within the low-speed window (shortened here from 60 s to 2 s).
TEST(TransportUploads, AStalledUploadEndsWithinTheLowSpeedWindow) {
    TempDir dir;
    const std::string file = dir.write("messages", std::string(24 * 1024 * 1024, 'm'));
    HttpServer stopsReading([](Exchange& ex) {
        ex.readBody(64 * 1024);
        ex.pause(std::chrono::seconds(60));
        ex.drop();
    });
    HttpServer takesAll(testnet::fixedAnswer(200, "{}"), tlsOptions());
    FaultRelay deadLink(takesAll.port());
    const struct {
        const char* label;
        int port;
        std::string connType;
        Fault fault;  // for the relay's next connection
        double least;
        double most;  // seconds
    } cases[] = {
        {"the server stops reading after 64 kB", stopsReading.port(), "http", Fault::pass(), 2,
         2 + SPEED_AVERAGE_SLACK + 1},
        {"the link goes dead after 64 kB", deadLink.port(), "https", Fault::stall(64 * 1024), 2,
         2 + SPEED_AVERAGE_SLACK + 1},
        // The connect time-out (3 s) covers the TLS handshake.
        {"the TLS handshake never completes", deadLink.port(), "https", Fault::stall(0), 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.port == deadLink.port()) deadLink.queue(c.fault);
        HTTP http("127.0.0.1", std::to_string(c.port), c.connType);
        http.stallLimits.connectTimeout = 3;
        http.stallLimits.lowSpeedTime = 2;
        const auto start = Clock::now();
        EXPECT_EQ(tcpError([&] { http.uploadFile(file, "systemlog?deviceuuid=U&token=T"); }), "Timeout was reached");
        const double took = seconds(Clock::now() - start);
        EXPECT_GE(took, c.least - 0.1);
        EXPECT_LT(took, c.most);
    }
    deadLink.applyNow(Fault::pass());
}

}  // namespace
