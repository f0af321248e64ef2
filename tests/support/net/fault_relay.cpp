/*
 * Parses and prints the fault text form, and runs the relay. One thread loops on poll over the
 * listening socket, an eventfd and the two sockets of each link. It reads each side into a queue
 * of timed pieces and writes them on to the other side. The link's fault limits each write: a byte
 * budget for stall, reset and cut, a token bucket for slow, a hold time for delay. Control calls
 * only touch the default, the queue for new connections, pending applies and the counters, all
 * under one mutex, and wake the thread through the eventfd; links belong to the relay thread
 * alone.
 */
#include "net/fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testnet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reading from a side pauses while this much waits to go the other way, so a
// slow or stalled link pushes back on the sender as a real one does.
constexpr size_t MAX_QUEUED = 256 * 1024;

// Reads a byte count with an optional k or m suffix in powers of 1024, e.g. "64k" gives 65536 and
// "1m" gives 1048576. std::stoull throws on text without leading digits, and any other suffix,
// such as "10q", throws here.
uint64_t parseSize(const std::string& text) {
    if (text.empty()) throw std::invalid_argument("fault: missing number");
    size_t used = 0;
    const uint64_t n = std::stoull(text, &used);
    // used is where the digits stopped, so the rest of the text is the unit.
    const std::string unit = text.substr(used);
    if (unit.empty()) return n;
    if (unit == "k") return n * 1024;
    if (unit == "m") return n * 1024 * 1024;
    throw std::invalid_argument("fault: bad size " + text);
}

// Reads a time that must carry ms or s, e.g. "20s" gives 20000 ms; a bare "5" throws because its
// unit is empty.
milliseconds parseSpan(const std::string& text) {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    const std::string unit = text.substr(used);
    if (unit == "ms") return milliseconds(n);
    if (unit == "s") return milliseconds(n * 1000);
    throw std::invalid_argument("fault: bad time " + text + " (ms or s)");
}

}  // namespace

Fault Fault::stall(uint64_t after, milliseconds span, Count counting) {
    Fault f;
    f.kind = Kind::Stall;
    f.afterBytes = after;
    f.duration = span;
    f.counting = counting;
    return f;
}

Fault Fault::reset(uint64_t after, Count counting) {
    Fault f;
    f.kind = Kind::Reset;
    f.afterBytes = after;
    f.counting = counting;
    return f;
}

Fault Fault::cut(uint64_t after, Count counting) {
    Fault f;
    f.kind = Kind::Cut;
    f.afterBytes = after;
    f.counting = counting;
    return f;
}

Fault Fault::slow(uint64_t bytesPerSecond) {
    Fault f;
    f.kind = Kind::Slow;
    f.bytesPerSecond = bytesPerSecond;
    return f;
}

Fault Fault::delay(milliseconds each) {
    Fault f;
    f.kind = Kind::Delay;
    f.duration = each;
    return f;
}

// Tries the forms without an @ first, then splits "kind@[up:|down:]N[/time]". For
// "stall@up:64k/20s": kind is "stall", rest is "up:64k/20s", the part after the slash gives 20000
// ms, "up:" sets the counting and "64k" gives afterBytes 65536. Errors from the helpers and from
// std::sto* are rethrown as invalid_argument with the whole text appended.
Fault parseFault(const std::string& text) {
    try {
        if (text == "pass") return Fault::pass();
        // rfind from position 0 can only match at the start, so this is a prefix test.
        if (text.rfind("slow:", 0) == 0) return Fault::slow(parseSize(text.substr(5)));
        if (text.rfind("delay:", 0) == 0) return Fault::delay(parseSpan(text.substr(6)));
        const auto at = text.find('@');
        const std::string kind = text.substr(0, at);
        Fault f;
        if (kind == "stall") {
            f.kind = Fault::Kind::Stall;
        } else if (kind == "reset") {
            f.kind = Fault::Kind::Reset;
        } else if (kind == "cut") {
            f.kind = Fault::Kind::Cut;
        } else {
            throw std::invalid_argument("fault: unknown kind");
        }
        // A kind without @, such as "stall", keeps afterBytes at zero, so it strikes as soon as it
        // is set on a link.
        if (at == std::string::npos) return f;
        std::string rest = text.substr(at + 1);
        const auto slash = rest.find('/');
        if (slash != std::string::npos) {
            // The time is split off before the count is read, so "reset@10/2s" fails here rather
            // than in parseSize.
            if (f.kind != Fault::Kind::Stall) throw std::invalid_argument("fault: only a stall has a duration");
            f.duration = parseSpan(rest.substr(slash + 1));
            rest = rest.substr(0, slash);
        }
        if (rest.rfind("up:", 0) == 0) {
            f.counting = Fault::Count::Up;
            rest = rest.substr(3);
        } else if (rest.rfind("down:", 0) == 0) {
            f.counting = Fault::Count::Down;
            rest = rest.substr(5);
        }
        // An empty rest, as in "stall@" or "cut@up:", throws the missing number error.
        f.afterBytes = parseSize(rest);
        return f;
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(e.what()) + ": \"" + text + "\"");
    } catch (const std::out_of_range&) {
        throw std::invalid_argument("fault: number out of range: \"" + text + "\"");
    }
}

