// downloadFile runs the real curl against the test platform's file server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "net/fault_relay.h"
#include "net/test_http_server.h"
#include "platform/cloud_services.h"
#include "platform/test_platform.h"
#include "sandbox/sandbox.h"
#include "unit/fake_client.h"
#include "unit/temp_dir.h"

namespace {

class Download : public ::testing::Test {
public:
    int download(const std::string& url, const std::string& destination) {
        return services.downloadFile(url, destination);
    }
    testplatform::TestPlatform platform;
    TempDir dir;
    Aggregator device;
    FakeClient client;
    CloudServices services{&device, &client};
};

TEST_F(Download, UrlsWithShellCharactersFetchWhatTheyNameAndRunNothingElse) {
    platform.serveFile("pkg.tar", "package bytes");
    platform.serveFile("pkg v2.tar", "second package");
    const std::string base = platform.fileUrl("pkg.tar");
    const std::string pwned = dir.file("pwned");
    const struct {
        std::string url;
        std::string content;
    } cases[] = {
        {base, "package bytes"},
        {"\"" + base + "\"", "package bytes"},  // as a JSON string answer gives it
        {base + "?a=1&b=2", "package bytes"},
        {base + "?a=1;touch " + pwned, "package bytes"},
        {base + "?h=$(touch " + pwned + ")&u=`touch " + pwned + "`&v=$HOME", "package bytes"},
        {base + "?q='quoted'", "package bytes"},
        {platform.fileUrl("pkg v2.tar") + "?x=a b", "second package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string out = dir.file("it's here.bin");
        std::remove(out.c_str());
        EXPECT_EQ(download(c.url, out), 0);
        EXPECT_EQ(sandbox::readFile(out), c.content);
        EXPECT_FALSE(sandbox::exists(pwned));
    }
}

TEST_F(Download, StatusIsCurlsOwn) {
    // An HTTP error page is not the file: curl fails (22) and saves nothing.
    EXPECT_EQ(download(platform.fileUrl("missing"), dir.file("page")), 22 << 8);
    EXPECT_FALSE(sandbox::exists(dir.file("page")));
    EXPECT_NE(download("http://127.0.0.1:1/x", dir.file("refused")), 0);
    EXPECT_NE(download(platform.fileUrl("missing"), dir.file("no/such/dir/file")), 0);

    const std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);  // no curl there
    const int status = download(platform.fileUrl("missing"), dir.file("x"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(status, 127 << 8);
}

// The router's curl has no overall time limit (a firmware image on a slow
// link takes long), but a download that stops moving ends within the
// low-speed window, shortened here from 60 s to 2 s; curl judges the speed by
// its average over the last five or six seconds, hence up to seven more.
TEST_F(Download, AStalledDownloadEndsWithinTheLowSpeedWindow) {
    using Clock = std::chrono::steady_clock;
    testnet::HttpServer stopsSending([](testnet::Exchange& ex) {
        if (ex.startAnswer(200, 50 * 1000 * 1000)) ex.sendBody(64 * 1024);
        ex.pause(std::chrono::seconds(60));
        ex.drop();
    });
    testnet::HttpServer whole([](testnet::Exchange& ex) { ex.respondStream(200, 50 * 1000 * 1000); },
                              testnet::tlsOptions());
    testnet::FaultRelay deadLink(whole.port());
    const std::string relayed = "https://127.0.0.1:" + std::to_string(deadLink.port()) + "/files/fw.img";
    const struct {
        const char* label;
        std::string url;
        testnet::Fault fault;  // for the relay's next connection
        double least;
        double most;  // seconds
    } cases[] = {
        {"the server stops sending", "http://127.0.0.1:" + std::to_string(stopsSending.port()) + "/files/fw.img",
         testnet::Fault::pass(), 2, 10},
        {"the link goes dead after 256 kB", relayed, testnet::Fault::stall(256 * 1024), 2, 10},
        // The connect time-out (3 s) covers the TLS handshake.
        {"the TLS handshake never completes", relayed, testnet::Fault::stall(0), 3, 4.5},
    };
    client.stallLimits.connectTimeout = 3;
    client.stallLimits.lowSpeedTime = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.url == relayed) deadLink.queue(c.fault);
        const auto start = Clock::now();
        EXPECT_EQ(download(c.url, dir.file("fw.img")), 28 << 8);  // curl's "operation timed out"
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, c.least - 0.1);
        EXPECT_LT(took, c.most);
    }
    deadLink.applyNow(testnet::Fault::pass());
}

// What the platform names as a download reaches the router's curl only when
// it is an http or https URL: anything else could be an option ("-K file"
// makes curl read a config file that says where to write) or a local file.
TEST_F(Download, OnlyHttpAndHttpsUrlsReachCurl) {
    KIV_REQUIRE_SANDBOX();
    const std::string calls = dir.file("curl-calls");
    sandbox::writeFile("/usr/local/bin/curl", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec /usr/bin/curl \"$@\"\n",
                       0755);
    const std::string written = "/etc/kiv-written-by-curl";
    sandbox::writeFile("/tmp/x", "output = \"" + written + "\"\nurl = \"" + platform.fileUrl("ok") + "\"\n");
    platform.serveFile("ok", "fetched");
    const std::string upper = "HTTP://127.0.0.1:" + std::to_string(platform.port()) + "/files/ok";
    const struct {
        std::string url;
        bool fetched;
    } cases[] = {
        {"-K/tmp/x", false},
        {"--output=" + written, false},
        {"file:///etc/shadow", false},
        {"ftp://127.0.0.1/x", false},
        {" " + platform.fileUrl("ok"), false},  // a leading blank is no part of an http URL
        {"", false},
        {upper, true},
        {platform.fileUrl("ok"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        sandbox::removeAll(calls);
        const std::string out = dir.file("out");
        sandbox::removeAll(out);
        const int status = download(c.url, out);
        EXPECT_EQ(status == 0, c.fetched);
        EXPECT_EQ(sandbox::exists(calls), c.fetched) << "curl started";
        EXPECT_EQ(c.fetched ? sandbox::readFile(out) : "", c.fetched ? "fetched" : "");
        EXPECT_FALSE(sandbox::exists(written));
    }
    sandbox::removeAll("/usr/local/bin/curl");
}

// With the platform's CA file the download server is verified as well.
TEST_F(Download, WithACaFileOnlyAServerItVouchesForIsFetched) {
    KIV_REQUIRE_SANDBOX();
    TempDir certs;
    const auto [cert, key] = testplatform::makeSelfSignedCertificate(certs.path());
    testplatform::TestPlatform https(cert, key);
    https.serveFile("fw.img", "image");
    TempDir others;
    const auto otherCa = testplatform::makeSelfSignedCertificate(others.path()).first;
    client.caFile = otherCa;
    EXPECT_NE(download(https.fileUrl("fw.img"), dir.file("wrong")), 0) << "a server its CA does not vouch for";
    EXPECT_FALSE(sandbox::exists(dir.file("wrong")) && sandbox::readFile(dir.file("wrong")) == "image");
    client.caFile = cert;
    EXPECT_EQ(download(https.fileUrl("fw.img"), dir.file("right")), 0);
    EXPECT_EQ(sandbox::readFile(dir.file("right")), "image");
}

}  // namespace
