// The form API is the one multipart interface every libcurl on the routers
// offers; newer headers only mark it deprecated.
#define CURL_DISABLE_DEPRECATION 1

#include "platform/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "core/debug_log.h"
#include "core/exceptions.h"
#include "platform/endpoints.h"

namespace {

struct FormDeleter {
    void operator()(curl_httppost* form) const { curl_formfree(form); }
};
using Form = std::unique_ptr<curl_httppost, FormDeleter>;

// Collects an answer body of at most MAX_ANSWER_BYTES; a block that would
// pass the cap ends the transfer. The platform's usual answers fit the first
// small block. A larger one gets the whole cap at once: its pages become
// resident only as they are written, and no half-grown copy sits beside the
// next one, so even a hostile answer costs the cap and no more.
class AnswerBuffer {
public:
    static constexpr size_t FIRST_BLOCK = size_t{16} * 1024;

    // libcurl's write callback. Must not let an exception into libcurl: a
    // failed allocation ends the transfer with a write error instead.
    static size_t write(char* data, size_t size, size_t count, void* target) {
        auto* self = static_cast<AnswerBuffer*>(target);
        const size_t bytes = size * count;
        std::string& body = self->body_;
        if (bytes > MAX_ANSWER_BYTES - body.size()) {
            self->tooLarge_ = true;
            return 0;
        }
        try {
            const size_t needed = body.size() + bytes;
            if (needed > body.capacity()) body.reserve(needed <= FIRST_BLOCK ? FIRST_BLOCK : MAX_ANSWER_BYTES);
            body.append(data, bytes);
        } catch (...) {
            return 0;
        }
        return bytes;
    }

    bool tooLarge() const { return tooLarge_; }
    const std::string& text() const { return body_; }
    std::string take() { return std::move(body_); }

private:
    std::string body_;
    bool tooLarge_ = false;
};

[[noreturn]] void transportFailure(const std::string& what, CURLcode code) {
    const std::string text = curl_easy_strerror(code);
    debugLog("curl_easy_perform() " + what + " failed : " + text);
    throw MyExceptionTCP(text);
}

// Also when libcurl refused the answer by its Content-Length alone.
void failIfTooLarge(const std::string& what, CURLcode code, const AnswerBuffer& answer) {
    if (!answer.tooLarge() && code != CURLE_FILESIZE_EXCEEDED) return;
    const std::string text = "Answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes";
    debugLog("curl_easy_perform() " + what + " failed : " + text);
    throw MyExceptionTCP(text);
}

// Whether the last transfer on `handle` opened a connection of its own
// (rather than reusing one kept alive from an earlier request).
bool openedConnection(CURL* handle) {
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    return connects > 0;
}

// Keeps libcurl away from the process's signal dispositions when that loses
// nothing. By default every transfer sets SIGPIPE to "ignore" and puts the
// old disposition back (several rt_sigaction calls per check-in), and a
// resolver that blocks in getaddrinfo() is bounded with SIGALRM. With
// CURLOPT_NOSIGNAL libcurl does neither; what the two did must hold anyway:
//
// - SIGPIPE: libcurl sends on its sockets with MSG_NOSIGNAL, and TLS records
//   go through libcurl's own BIO to that same send (OpenSSL never writes to
//   the socket itself), so a peer that has closed the connection gives the
//   error EPIPE, which libcurl handles as before, and no signal. Nothing else
//   the agent does during a transfer writes to a pipe or socket; the one
//   pipe it writes to (passwd's input) has its own guard.
// - The resolver time-out: with the threaded resolver (the AsynchDNS
//   feature, which Debian's libcurl has) the lookup runs in a thread of its
//   own and MOD_KIVCLIENT_TIMEOUT bounds it without any signal. A libcurl
//   without it keeps the signals, so a dead DNS server still times out.
//
// The agent then changes no signal disposition for its transfers at all.
void leaveSignalsAlone(CURL* handle) {
    static const bool threadedResolver = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0;
    if (threadedResolver) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

void HTTP::ShareDeleter::operator()(CURLSH* share) const { curl_share_cleanup(share); }

void HTTP::HandleDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

HTTP::HTTP(std::string host, std::string port, std::string connType)
    : Client(std::move(host), std::move(port), std::move(connType)) {}

HTTP::~HTTP() = default;

// Built for every request: one allocation, not one per piece.
std::string HTTP::url(const std::string& path) const {
    const std::string_view base = endpoint::BASE_PATH;
    std::string u;
    u.reserve(connType.size() + 3 + host.size() + 1 + port.size() + base.size() + path.size());
    u.append(connType).append("://").append(host).append(":").append(port).append(base).append(path);
    return u;
}

void HTTP::setCommonOptions(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_SHARE, share());
    leaveSignalsAlone(handle);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // Refuses an answer whose announced length is over the cap before any
    // of it is read; AnswerBuffer catches answers without a length.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE, static_cast<long>(MAX_ANSWER_BYTES));
    if (caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    }
}

void HTTP::setTimeout(const std::string& text) {
    // std::stol alone would accept 64-bit values on 64-bit builds; the
    // router's long is 32 bits, and the limit must mean the same everywhere.
    const long value = std::stol(text);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw std::out_of_range("stol");
    }
    timeout = static_cast<int32_t>(value);
}

