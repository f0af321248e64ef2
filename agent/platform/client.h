// What the agent may ask of a transport to the platform.
#pragma once

#include <string>

// Bounds for the transfers that have no overall time limit: uploads and the
// router's curl downloads (a large file on a slow cellular link may take long,
// but never forever). GETs keep the "timeout" setting instead.
struct StallLimits {
    long connectTimeout = 30;  // seconds to set up the connection (TCP and TLS)
    long lowSpeedLimit = 100;  // a transfer slower than this many bytes per second ...
    long lowSpeedTime = 60;    // ... for this many seconds is abandoned
};

class Client {
public:
    Client(std::string host, std::string port, std::string connType)
        : host(std::move(host)), port(std::move(port)), connType(std::move(connType)) {}

    // Fresh connection handle; called at the head of every outer cycle.
    virtual void init() = 0;
    virtual void cleanup() = 0;
    // GET base URL + path; returns the body of a 200 answer, raises
    // MyExceptionTCP otherwise.
    virtual std::string getRequest(const std::string& path) = 0;
    // Multipart POST of one file as part "file"; returns 0 when the platform
    // answered 2xx, non-zero when it refused the file, raises MyExceptionTCP
    // when the transfer failed.
    virtual int uploadFile(const std::string& localFile, const std::string& path) = 0;
    virtual void setTimeout(const std::string& text) = 0;

protected:
    // The agent never destroys its transport; tests destroy their fakes.
    ~Client() = default;

public:
    std::string host;
    std::string port;
    std::string connType;
    // With a CA file the platform's certificate and host name are verified
    // against it, for the agent's own requests and for the router's
    // downloads; without one (the default) they are not checked at all.
    std::string caFile;
    StallLimits stallLimits;
};