// Writes the canonical form that parseFault reads back unchanged: sizes in plain bytes, times in
// ms, and the counting prefix only when it is not Both.
std::string toString(const Fault& f) {
    const char* counting = f.counting == Fault::Count::Up ? "up:" : f.counting == Fault::Count::Down ? "down:" : "";
    switch (f.kind) {
        case Fault::Kind::Pass:
            return "pass";
        case Fault::Kind::Slow:
            return "slow:" + std::to_string(f.bytesPerSecond);
        case Fault::Kind::Delay:
            return "delay:" + std::to_string(f.duration.count()) + "ms";
        case Fault::Kind::Stall:
            // The /time part is left out for a zero duration, so "stall" and "stall@0" print
            // alike.
            return "stall@" + std::string(counting) + std::to_string(f.afterBytes) +
                   (f.duration.count() > 0 ? "/" + std::to_string(f.duration.count()) + "ms" : "");
        case Fault::Kind::Reset:
            return "reset@" + std::string(counting) + std::to_string(f.afterBytes);
        case Fault::Kind::Cut:
            return "cut@" + std::string(counting) + std::to_string(f.afterBytes);
    }
    // Reached only if kind holds a value outside the enumerators.
    return "?";
}

namespace {

// A chunk read from one side, with the time from which it may be written on.
struct Piece {
    Clock::time_point due;
    std::string data;
};

// One direction of a relayed connection.
struct Flow {
    std::deque<Piece> queue;  // read from the source, not yet written
    // Bytes still held in queue, summed over its pieces; run stops reading the source once this
    // reaches MAX_QUEUED.
    size_t queued = 0;
    bool sourceEnded = false;  // the source sent its FIN
    bool shut = false;         // FIN passed on to the destination
    double tokens = 0;         // Slow: bytes it may write now
};

// One relayed connection: the accepted client socket, the socket to the target, and the fault now
// in force with its progress.
struct Link {
    int client = -1;
    int target = -1;
    // True until the nonblocking connect to the target has ended; until then only the target's
    // writability is polled.
    bool connecting = true;
    Flow up;    // client -> target
    Flow down;  // target -> client
    Fault fault;
    uint64_t counted = 0;  // bytes counted towards the fault since it was set
    bool stalled = false;
    Clock::time_point stallEnd;  // when `stalled` and the stall is not for good
    // When the Slow token buckets were last topped up.
    Clock::time_point refilled;
    // Set by finish once both sockets are closed; run erases done links at the end of each round.
    bool done = false;
};

// With SO_LINGER on and a zero timeout, close sends a reset instead of a FIN and drops unsent
// data; used for reset faults and to pass a reset on.
void closeHard(int fd) {
    if (fd < 0) return;
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

struct FaultRelay::Impl {
    int listenFd = -1;
    // An eventfd written by applyNow and the destructor so the relay thread's poll returns at
    // once.
    int wakeFd = -1;
    // The port actually bound, read back after bind, so a listen port of zero reports the one the
    // kernel chose.
    int port = 0;
    // Target address resolved once in the constructor; every accepted connection connects to it.
    sockaddr_storage target{};
    socklen_t targetLen = 0;

    mutable std::mutex mutex;  // guards everything below that control calls touch
    Fault defaultFault;
    // Faults for new connections, taken one per accept from the front.
    std::deque<Fault> queued;
    // Faults from applyNow not yet applied; the relay thread takes them all at the start of a
    // round.
    std::vector<Fault> applyPending;
    RelayTotals totals;
    // Links accepted and not yet finished.
    int open = 0;

    std::atomic<bool> stopping{false};
    // A list, so the Link pointers kept during a poll round stay valid while accept adds links.
    std::list<Link> links;  // the relay thread's own
    std::thread thread;

    // Adds one to the eventfd counter; a failed write is ignored, and poll still returns within
    // its timeout.
    void wake() const {
        const uint64_t one = 1;
        const ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
    void run();
    void accept();
    void setFault(Link& link, const Fault& fault, Clock::time_point now);
    void strike(Link& link, Clock::time_point now);
    void readFrom(Link& link, bool fromClient, Clock::time_point now);
    void writeTo(Link& link, bool toTarget, Clock::time_point now);
    void finish(Link& link, bool hard);
    // How many bytes the fault still lets through in this direction.
    uint64_t budget(const Link& link, bool up) const;
};

// Returns UINT64_MAX for no limit: kinds that never strike, and directions the counting leaves
// out. A stalled link gets zero. Otherwise it returns what is left of afterBytes; e.g. afterBytes
// 1000 with counted 400 gives 600. Writes are capped by this value, so counted does not pass
// afterBytes.
uint64_t FaultRelay::Impl::budget(const Link& link, bool up) const {
    const Fault& f = link.fault;
    if (f.kind != Fault::Kind::Stall && f.kind != Fault::Kind::Reset && f.kind != Fault::Kind::Cut) return UINT64_MAX;
    if (link.stalled) return 0;
    // For Up only the up direction counts; for Down only down, as (Down == Up) is false and
    // matches up being false.
    const bool counts = f.counting == Fault::Count::Both || (f.counting == Fault::Count::Up) == up;
    if (!counts) return UINT64_MAX;
    return f.afterBytes > link.counted ? f.afterBytes - link.counted : 0;
}

// Replaces the fault and starts its count, stall state and slow buckets afresh, so an applied
// fault measures its bytes from now.
void FaultRelay::Impl::setFault(Link& link, const Fault& fault, Clock::time_point now) {
    link.fault = fault;
    link.counted = 0;
    link.stalled = false;
    link.refilled = now;
    // Buckets start empty, so a new slow fault sends nothing until run has refilled them.
    link.up.tokens = link.down.tokens = 0;
    const bool strikes =
        fault.kind == Fault::Kind::Stall || fault.kind == Fault::Kind::Reset || fault.kind == Fault::Kind::Cut;
    // A zero count strikes at once: reset@0 closes the link here, and a stall with no count stops
    // it before any byte moves.
    if (strikes && fault.afterBytes == 0) strike(link, now);
}

// Carries out the fault once its bytes are through; the kinds without a strike do nothing.
void FaultRelay::Impl::strike(Link& link, Clock::time_point now) {
    switch (link.fault.kind) {
        case Fault::Kind::Stall:
            link.stalled = true;
            // With a zero duration stallEnd equals now, but run only ends stalls whose duration is
            // above zero, so such a stall lasts until the fault is replaced.
            link.stallEnd = now + link.fault.duration;
            break;
        case Fault::Kind::Reset:
            // Reset closes both sides with a reset; cut closes them with an ordinary FIN.
            finish(link, true);
            break;
        case Fault::Kind::Cut:
            finish(link, false);
            break;
        default:
            break;
    }
}

// Closes both sockets once; later calls stop at the done check. open is lowered under the mutex
// because control calls read it.
void FaultRelay::Impl::finish(Link& link, bool hard) {
    if (link.done) return;
    link.done = true;
    if (hard) {
        closeHard(link.client);
        closeHard(link.target);
    } else {
        ::close(link.client);
        if (link.target >= 0) ::close(link.target);
    }
    std::lock_guard<std::mutex> lock(mutex);
    --open;
}

// Takes one pending connection, starts a nonblocking connect to the target and adds a link. If the
// socket or the connect fails at once, the client is closed with a reset and nothing is counted.
void FaultRelay::Impl::accept() {
    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    const int t = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // TCP_NODELAY on both sockets makes small writes leave at once rather than being coalesced.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual result of a nonblocking connect; run learns the outcome when the
    // target becomes writable.
    if (t < 0 || (::connect(t, reinterpret_cast<sockaddr*>(&target), targetLen) != 0 && errno != EINPROGRESS)) {
        if (t >= 0) ::close(t);
        closeHard(c);
        return;
    }
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++totals.connections;
        ++open;
        // A queued fault wins over the default, one per connection in accept order.
        if (!queued.empty()) {
            fault = queued.front();
            queued.pop_front();
        } else {
            fault = defaultFault;
        }
    }
    // The new link is not in this round's poll set; it is first polled in the next round.
    Link& link = links.emplace_back();
    link.client = c;
    link.target = t;
    // setFault may close the link at once, e.g. for reset@0, which lowers open again.
    setFault(link, fault, Clock::now());
}

// Reads at most 64 KiB per call and appends one piece, due now or, under a Delay fault, now plus
// the delay. Returns without change when nothing is ready.
void FaultRelay::Impl::readFrom(Link& link, bool fromClient, Clock::time_point now) {
    Flow& flow = fromClient ? link.up : link.down;
    const int fd = fromClient ? link.client : link.target;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        finish(link, true);  // a reset on one side is passed on as one
        return;
    }
    // Zero means the source sent its FIN; run passes it on only after this direction's queue has
    // drained.
    if (n == 0) {
        flow.sourceEnded = true;
        return;
    }
    const milliseconds hold = link.fault.kind == Fault::Kind::Delay ? link.fault.duration : milliseconds(0);
    flow.queue.push_back({now + hold, std::string(buf, static_cast<size_t>(n))});
    flow.queued += static_cast<size_t>(n);
}

// Writes due pieces in order until one is not due, the budget or slow bucket runs out, the socket
// would block, or the link ends. A partly sent piece keeps its rest at the front.
void FaultRelay::Impl::writeTo(Link& link, bool toTarget, Clock::time_point now) {
    Flow& flow = toTarget ? link.up : link.down;
    const int fd = toTarget ? link.target : link.client;
    while (!flow.queue.empty() && !link.done) {
        Piece& piece = flow.queue.front();
        if (piece.due > now) return;
        // Example: cut@up:1000 with a 5000-byte piece gives allowed 1000. After that send counted
        // is 1000, the budget is zero and the link is cut, so the target sees exactly 1000 bytes.
        uint64_t allowed = std::min<uint64_t>(piece.data.size(), budget(link, toTarget));
        // Tokens are truncated, so less than one whole token allows nothing.
        if (link.fault.kind == Fault::Kind::Slow) allowed = std::min<uint64_t>(allowed, uint64_t(flow.tokens));
        if (allowed == 0) {
            // Only a used-up budget strikes here; a stalled link or an empty slow bucket just
            // waits for a later round.
            if (budget(link, toTarget) == 0 && !link.stalled) strike(link, now);
            return;
        }
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT keeps the relay
        // thread from blocking.
        const ssize_t n = ::send(fd, piece.data.data(), static_cast<size_t>(allowed), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            finish(link, true);
            return;
        }
        const auto sent = static_cast<size_t>(n);
        piece.data.erase(0, sent);
        flow.queued -= sent;
        if (link.fault.kind == Fault::Kind::Slow) flow.tokens -= static_cast<double>(sent);
        {
            // totals is read by control calls, so it is updated under the mutex.
            std::lock_guard<std::mutex> lock(mutex);
            (toTarget ? totals.up : totals.down) += sent;
        }
        // Only directions that count towards the fault add to counted; UINT64_MAX marks those that
        // don't.
        if (budget(link, toTarget) != UINT64_MAX) {
            link.counted += sent;
            if (budget(link, toTarget) == 0) {
                // After a stall strike the rest of the piece stays queued and goes out once the
                // stall ends.
                strike(link, now);
                return;
            }
        }
        if (piece.data.empty()) flow.queue.pop_front();
    }
}

// Each round applies pending faults, then builds the poll set and timeout and polls. It then
// handles wake, accept and socket events, and finally writes what is due on every link and passes
// on finished directions. It ends when stopping is set or poll fails.
void FaultRelay::Impl::run() {
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        // Control calls first.
        std::vector<Fault> apply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            apply.swap(applyPending);
        }
        // Faults are applied in the order given, so the last one of a round is the one left in
        // force.
        for (const Fault& f : apply) {
            for (Link& l : links) {
                if (!l.done) setFault(l, f, now);
            }
        }

