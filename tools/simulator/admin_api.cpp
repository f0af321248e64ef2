/*
 * Serves the simulator's admin HTTP interface. installAdminApi sends every method on /admin paths
 * to handleAdminRequest, which prepares a request-log entry, runs route and turns any exception
 * into an error status. It then logs the entry with the final status. route splits the path into
 * segments and picks a branch by segment count, the second segment and the method, each branch
 * calling into the platform state, the outage, the request log or the connection counters.
 * summaryText builds the plain-text account of every device from the same state queries the JSON
 * routes use.
 */
#include "admin_api.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace kivsim {

namespace {

// Carries its own HTTP status, so route can raise 405, 409 or 404 and handleAdminRequest answers
// with exactly that status.
struct AdminError : std::runtime_error {
    AdminError(int s, const std::string& message) : std::runtime_error(message), status(s) {}
    int status;
};

// Only GET /admin/ returns this list; route's if-chain is what dispatches, so a new route must be
// added in both places. The outage entry is two adjacent literals that the compiler joins into one
// element.
const char* const ROUTES[] = {
    "GET    /admin/",
    "GET    /admin/summary                       plain-text account of every device",
    "GET    /admin/state                         everything the simulator knows",
    "PUT    /admin/state                         replace it (same format)",
    "POST   /admin/state/save                    write it to the state file now",
    "POST   /admin/reset                         forget devices, queues, faults and requests",
    "POST   /admin/scenario                      apply a scenario (see README)",
    "GET    /admin/devices                       list devices",
    "POST   /admin/devices                       add a registered device",
    "GET    /admin/devices/{id}                  one device; id = uuid or CC-SITE-DEVID",
    "DELETE /admin/devices/{id}                  forget a device",
    "GET    /admin/devices/{id}/commands         its queue",
    "POST   /admin/devices/{id}/commands         queue command(s): {\"name\":..., \"instructions\":{...}}",
    "DELETE /admin/devices/{id}/commands         empty its queue",
    "POST   /admin/devices/{id}/revoke           revoke its token",
    "GET    /admin/devices/{id}/reports          its completion reports",
    "GET    /admin/devices/{id}/uploads          its uploads",
    "GET    /admin/devices/{id}/uploads/{n}      the content of upload n",
    "GET    /admin/manufactured                  the manufactured list",
    "PUT    /admin/manufactured                  replace it: {\"required\":true, \"devices\":[...]}",
    "POST   /admin/manufactured                  add one entry",
    "GET    /admin/faults                        pending faults",
    "POST   /admin/faults                        inject fault(s)",
    "DELETE /admin/faults                        remove all faults",
    "DELETE /admin/faults/{id}                   remove one fault",
    "GET    /admin/requests?since=N&endpoint=E&device=D&admin=1   logged requests",
    "POST   /admin/fleet                         register or admit many devices by a pattern (see FLEET.md)",
    "GET    /admin/outage                        the outage in force, if any",
    "POST   /admin/outage                        device endpoints fail for a while: {\"ms\":N, "
    "\"mode\":\"drop\"|\"status\"|\"hold\"}",
    "DELETE /admin/outage                        end the outage now",
    "GET    /admin/rate?since=MS&until=MS&bucketMs=N   device requests per bucket (times: ms since 1970)",
    "GET    /admin/server                        connections and workers of each server",
};

// Empty pieces are dropped, so "/admin/devices/x/" and "//admin//devices/x" both give
// {"admin","devices","x"}, and "/admin/" gives one segment.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream ss(path);
    std::string s;
    while (std::getline(ss, s, '/')) {
        if (!s.empty()) out.push_back(s);
    }
    return out;  // out[0] is "admin"
}

// Invalid JSON becomes BadInput, which handleAdminRequest answers with 400.
json body(const httplib::Request& req) {
    json j = parseJson(req.body);
    if (j.is_discarded()) throw BadInput("the request body is not valid JSON");
    return j;
}