CURLSH* HTTP::share() {
    if (!share_) {
        share_.reset(curl_share_init());
        // TLS sessions only. Connections are not shared: init() exists to
        // start afresh on a new connection after a failure. Nor are DNS
        // answers: a platform that failed may have moved.
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return share_.get();
}

void HTTP::init() {
    // Release the old handle first: its connections close, and the next
    // request opens a new one (resuming the TLS session kept in the share).
    handle_.reset();
    handle_.reset(curl_easy_init());
    handlePath_.reset();
    CURL* h = handle_.get();
    setCommonOptions(h);
    (void)std::printf("timeout = %ld\n", static_cast<long>(timeout));
    (void)std::fflush(stdout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
}

void HTTP::cleanup() { handle_.reset(); }

std::string HTTP::getRequest(const std::string& path) {
    AnswerBuffer body;
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AnswerBuffer::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (handlePath_ != path) {
        handlePath_ = path;
        curl_easy_setopt(h, CURLOPT_URL, url(path).c_str());
    }
    if (debugEnabled()) debugLog("Request: ", url(path));
    CURLcode rc = curl_easy_perform(h);
    // A platform's web server closes a keep-alive connection that stays idle
    // longer than its own time-out (2 s to 75 s), with a TLS close_notify.
    // libcurl takes the pending close_notify for a live connection, sends the
    // request into the closed one and resends it on a new connection itself;
    // but it counts those resends over the handle's whole life and gives up
    // with "Failed sending data to the peer" on every sixth. That failure is
    // resent here once, on a new connection.
    //
    // The other cure, a maximum connection age below the shortest idle
    // time-out, would reconnect before every check-in paced over two seconds,
    // also against servers that would have kept the connection: about 2.3 kB
    // on the wire and three round trips with a resumed TLS session, against
    // some 330 bytes on a kept connection (bench_wire). Resending costs
    // nothing while the connection is kept, and when the server has closed
    // it, only the request sent into the dead connection and its reset
    // (about 250 bytes): the new connection is needed either way.
    //
    // libcurl ends with this error only when no byte of an answer has come:
    // the request could not be sent, or the kept connection died before the
    // answer began, which is when libcurl itself sends again. One more resend
    // does no more than libcurl did the five times before.
    if (rc == CURLE_SEND_ERROR && !openedConnection(h)) {
        debugLog(std::string("Sending on a kept-alive connection failed (") + curl_easy_strerror(rc) +
                 "); sending again on a new connection");
        body = AnswerBuffer();
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        rc = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    }
    // The handle keeps the address of `body` until the next call sets it
    // again; clear it so that nothing can write to a dead object.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    failIfTooLarge("getRequest()", rc, body);
    if (rc != CURLE_OK) transportFailure("getRequest()", rc);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        const std::string text = "return code : " + std::to_string(status);
        debugLog(text);
        throw MyExceptionTCP(text);
    }
    debugLog("Response : ", body.text());
    return body.take();
}

int HTTP::uploadFile(const std::string& localFile, const std::string& path) {
    curl_httppost* first = nullptr;
    curl_httppost* last = nullptr;
    // CURLFORM_FILE gives the part the file's base name as its file name.
    curl_formadd(&first, &last, CURLFORM_COPYNAME, "file", CURLFORM_FILE, localFile.c_str(), CURLFORM_CONTENTTYPE,
                 "application/octet-stream", CURLFORM_END);
    const Form form(first);

    // A handle of its own, so the POST's options never reach later GETs.
    const Handle upload(curl_easy_init());
    CURL* h = upload.get();
    const std::string target = url(path);
    debugLog("Upload URL: ", target);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPOST, form.get());
    setCommonOptions(h);
    // No overall time limit (a large log on a slow link may take long), but
    // a link that stops carrying data ends the upload instead of holding the
    // agent until TCP gives up.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stallLimits.connectTimeout);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stallLimits.lowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallLimits.lowSpeedTime);
    AnswerBuffer answer;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AnswerBuffer::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    failIfTooLarge("uploadFile()", rc, answer);
    // A server that refuses a file part-way (too large, not wanted) answers
    // at once and may close the connection while the rest is still being
    // sent; its answer, not the broken send, is the outcome.
    if (rc != CURLE_OK && status < 400) transportFailure("uploadFile()", rc);
    debugLog("Upload response : ", answer.text());
    if (status < 200 || status > 299) {
        debugLog("Upload refused : return code : " + std::to_string(status));
        return status > 0 ? static_cast<int>(status) : 1;
    }
    debugLog("Upload Success");
    return 0;
}
