/*
 * Runs a loopback HTTP/1.1 server, plain or TLS, for transport tests. The constructor binds a free
 * port and starts an acceptor thread. For each accepted socket, the acceptor records a
 * ConnectionInfo and starts a worker thread running serve(). serve() does the TLS handshake, then
 * loops: read a request head into a Connection, call the handler, then keep the connection,
 * linger-close it or drop it. Impl's mutex guards the connection records, the open descriptors and
 * the worker list, while the atomic `stopping` flag is polled by every blocking wait. The
 * destructor uses that flag, then shuts down open sockets and joins every thread.
 */
#include "net/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/tls_identity.h"

namespace testnet {

namespace {

using Clock = std::chrono::steady_clock;
// If this many bytes are buffered without a blank line ending the head, readHead gives up and the
// connection ends.
constexpr size_t MAX_HEAD = 64 * 1024;
constexpr int POLL_SLICE_MS = 50;  // how often blocked waits look at the stop flag

// Deleters so that unique_ptr releases OpenSSL objects with their own free functions.
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Each char is cast to unsigned char first, because tolower on a negative char value is undefined.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Gives only the status-line text; any unlisted code gets "Status", so the line stays well formed.
const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

// Linear search over the headers as received; the first match wins when a header repeats. Both
// sides are lowered, so "content-length" finds "Content-Length".
std::string Exchange::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& h : headers_) {
        if (lower(h.first) == wanted) return h.second;
    }
    return std::string();
}

// State shared by the acceptor thread, the worker threads and the public accessors. `mutex` guards
// connections, openFds and workers, and is also the lock that pause() waits on.
struct HttpServer::Impl {
    Handler handler;
    ServerOptions options;
    int listenFd = -1;
    int port = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::string certPem;

    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable wake;  // pauses end early when the server stops
    // Indexed by acceptance order; it only grows, so an index stays valid for the server's life.
    std::vector<ConnectionInfo> connections;
    // Sockets still being served, so that the destructor can shut them down and unblock their
    // threads.
    std::set<int> openFds;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // A list, so the reference each worker lambda holds to its own node stays valid while other
    // nodes are erased.
    std::list<Worker> workers;
    std::thread acceptor;

    void acceptLoop();
    void serve(int fd, int index);
    template <typename F>
    void update(int index, F change) {
        std::lock_guard<std::mutex> lock(mutex);
        change(connections[static_cast<size_t>(index)]);
    }
};

namespace {

// One accepted connection: plain or TLS, with waits that give up when the
// server stops.
class Connection : public Exchange {
public:
    // connection_ is a protected field of Exchange, so it is set here rather than through a base
    // constructor; ssl is null on a plain server.
    Connection(HttpServer::Impl& server, int fd, SSL* ssl, int index) : server_(server), fd_(fd), ssl_(ssl) {
        connection_ = index;
    }