        std::vector<pollfd> fds;
        // owners[i] belongs to fds[i + 2]; the first two entries are the listening socket and the
        // eventfd.
        std::vector<std::pair<Link*, bool>> owners;  // (link, is client side)
        fds.push_back({listenFd, POLLIN, 0});
        fds.push_back({wakeFd, POLLIN, 0});
        // Without timed work, poll returns at least once a second, which also rechecks stopping.
        int timeout = 1000;
        auto soonest = [&](Clock::time_point at) {
            // One millisecond is added because duration_cast truncates: 2.4 ms left gives 3, so
            // poll returns after the due time rather than just before it.
            const auto ms = std::chrono::duration_cast<milliseconds>(at - now).count() + 1;
            timeout = std::max(0, std::min<int>(timeout, static_cast<int>(ms)));
        };
        for (Link& l : links) {
            if (l.done) continue;
            if (l.stalled) {
                // A timed stall that has run out turns the link into a pass, with its counts
                // reset.
                if (l.fault.duration.count() > 0 && now >= l.stallEnd) {
                    setFault(l, Fault::pass(), now);
                } else {
                    // An untimed stall adds no wake time, so only applyNow can end it.
                    if (l.fault.duration.count() > 0) soonest(l.stallEnd);
                    continue;  // nothing is read or written
                }
            }
            // Token bucket per direction: rate times elapsed seconds, capped at a fifth of a
            // second's worth and at least one byte. slow:1000 refills 100 tokens in 0.1 s and
            // holds at most 200.
            if (l.fault.kind == Fault::Kind::Slow) {
                const double rate = static_cast<double>(l.fault.bytesPerSecond);
                const double elapsed = std::chrono::duration<double>(now - l.refilled).count();
                const double cap = std::max(1.0, rate / 5);
                l.up.tokens = std::min(cap, l.up.tokens + rate * elapsed);
                l.down.tokens = std::min(cap, l.down.tokens + rate * elapsed);
                l.refilled = now;
            }
            // While connecting, only target writability is polled. Otherwise a side is read unless
            // its source ended or its queue is full, and written only when the front piece is due
            // and may be sent.
            short clientEvents = 0;
            short targetEvents = 0;
            if (l.connecting) {
                targetEvents |= POLLOUT;
            } else {
                if (!l.up.sourceEnded && l.up.queued < MAX_QUEUED) clientEvents |= POLLIN;
                if (!l.down.sourceEnded && l.down.queued < MAX_QUEUED) targetEvents |= POLLIN;
                for (const bool up : {true, false}) {
                    Flow& flow = up ? l.up : l.down;
                    if (flow.queue.empty()) continue;
                    const auto due = flow.queue.front().due;
                    if (due > now) {
                        soonest(due);
                    } else if (l.fault.kind == Fault::Kind::Slow && flow.tokens < 1) {
                        // Time until one whole token: 0.4 tokens at 1000 bytes per second need 0.6
                        // ms, which truncates to 0, so the wait is 1 ms.
                        soonest(now + milliseconds(static_cast<long long>(1000.0 * (1 - flow.tokens) /
                                                                          static_cast<double>(l.fault.bytesPerSecond)) +
                                                   1));
                    } else {
                        (up ? targetEvents : clientEvents) |= POLLOUT;
                    }
                }
            }
            if (clientEvents != 0) {
                fds.push_back({l.client, clientEvents, 0});
                owners.emplace_back(&l, true);
            }
            if (targetEvents != 0) {
                fds.push_back({l.target, targetEvents, 0});
                owners.emplace_back(&l, false);
            }
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        // EINTR just starts another round; other poll errors end the loop and close all links.
        if (n < 0 && errno != EINTR) break;
        const Clock::time_point after = Clock::now();
        // Draining the eventfd keeps it from making every later poll return at once.
        if (fds[1].revents & POLLIN) {
            uint64_t v = 0;
            const ssize_t r = ::read(wakeFd, &v, sizeof v);
            (void)r;
        }
        // Accepted links go behind the existing ones and are not among this round's owners.
        if (fds[0].revents & POLLIN) accept();
        for (size_t i = 2; i < fds.size(); ++i) {
            Link& l = *owners[i - 2].first;
            const bool clientSide = owners[i - 2].second;
            const short ev = fds[i].revents;
            if (l.done || ev == 0) continue;
            // On a connecting target, writability means the connect ended; SO_ERROR tells whether
            // it failed, and a failure closes the client with a reset.
            if (!clientSide && l.connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(l.target, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    finish(l, true);
                } else {
                    l.connecting = false;
                }
                continue;
            }
            // A write can finish the link, so reading is skipped then. POLLHUP and POLLERR also
            // lead to a read, so recv reports the end or the error.
            if (ev & POLLOUT) writeTo(l, !clientSide, after);
            if (!l.done && (ev & (POLLIN | POLLHUP | POLLERR))) readFrom(l, clientSide, after);
        }
        // Pass on a finished direction once its data is through, and write
        // what came due without a poll event.
        for (Link& l : links) {
            // Stalled and connecting links move nothing. This pass writes pieces whose delay ran
            // out during the poll and data just read, neither of which had a POLLOUT event.
            if (l.done || l.connecting || l.stalled) continue;
            writeTo(l, true, after);
            if (!l.done) writeTo(l, false, after);
            if (l.done) continue;
            // Once a source ended and its queue is empty, the FIN goes on as a half-close, so the
            // other direction keeps flowing.
            if (l.up.sourceEnded && l.up.queue.empty() && !l.up.shut) {
                ::shutdown(l.target, SHUT_WR);
                l.up.shut = true;
            }
            if (l.down.sourceEnded && l.down.queue.empty() && !l.down.shut) {
                ::shutdown(l.client, SHUT_WR);
                l.down.shut = true;
            }
            // With both directions passed on, the link ends with plain closes.
            if (l.up.shut && l.down.shut) finish(l, false);
        }
        // Done links are erased only here, after every owners pointer of the round has been used.
        links.remove_if([](const Link& l) { return l.done; });
    }
    // On stop, links still open are closed with FINs and open is lowered for each.
    for (Link& l : links) finish(l, false);
    links.clear();
}

