// The one transport the agent has: libcurl's easy interface. GETs share one
// handle, so the connection to the platform stays open between calls until
// the next init(); uploads use a handle of their own. TLS sessions outlive
// both, so reconnecting (after the platform closed an idle connection, after
// init(), for an upload) resumes the session instead of a full handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/client.h"

typedef void CURL;
typedef void CURLSH;

// The largest answer the agent takes from the platform. Instructions and
// reports are a few hundred bytes; a larger answer is a broken or hostile
// server and ends as a transport failure before more is read.
constexpr size_t MAX_ANSWER_BYTES = size_t{1024} * 1024;

class HTTP : public Client {
public:
    HTTP(std::string host, std::string port, std::string connType);
    ~HTTP();
    HTTP(const HTTP&) = delete;
    HTTP& operator=(const HTTP&) = delete;

    // Replaces the handle (closing the old one's connections) and sets the
    // TLS, keep-alive, time-out and answer-size options. Prints "timeout = N".
    void init() override;
    void cleanup() override;
    std::string getRequest(const std::string& path) override;
    int uploadFile(const std::string& localFile, const std::string& path) override;
    // As std::stol, limited to a signed 32-bit value; throws
    // std::invalid_argument / std::out_of_range "stol" and then keeps the
    // old value.
    void setTimeout(const std::string& text) override;

    // Sets `caFile`; takes effect at the next init() and for every upload.
    void setCaFile(const std::string& path) { caFile = path; }

    int32_t timeout = 0;  // seconds for one GET exchange, 0 = no limit

private:
    struct HandleDeleter {
        void operator()(CURL* handle) const;
    };
    struct ShareDeleter {
        void operator()(CURLSH* share) const;
    };
    using Handle = std::unique_ptr<CURL, HandleDeleter>;

    std::string url(const std::string& path) const;
    // What every handle of this transport has: the shared TLS session cache,
    // the TLS checks, TCP keep-alive, the answer-size cap and the signal
    // handling.
    void setCommonOptions(CURL* handle);
    // The TLS session cache every handle of this transport uses; made on
    // first use.
    CURLSH* share();

    // Declared before the handle, so that the handle, which uses it, is
    // released first.
    std::unique_ptr<CURLSH, ShareDeleter> share_;
    Handle handle_;
    // The path whose URL the handle holds: libcurl keeps its own copy, and a
    // check-in asks for the same URL again and again.
    std::optional<std::string> handlePath_;
};