    // Waits until the socket has something to read; false on time-out (zero:
    // none) or server stop.
    bool waitReadable(std::chrono::milliseconds timeout) {
        // Data OpenSSL has already decrypted sits in its buffer, where poll cannot see it, so it
        // is checked before polling.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
        if (!in_.empty()) return true;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (server_.stopping) return false;
            int slice = POLL_SLICE_MS;
            // A zero timeout means no limit; the 50 ms slices only let the stop flag be seen. With
            // 120 ms the slices are 50, 50, 20, and then the wait returns false.
            if (timeout.count() > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return false;
                slice = static_cast<int>(std::min<long long>(left, POLL_SLICE_MS));
            }
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, slice);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    // Raw read of what arrives next: > 0 bytes, 0 at the end, -1 on failure.
    ssize_t readSome(char* buf, size_t len) {
        // Waits with no time limit, so -1 here means the server stopped or poll failed.
        if (!waitReadable(std::chrono::milliseconds(0))) return -1;
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, INT32_MAX)));
            if (n > 0) return n;
            // SSL_ERROR_ZERO_RETURN is the peer's close_notify, which counts as a clean end (0);
            // every other failure is -1.
            return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, len, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    bool writeAll(const char* data, size_t len) {
        size_t done = 0;
        while (done < len) {
            if (server_.stopping) return false;
            if (ssl_ != nullptr) {
                // Writes at most 1 MiB per call, so the length fits SSL_write's int argument.
                const int n = SSL_write(ssl_, data + done, static_cast<int>(std::min<size_t>(len - done, 1 << 20)));
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            } else {
                // MSG_NOSIGNAL keeps a vanished plain-socket peer from raising SIGPIPE.
                const ssize_t n = ::send(fd_, data + done, len - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
        }
        return true;
    }
    bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }

    // Reads the next request head. False when the connection ended (or stayed
    // idle past the time-out, which sets `idle`).
    bool readHead(bool& idle) {
        idle = false;
        for (;;) {
            // Whatever follows the blank line stays in in_, as the start of the body or of a
            // pipelined request.
            const auto end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                parseHead(in_.substr(0, end));
                in_.erase(0, end + 4);
                return true;
            }
            if (in_.size() > MAX_HEAD) return false;
            // The idle time-out applies only while nothing at all is buffered; once part of a head
            // has arrived, readSome waits without limit.
            if (in_.empty() && !waitReadable(server_.options.idleTimeout)) {
                // Marked idle only on a real time-out: with idleTimeout zero, or on stop, the
                // wait's failure is not an idle close.
                idle = !server_.stopping && server_.options.idleTimeout.count() > 0;
                return false;
            }
            char buf[16384];
            const ssize_t n = readSome(buf, sizeof buf);
            if (n <= 0) return false;
            in_.append(buf, static_cast<size_t>(n));
        }
    }

    // Resets every per-request field, so one Connection object serves each request on the socket
    // in turn. Example: "GET /a HTTP/1.1" gives method "GET" and target "/a"; header lines without
    // a colon are skipped, and leading spaces of values are removed.
    void parseHead(const std::string& head) {
        method_.clear();
        target_.clear();
        headers_.clear();
        contentLength_ = 0;
        bodyRead_ = 0;
        answered_ = false;
        answerLeft_ = 0;
        close_ = false;
        continueSent_ = false;
        const auto lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        method_ = first.substr(0, sp1);
        target_ = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto next = head.find("\r\n", at);
            if (next == std::string::npos) next = head.size();
            const std::string line = head.substr(at, next - at);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                headers_.emplace_back(line.substr(0, colon), value);
            }
            at = next + 2;
        }
        const std::string length = header("Content-Length");
        if (!length.empty()) contentLength_ = std::stoull(length);
        if (lower(header("Connection")) == "close") close_ = true;
    }

    size_t readBody(size_t max, std::string* into) override {
        // "100 Continue" goes out once, and only when the handler actually reads a body still
        // owed; a handler that answers without reading never sends it.
        if (!continueSent_ && bodyRead_ < contentLength_ && lower(header("Expect")) == "100-continue") {
            continueSent_ = true;
            writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        }
        size_t got = 0;
        while (got < max && bodyRead_ < contentLength_) {
            // Limited to what remains of this body, so bytes of the next request are never
            // consumed.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(max - got, contentLength_ - bodyRead_));
            // Body bytes that arrived together with the head are used before the socket is read.
            if (!in_.empty()) {
                const size_t take = std::min(want, in_.size());
                if (into != nullptr) into->append(in_, 0, take);
                in_.erase(0, take);
                got += take;
                bodyRead_ += take;
                continue;
            }
            char buf[65536];
            const ssize_t n = readSome(buf, std::min(want, sizeof buf));
            if (n <= 0) break;
            if (into != nullptr) into->append(buf, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            bodyRead_ += static_cast<uint64_t>(n);
        }
        return got;
    }

    // wait_for releases the server mutex while waiting, and the destructor's notify_all ends the
    // pause early.
    void pause(std::chrono::milliseconds span) override {
        std::unique_lock<std::mutex> lock(server_.mutex);
        server_.wake.wait_for(lock, span, [this] { return server_.stopping.load(); });
    }

    // Every answer is labelled JSON. Each line in `extra` must end in CRLF; the final CRLF closes
    // the head.
    std::string head(int status, const std::string& extra) const {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: application/json\r\n" +
               extra + "\r\n";
    }

    void respond(int status, const std::string& body, bool close) override {
        answered_ = true;
        // Once close_ is set by the request's "Connection: close", it cannot be cleared here.
        close_ = close_ || close;
        std::string out = head(status, "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                           (close_ ? "Connection: close\r\n" : ""));
        out += body;
        if (!writeAll(out)) broken_ = true;
    }

    // Without a Content-Length, the body ends when the connection closes, so close_ is forced.
    bool startAnswer(int status, uint64_t length, bool withLength) override {
        answered_ = true;
        if (!withLength) close_ = true;
        answerLeft_ = length;
        const std::string extra =
            withLength ? "Content-Length: " + std::to_string(length) + "\r\n" : std::string("Connection: close\r\n");
        if (!writeAll(head(status, extra))) broken_ = true;
        return !broken_;
    }

    uint64_t sendBody(uint64_t bytes) override {
        // One shared 64 KiB block of 'x' is written repeatedly: 150000 bytes go out as 65536,
        // 65536 and 18928.
        static const std::string piece(64 * 1024, 'x');
        uint64_t sent = 0;
        while (sent < bytes && !broken_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - sent));
            if (!writeAll(piece.data(), n)) {
                broken_ = true;
                break;
            }
            sent += n;
        }
        // Clamped so that sending more than was announced leaves zero instead of wrapping.
        answerLeft_ -= std::min(answerLeft_, sent);
        return sent;
    }

    // Only records the choice; serve() does the closing after the handler returns.
    void drop(bool reset) override {
        answered_ = true;
        dropped_ = true;
        reset_ = reset;
    }

    // After the handler: whether the connection can carry another request.
    bool keepAlive() const {
        // The next head can only be found if this body was fully read and the answer fully sent.
        // An early 413 after 0 of 1000 body bytes gives false, and the connection is
        // linger-closed.
        return answered_ && !dropped_ && !close_ && !broken_ && answerLeft_ == 0 && bodyRead_ == contentLength_;
    }
    // A handler that never answered is treated as a drop.
    bool dropped() const { return dropped_ || !answered_; }
    bool reset() const { return reset_; }
    bool broken() const { return broken_; }

    // Closes after an answer that may have left request bytes unread: our
    // side is shut first, then whatever the client still sends is read and
    // thrown away for a while, so that it reads the answer instead of a reset.
    void lingerClose() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
        const auto deadline = Clock::now() + server_.options.lingerTime;
        char buf[65536];
        while (!server_.stopping && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }

private:
    HttpServer::Impl& server_;
    int fd_;
    SSL* ssl_;
    std::string in_;  // received, not yet consumed
    bool answered_ = false;
    bool dropped_ = false;
    bool reset_ = false;
    bool close_ = false;
    bool broken_ = false;
    bool continueSent_ = false;
    uint64_t answerLeft_ = 0;  // body bytes announced but not yet sent
};

}  // namespace

// The index matches each record's position in `connections`, because both are advanced under the
// same lock.
void HttpServer::Impl::acceptLoop() {
    int index = 0;
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // Polls in slices so that a stop is noticed within about 50 ms.
        if (::poll(&p, 1, POLL_SLICE_MS) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the thread has started, so the new worker's first update() waits until the
        // record exists.
        std::lock_guard<std::mutex> lock(mutex);
        ConnectionInfo info;
        info.index = index;
        info.remotePort = ntohs(peer.sin_port);
        connections.push_back(info);
        openFds.insert(fd);
        // Finished threads are joined as new ones come, so a long run keeps
        // no more than the open connections' threads.
        for (auto w = workers.begin(); w != workers.end();) {
            if (w->done) {
                w->thread.join();
                w = workers.erase(w);
            } else {
                ++w;
            }
        }
        Worker& worker = workers.emplace_back();
        // Capturing `worker` by reference is valid because its list node is erased only after
        // `done` is set and the thread has been joined.
        worker.thread = std::thread([this, fd, index, &worker] {
            serve(fd, index);
            worker.done = true;
        });
        ++index;
    }
}