// Resolves the target with getaddrinfo and takes the first address, then listens on IPv4 loopback
// with a backlog of 128. The relay thread starts last, after every field it reads is set.
FaultRelay::FaultRelay(int targetPort, std::string targetHost, int listenPort) : impl_(new Impl) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(targetHost.c_str(), std::to_string(targetPort).c_str(), &hints, &found) != 0 || !found) {
        throw std::runtime_error("relay: unknown target " + targetHost);
    }
    std::memcpy(&impl_->target, found->ai_addr, found->ai_addrlen);
    impl_->targetLen = found->ai_addrlen;
    ::freeaddrinfo(found);

    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A listen port of zero lets the kernel choose one, read back below.
    a.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listenFd, 128) != 0) {
        ::close(impl_->listenFd);
        throw std::runtime_error("relay: cannot listen on port " + std::to_string(listenPort));
    }
    socklen_t len = sizeof a;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    impl_->port = ntohs(a.sin_port);
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread gets the raw Impl pointer; Impl outlives the thread because the destructor joins
    // before the members are destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// stopping is set before the wake so the woken thread sees it at its loop check. The sockets close
// only after join, as the thread polls them.
FaultRelay::~FaultRelay() {
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
    ::close(impl_->listenFd);
    ::close(impl_->wakeFd);
}

int FaultRelay::port() const { return impl_->port; }

// Affects only connections accepted after this call; open links keep their fault.
void FaultRelay::setDefault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->defaultFault = fault;
}

// Each accepted connection takes the oldest queued fault; once the queue is empty the default
// applies.
void FaultRelay::queue(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queued.push_back(fault);
}

// The relay thread applies the fault at the start of its next round, not in this call; wake makes
// that round start at once. Links accepted later are not affected.
void FaultRelay::applyNow(const Fault& fault) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->applyPending.push_back(fault);
    }
    impl_->wake();
}

RelayTotals FaultRelay::totals() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->totals;
}

// Counts links accepted and not yet finished.
int FaultRelay::openConnections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open;
}

}  // namespace testnet