// Accepts the text only if stol used all of it: "12x" stops after 2 of 3 characters and is
// refused. Non-numbers and out-of-range values make stol throw, which is caught here, so every
// failure ends as the same BadInput (400).
long toNumber(const std::string& s, const char* what) {
    try {
        size_t used = 0;
        const long n = std::stol(s, &used);
        if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
    throw BadInput(std::string(what) + " must be a number: \"" + s + "\"");
}

// An upload whose stored file cannot be opened answers 404 rather than an empty body.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw NotFound("the upload's file is gone: " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The admin interface's answer for one request; throws for errors.
void route(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // Every handled path starts with "admin", so n is at least 1 here.
    const std::vector<std::string> seg = segments(req.path);
    const std::string& m = req.method;
    const size_t n = seg.size();
    auto ok = [&res](const json& j) { sendJson(res, 200, j); };
    // True only for an exact segment count and method, so deeper paths skip these branches.
    auto is = [&](size_t count, const char* method) { return n == count && m == method; };
    // Always throws, so a branch that calls it never falls through into the branches below it.
    auto unknownMethod = [&]() { throw AdminError(405, m + " is not allowed on " + req.path); };

    if (n == 1) {
        if (m != "GET") unknownMethod();
        return ok({{"routes", ROUTES}});
    }
    // Safe because the n == 1 case has already returned.
    const std::string& what = seg[1];
    if (what == "summary" && n == 2) {
        if (m != "GET") unknownMethod();
        res.status = 200;
        res.set_content(summaryText(ctx.state), "text/plain");
        return;
    }
    if (what == "state" && n == 2) {
        if (m == "GET") return ok(ctx.state.toJson());
        if (m == "PUT") {
            ctx.state.replace(body(req));
            return ok({{"replaced", true}});
        }
        unknownMethod();
    }
    if (what == "state" && n == 3 && seg[2] == "save") {
        if (m != "POST") unknownMethod();
        // Saving needs a configured state file; without one the answer is 409 and nothing is
        // written.
        if (ctx.state.stateFile().empty()) throw AdminError(409, "the simulator runs without a state file");
        ctx.state.save();
        return ok({{"saved", ctx.state.stateFile()}});
    }
    if (what == "reset" && n == 2) {
        if (m != "POST") unknownMethod();
        // Clears the request log too, but this request's own entry is appended after route
        // returns, so the log afterwards holds just the reset.
        ctx.state.reset();
        ctx.log.clear();
        return ok({{"reset", true}});
    }
    if (what == "scenario" && n == 2) {
        if (m != "POST") unknownMethod();
        ctx.state.applyScenario(body(req));
        return ok({{"applied", true}});
    }
    if (what == "devices") {
        if (is(2, "GET")) return ok(ctx.state.devicesSummary());
        // Creation answers 201 with whatever addDevice returns.
        if (is(2, "POST")) return sendJson(res, 201, ctx.state.addDevice(body(req)));
        // Paths deeper than five segments, or with an unknown sub-resource, leave this block and
        // reach the final 404.
        if (n == 2) unknownMethod();
        const std::string& id = seg[2];
        if (is(3, "GET")) return ok(ctx.state.device(id));
        if (is(3, "DELETE")) {
            ctx.state.removeDevice(id);
            return ok({{"removed", id}});
        }
        if (n == 3) unknownMethod();
        const std::string& sub = seg[3];
        if (sub == "commands" && n == 4) {
            if (m == "GET") return ok(ctx.state.queue(id));
            if (m == "POST") return ok(ctx.state.queueCommands(id, body(req)));
            if (m == "DELETE") {
                ctx.state.clearQueue(id);
                return ok({{"cleared", id}});
            }
            unknownMethod();
        }
        if (sub == "revoke" && n == 4) {
            if (m != "POST") unknownMethod();
            ctx.state.revokeToken(id);
            return ok({{"revoked", id}});
        }
        if (sub == "reports" && n == 4) {
            if (m != "GET") unknownMethod();
            return ok(ctx.state.reports(id));
        }
        if (sub == "uploads" && n == 4) {
            if (m != "GET") unknownMethod();
            return ok(ctx.state.uploads(id));
        }
        if (sub == "uploads" && n == 5) {
            if (m != "GET") unknownMethod();
            // The upload number must be fully numeric; the stored file is then read whole and sent
            // as raw bytes.
            const std::string content = readFile(ctx.state.uploadPath(id, toNumber(seg[4], "the upload number")));
            res.status = 200;
            res.set_content(content, "application/octet-stream");
            return;
        }
    }
    if (what == "manufactured" && n == 2) {
        if (m == "GET") return ok(ctx.state.manufactured());
        if (m == "PUT") {
            ctx.state.setManufactured(body(req));
            return ok(ctx.state.manufactured());
        }
        if (m == "POST") {
            ctx.state.addManufactured(body(req));
            return ok(ctx.state.manufactured());
        }
        unknownMethod();
    }
    if (what == "faults" && n == 2) {
        if (m == "GET") return ok(ctx.state.faults());
        if (m == "POST") return ok({{"ids", ctx.state.addFaults(body(req))}});
        if (m == "DELETE") {
            ctx.state.clearFaults();
            return ok({{"cleared", true}});
        }
        unknownMethod();
    }
    if (what == "faults" && n == 3) {
        if (m != "DELETE") unknownMethod();
        // The id must be numeric, but the reply echoes the segment text as sent.
        ctx.state.removeFault(toNumber(seg[2], "the fault id"));
        return ok({{"removed", seg[2]}});
    }
    if (what == "fleet" && n == 2) {
        if (m != "POST") unknownMethod();
        return ok(ctx.state.addFleet(body(req)));
    }
    if (what == "outage" && n == 2) {
        if (m == "GET") return ok(ctx.outage.toJson());
        if (m == "POST") {
            ctx.outage.start(body(req));
            return ok(ctx.outage.toJson());
        }
        if (m == "DELETE") {
            ctx.outage.end();
            return ok(ctx.outage.toJson());
        }
        unknownMethod();
    }
    if (what == "rate" && n == 2) {
        if (m != "GET") unknownMethod();
        // Defaults give the last minute in one-second buckets: with no parameters at now = 100000,
        // since = 40000 and until = 100000.
        const long long now = epochMs();
        const long long until = req.has_param("until") ? toNumber(req.get_param_value("until"), "until") : now;
        const long long since =
            req.has_param("since") ? toNumber(req.get_param_value("since"), "since") : until - 60000;
        const long bucketMs = req.has_param("bucketMs") ? toNumber(req.get_param_value("bucketMs"), "bucketMs") : 1000;
        return ok(ctx.log.rates().query(since, until, bucketMs));
    }
    if (what == "server" && n == 2) {
        if (m != "GET") unknownMethod();
        return ok(ctx.connections());
    }
    if (what == "requests" && n == 2) {
        if (m != "GET") unknownMethod();
        // Without since, the whole log is searched; the admin filter is on only for the exact
        // value "1".
        const long since = req.has_param("since") ? toNumber(req.get_param_value("since"), "since") : 0;
        return ok(ctx.log.since(since, req.get_param_value("endpoint"), req.get_param_value("device"),
                                req.get_param_value("admin") == "1"));
    }
    // Reached by any path no branch above returned or threw for.
    throw AdminError(404, "no admin route " + req.path + " (GET /admin/ lists them)");
}

void handleAdminRequest(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    json entry = requestEntry(req, ctx.scheme);
    // Strips the six characters of "/admin": "/admin/devices/x" is logged as "admin/devices/x" and
    // "/admin" as "admin".
    entry["endpoint"] = "admin" + (req.path.size() > 6 ? req.path.substr(6) : std::string());
    try {
        route(ctx, req, res);
    } catch (const AdminError& e) {
        sendError(res, e.status, e.what());
    } catch (const BadInput& e) {
        sendError(res, 400, e.what());
    } catch (const NotFound& e) {
        sendError(res, 404, e.what());
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
    // Runs after every outcome, so failed requests are logged with their error status.
    entry["status"] = res.status;
    ctx.log.append(std::move(entry));
}

// Replaces newlines, CRs and tabs with spaces, trims trailing spaces, then cuts to limit: "ab\ncd"
// with limit 3 becomes "ab ...".
std::string oneLine(const std::string& s, size_t limit) {
    std::string out;
    for (char c : s) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() > limit) out = out.substr(0, limit) + "...";
    return out;
}

}  // namespace