void HttpServer::Impl::serve(int fd, int index) {
    std::unique_ptr<SSL, SslFree> ssl;
    bool ok = true;
    if (ctx) {
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        // After a failed handshake, `ok` stays false and no request is read, but the connection
        // stays in the records.
        if (SSL_accept(ssl.get()) != 1) {
            ok = false;
            update(index, [](ConnectionInfo& c) { c.handshakeFailed = true; });
        } else {
            const bool resumed = SSL_session_reused(ssl.get()) == 1;
            update(index, [resumed](ConnectionInfo& c) { c.tlsResumed = resumed; });
        }
        // Empties this thread's OpenSSL error queue so that stale errors do not confuse later
        // OpenSSL calls.
        ERR_clear_error();
    }
    Connection conn(*this, fd, ssl.get(), index);
    bool lingering = false;
    while (ok && !stopping) {
        bool idle = false;
        if (!conn.readHead(idle)) {
            if (idle) {
                update(index, [](ConnectionInfo& c) { c.closedIdle = true; });
                // close_notify first, as nginx sends on its keep-alive
                // time-out; it does not wait for the client's answer.
                if (ssl) SSL_shutdown(ssl.get());
            }
            break;
        }
        update(index, [](ConnectionInfo& c) { ++c.requests; });
        try {
            handler(conn);
        } catch (...) {
            // A handler that throws is handled like a plain drop without reset.
            conn.drop(false);
        }
        if (conn.dropped()) {
            if (conn.reset()) {
                // SO_LINGER with a zero time makes close() send a reset instead of FIN.
                const linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            break;
        }
        if (!conn.keepAlive()) {
            // After a failed write, the socket closes at once; otherwise it lingers to drain
            // unread request bytes.
            lingering = !conn.broken();
            break;
        }
    }
    if (lingering) conn.lingerClose();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The fd leaves openFds before close(), so the destructor never shuts down a reused
        // descriptor number.
        openFds.erase(fd);
        connections[static_cast<size_t>(index)].open = false;
    }
    ssl.reset();
    ::close(fd);
}

HttpServer::HttpServer(Handler handler, ServerOptions options) : impl_(new Impl) {
    // A client that goes away while the server writes must not end the test
    // process (SSL_write has no MSG_NOSIGNAL).
    ::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->options = options;
    if (options.tls) {
        const TlsIdentity& id = options.rsaCertificate ? TlsIdentity::localhostRsa() : TlsIdentity::localhost();
        impl_->ctx.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX* ctx = impl_->ctx.get();
        id.useIn(ctx);
        impl_->certPem = id.certificatePem();
        static const unsigned char sessionContext[] = "kivtest";
        // Gives cached sessions a fixed context name under which they are stored and looked up for
        // resumption.
        SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
        if (options.resumption) {
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        } else {
            // Turns off both the session cache and tickets, including TLS 1.3 tickets (num_tickets
            // 0), so every handshake is full.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_num_tickets(ctx, 0);
        }
    }
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only; sin_port is zero, so the kernel picks a free port, which getsockname then
    // reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listenFd, 128) != 0) {
        ::close(impl_->listenFd);
        // Thrown before the acceptor starts, so no thread is left running.
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    impl_->port = ntohs(a.sin_port);
    // A raw Impl pointer is safe to hold here because the destructor joins this thread before
    // impl_ is freed.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

HttpServer::~HttpServer() {
    // Shutdown order: set the flag, wake any pause, join the acceptor, shut down open sockets,
    // then join the workers.
    impl_->stopping = true;
    impl_->wake.notify_all();
    impl_->acceptor.join();
    {
        // Blocked reads and writes return once their socket is shut down.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    }
    // No new threads come after the acceptor has ended.
    for (auto& w : impl_->workers) w.thread.join();
    ::close(impl_->listenFd);
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::certificatePem() const { return impl_->certPem; }

std::vector<ConnectionInfo> HttpServer::connections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

int HttpServer::handshakes() const {
    int n = 0;
    // On a plain server handshakeFailed is never set, so every connection counts.
    for (const auto& c : connections()) n += c.handshakeFailed ? 0 : 1;
    return n;
}

int HttpServer::resumedHandshakes() const {
    int n = 0;
    for (const auto& c : connections()) n += c.tlsResumed ? 1 : 0;
    return n;
}

// Reading the whole body first leaves the connection able to carry the next request.
Handler fixedAnswer(int status, std::string body) {
    return [status, body](Exchange& ex) {
        ex.readWholeBody();
        ex.respond(status, body);
    };
}

}  // namespace testnet
