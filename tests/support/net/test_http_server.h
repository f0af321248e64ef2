// An HTTP/1.1 server on loopback for transport tests, plain or TLS (OpenSSL),
// one thread per connection. Unlike the scripted platform it behaves like a
// production web server where tests need that, and misbehaves on request:
//
// - closes keep-alive connections that stay idle longer than a time-out,
//   sending TLS close_notify first, as nginx does;
// - records per connection whether the TLS session was resumed and how many
//   requests it carried;
// - lets a handler read only part of an upload, answer early (413, 400), stop
//   reading for a while, stream an answer of any size without holding it, or
//   drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testnet {

struct ServerOptions {
    bool tls = false;
    // A keep-alive connection idle this long is closed by the server; zero
    // keeps it open until the client closes it.
    std::chrono::milliseconds idleTimeout{0};
    // TLS session resumption (session tickets and the server's session
    // cache). Off, every handshake is a full one.
    bool resumption = true;
    // An RSA 2048 certificate, as most production servers present, instead
    // of the quicker EC P-256 one: full handshakes the size they are there.
    bool rsaCertificate = false;
    // After an answer that leaves request bytes unread (an early 413 or 400),
    // the server keeps reading and discarding for this long before it closes,
    // so that the client sees the answer instead of a reset.
    std::chrono::milliseconds lingerTime{2000};
};

// TLS, as the agent's links to the platform and its file servers are in the
// field; `idleMs` zero keeps idle connections open.
inline ServerOptions tlsOptions(int idleMs = 0, bool resumption = true) {
    ServerOptions o;
    o.tls = true;
    o.idleTimeout = std::chrono::milliseconds(idleMs);
    o.resumption = resumption;
    return o;
}

// What the server saw of one connection. Filled in as it goes.
struct ConnectionInfo {
    int index = 0;            // 0, 1, 2 ... in the order of acceptance
    int remotePort = 0;       // the client's end
    bool tlsResumed = false;  // SSL_session_reused() after the handshake
    bool handshakeFailed = false;
    int requests = 0;         // request heads read on it
    bool closedIdle = false;  // closed by the server's idle time-out
    bool open = true;
};

// One request, handed to the handler. The handler answers it with exactly
// one of respond(), respondStream() or drop(); without one the connection is
// dropped.
class Exchange {
public:
    virtual ~Exchange() = default;
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // Value of a request header (name case-insensitive), "" when absent.
    std::string header(const std::string& name) const;
    uint64_t contentLength() const { return contentLength_; }
    uint64_t bodyRead() const { return bodyRead_; }
    int connection() const { return connection_; }

    // Reads up to `max` more bytes of the request body (after "100 Continue"
    // when the client waits for it), appending them to `into` when given.
    // Returns how many were read; fewer at the body's end or when the client
    // went away.
    virtual size_t readBody(size_t max, std::string* into = nullptr) = 0;
    size_t readWholeBody(std::string* into = nullptr) { return readBody(SIZE_MAX, into); }
    // Stops reading and writing for `span`: the client's data piles up in
    // the socket buffers as behind a dead link. Ends early when the server
    // stops.
    virtual void pause(std::chrono::milliseconds span) = 0;

    // A whole answer with Content-Length; `close` adds "Connection: close"
    // and ends the connection after it.
    virtual void respond(int status, const std::string& body, bool close = false) = 0;
    // An answer of `length` bytes of 'x' written in pieces, never held whole:
    // with Content-Length, or (withLength false) delimited by the connection's
    // end. Stops when the client goes away; returns the body bytes written.
    uint64_t respondStream(int status, uint64_t length, bool withLength = true) {
        return startAnswer(status, length, withLength) ? sendBody(length) : 0;
    }
    // The same in steps, for a server that stops part-way: the head, then
    // `bytes` more bytes of the body ('x') per call. False / fewer bytes when
    // the client went away.
    virtual bool startAnswer(int status, uint64_t length, bool withLength = true) = 0;
    virtual uint64_t sendBody(uint64_t bytes) = 0;
    // Closes the connection without an answer (a TCP reset when `reset`).
    virtual void drop(bool reset = false) = 0;

protected:
    std::string method_;
    std::string target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    uint64_t contentLength_ = 0;
    uint64_t bodyRead_ = 0;
    int connection_ = 0;
};

using Handler = std::function<void(Exchange&)>;

class HttpServer {
public:
    explicit HttpServer(Handler handler, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // The certificate the TLS server presents (PEM), for clients that verify.
    std::string certificatePem() const;
    std::vector<ConnectionInfo> connections() const;
    // Connections that completed a TLS handshake, and how many of them resumed
    // a session.
    int handshakes() const;
    int resumedHandshakes() const;

    struct Impl;  // named here so that the connection code can reach it

private:
    std::unique_ptr<Impl> impl_;
};

// Convenience handler: answers every request with `status` and `body` after
// reading its whole body.
Handler fixedAnswer(int status, std::string body);

}  // namespace testnet