std::string summaryText(PlatformState& state) {
    std::ostringstream out;
    const json devices = state.devicesSummary();
    if (devices.empty()) out << "No device has registered.\n";
    for (const auto& summary : devices) {
        // The summary list gives only the uuid; the full record supplies issued commands, reports
        // and uploads.
        const json d = state.device(summary["uuid"].get<std::string>());
        out << "Device " << d["name"].get<std::string>() << "  (uuid " << d["uuid"].get<std::string>() << ")\n";
        out << "  firmware " << oneLine(d["firmware"], 40) << ", agent " << oneLine(d["orbletVersion"], 40)
            << ", logins " << d["logins"] << ", check-ins " << d["checkins"] << ", still queued " << d["queued"]
            << "\n";
        // Runs of the same command are shown once with their count.
        std::string handed;
        std::string last;
        int run = 0;
        // Adds the current run, with its count when above one: issued reboot, reboot, upgrade
        // gives "reboot x2, upgrade".
        auto flush = [&]() {
            if (run == 0) return;
            handed += (handed.empty() ? "" : ", ") + last + (run > 1 ? " x" + std::to_string(run) : "");
        };
        for (const auto& i : d["issued"]) {
            const std::string name = i.value("name", "");
            if (name == last) {
                ++run;
                continue;
            }
            flush();
            last = name;
            run = 1;
        }
        flush();
        out << "  commands sent: " << (handed.empty() ? "none" : handed) << "\n";
        out << "  completion reports:" << (d["reports"].empty() ? " none" : "") << "\n";
        for (const auto& r : d["reports"]) {
            const std::string command = r.value("command", "");
            // Pads the command name to 18 columns, with at least one space when it is longer.
            out << "    " << command << std::string(command.size() < 18 ? 18 - command.size() : 1, ' ')
                << (r.value("success", false) ? "success" : "FAILED ");
            const std::string message = r.value("message", "");
            if (!message.empty()) out << "  \"" << oneLine(message, 100) << "\"";
            out << "\n";
        }
        out << "  uploads:" << (d["uploads"].empty() ? " none" : "") << "\n";
        for (const auto& u : d["uploads"]) {
            out << "    #" << u.value("index", 0L) << " " << u.value("endpoint", "") << "  " << u.value("fileName", "")
                << ", " << u.value("size", 0L) << " bytes, stored as " << u.value("storedAs", "") << "\n";
        }
    }
    return out.str();
}

void installAdminApi(httplib::Server& server, ServerContext& ctx) {
    // ctx is captured by reference, so it must outlive the server.
    auto admin = [&ctx](const httplib::Request& req, httplib::Response& res) { handleAdminRequest(ctx, req, res); };
    const std::string pattern = "/admin(/.*)?";
    server.Get(pattern, admin);
    server.Post(pattern, admin);
    server.Put(pattern, admin);
    // PATCH and OPTIONS reach route too, where no branch accepts them; PATCH /admin/state, for
    // example, gets 405.
    server.Patch(pattern, admin);
    server.Delete(pattern, admin);
    server.Options(pattern, admin);
}

}  // namespace kivsim
