/*
 * Serves the device HTTP API and the download directory. Each request gets a JSON log entry and
 * first passes through any platform outage. It is then matched by the path's captured name and its
 * method against a fixed endpoint table, and may be delayed or replaced by an injected fault.
 * Finally one endpoint function answers it, reading and updating the shared ServerContext state.
 * Endpoint code reports failures by throwing HttpError or BadInput, which the handlers turn into
 * error answers. Every path ends in finish, which adds the status and answer to the entry and
 * appends it to the request log.
 */
#include "device_api.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace kivsim {

namespace {

namespace fs = std::filesystem;

// Log entries keep at most this many characters of an answer body, so large downloads or fault
// bodies do not swell the request log.
constexpr size_t LOGGED_ANSWER_LIMIT = 2000;

// Thrown by endpoint code to end a request with this HTTP status and message; both handlers catch
// it and pass both to sendError.
struct HttpError : std::runtime_error {
    HttpError(int s, const std::string& message) : std::runtime_error(message), status(s) {}
    int status;
};

// What an endpoint function answers; the handler copies it into the httplib response, and the
// defaults give a 200 JSON answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// One request being answered.
struct Call {
    // References into the handler's frame: a Call must not outlive the handler invocation that
    // built it.
    const httplib::Request& req;
    ServerContext& ctx;
    // The request's log entry; endpoint functions add members such as device, report or upload
    // before finish appends it.
    json& entry;
};

// An absent parameter ends the request with 400 naming it; a present but empty value is returned
// as it is.
std::string param(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name.c_str())) throw HttpError(400, "missing parameter \"" + name + "\"");
    return req.get_param_value(name.c_str());
}

// Throws 401 unless the device's current token matches; a missing deviceuuid or token gives 400
// first. Endpoints that call this first can then read deviceuuid with get_param_value without
// checking for it.
void authorise(const Call& c) {
    const std::string uuid = param(c.req, "deviceuuid");
    const std::string token = param(c.req, "token");
    if (!c.ctx.state.authorised(uuid, token)) throw HttpError(401, "unknown device or token not valid");
}

Reply jsonReply(const json& body) { return {200, dumpJson(body), "application/json"}; }

// Instruction texts may name files of the download directory as "{files}/name";
// the URL then points back at this server, as the device reached it.
json withFileUrls(const json& value, const std::string& base) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        // Each "{files}" is swapped for the base, and the search resumes after the inserted text,
        // so a base that itself contains "{files}" is not expanded again. With base B,
        // "{files}/a.cfg" becomes B followed by "/a.cfg".
        for (size_t pos = s.find("{files}"); pos != std::string::npos; pos = s.find("{files}", pos + base.size())) {
            s.replace(pos, 7, base);
        }
        return s;
    }
    // Arrays and objects are copied and every element or member value is rewritten recursively;
    // keys stay as they are.
    if (value.is_structured()) {
        json out = value;
        for (auto it = out.begin(); it != out.end(); ++it) *it = withFileUrls(*it, base);
        return out;
    }
    return value;
}

std::string filesBase(const Call& c) {
    // The Host header keeps the name and port the device used, so the URL works from the device's
    // side. Without the header, the local address and port the connection arrived on are used.
    std::string host = c.req.get_header_value("Host");
    if (host.empty()) host = c.req.local_addr + ":" + std::to_string(c.req.local_port);
    return c.ctx.scheme + "://" + host + "/files";
}

// A name that is safe as one path component.
std::string safeName(const std::string& name) {
    std::string out;
    // Any character outside letters, digits, '.', '-' and '_' becomes '_'.
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                        ch == '-' || ch == '_';
        out += ok ? ch : '_';
    }
    while (!out.empty() && out[0] == '.') out[0] = '_';
    // The loop stops once the first character is '_', so only the first leading dot changes: ".."
    // becomes "_." and "../x" becomes "_._x". An empty name becomes "upload".
    return out.empty() ? "upload" : out;
}

// ---- the endpoints ----

Reply answerRegister(Call& c) {
    const std::string countryCode = param(c.req, "countrycode");
    const std::string siteCode = param(c.req, "sitecode");
    const std::string devId = param(c.req, "id");
    const std::string password = param(c.req, "password");
    const std::string firmware = param(c.req, "firmware");
    const std::string mac = param(c.req, "macaddress");
    // Set before registering, so the log names the device even when registration is refused.
    c.entry["device"] = countryCode + "-" + siteCode + "-" + devId;
    const RegisterResult r = c.ctx.state.registerDevice(countryCode, siteCode, devId, password, firmware, mac);
    json body = {{"ResponseMessage", r.message}};
    // DeviceUUID is sent only when registration produced one; refusals such as AlreadyRegistered
    // carry just the message.
    if (!r.uuid.empty()) body["DeviceUUID"] = r.uuid;
    return jsonReply(body);
}

Reply answerLogin(Call& c) {
    const std::string uuid = param(c.req, "deviceuuid");
    const std::string password = param(c.req, "password");
    const std::string firmware = param(c.req, "firmware");
    const std::string orbletVersion = param(c.req, "orbletversion");
    // A successful login issues a new token, which replaces the one checkIn and authorise compare
    // against.
    const LoginResult r = c.ctx.state.login(uuid, password, firmware, orbletVersion);
    json body = {{"ResponseMessage", r.message}};
    if (!r.token.empty()) body["AuthenticationToken"] = r.token;
    return jsonReply(body);
}

Reply answerCheckin(Call& c) {
    // No authorise here: checkIn itself answers "InvalidToken" for a bad pair. Apart from a
    // missing parameter, the answer is always 200 with a bare JSON string naming the command, such
    // as "NoActivity".
    const std::string name = c.ctx.state.checkIn(param(c.req, "deviceuuid"), param(c.req, "token"));
    return {200, dumpJson(json(name)), "application/json"};
}

Reply answerCompleted(Call& c) {
    authorise(c);
    // success is true only for the exact text "true"; the issuccess text and the error message are
    // also kept as given.
    json report = {{"command", param(c.req, "command")},
                   {"success", param(c.req, "issuccess") == "true"},
                   {"issuccess", param(c.req, "issuccess")},
                   {"message", param(c.req, "errormessage")},
                   {"errormessage", rawParam(c.req.target, "errormessage")}};
    c.entry["report"] = report;
    c.ctx.state.recordReport(c.req.get_param_value("deviceuuid"), report);
    return jsonReply({{"ResponseMessage", "Success"}});
}

Reply answerInstructions(Call& c, const std::string& endpoint) {
    authorise(c);
    const std::string uuid = c.req.get_param_value("deviceuuid");
    // checkIn stores instructions per endpoint when it hands out a command. They are not removed
    // here, so repeated requests get the same answer until a later command replaces them.
    std::optional<json> ins = c.ctx.state.instructions(uuid, endpoint);
    if (!ins) throw HttpError(409, "no command for \"" + endpoint + "\" was handed to this device");
    const json answer = withFileUrls(*ins, filesBase(c));
    if (endpoint == "setconfig") {
        // The configuration's URL is the whole body, bare unless asked otherwise.
        const std::string url = answer.value("url", "");
        // With "quoted": true the URL goes out as a JSON string, otherwise as plain text; a
        // missing url gives an empty body.
        if (answer.value("quoted", false)) return {200, dumpJson(json(url)), "application/json"};
        return {200, url, "text/plain"};
    }
    return jsonReply(answer);
}

Reply answerUpload(Call& c, const std::string& endpoint) {
    authorise(c);
    if (!c.req.is_multipart_form_data()) throw HttpError(400, "expected a multipart/form-data upload");
    if (!c.req.has_file("file")) throw HttpError(400, "the upload has no part named \"file\"");
    const httplib::MultipartFormData part = c.req.get_file_value("file");
    const std::string uuid = c.req.get_param_value("deviceuuid");

    // Named by time and a counter, so that a restarted simulator never
    // writes over an upload an earlier run stored in the same place.
    static std::atomic<long> counter{0};
    // One directory per device, with the uuid passed through safeName so it stays one path
    // component. A failed create_directories is ignored here and shows up as the 500 from the
    // write below.
    const fs::path dir = fs::path(c.ctx.uploadsDir) / safeName(uuid);
    std::error_code ec;
    fs::create_directories(dir, ec);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Example: the third upload of this run, to systemlog with file name log.txt, is stored as the
    // milliseconds followed by "-3-systemlog-log.txt".
    const fs::path stored =
        dir / (std::to_string(ms) + "-" + std::to_string(++counter) + "-" + endpoint + "-" + safeName(part.filename));
    {
        std::ofstream out(stored, std::ios::binary | std::ios::trunc);
        out.write(part.content.data(), static_cast<std::streamsize>(part.content.size()));
        // Checked after writing, so a failed open and a failed write both give 500; the block
        // closes the file before the upload is recorded.
        if (!out) throw HttpError(500, "cannot store the upload");
    }
    json upload = {{"endpoint", endpoint},        {"part", part.name},
                   {"fileName", part.filename},   {"contentType", part.content_type},
                   {"size", part.content.size()}, {"storedAs", stored.string()}};
    // recordUpload numbers the upload per device and returns -1 when the device has been removed
    // meanwhile; the number is copied into the log entry.
    const long index = c.ctx.state.recordUpload(uuid, upload);
    upload["index"] = index;
    c.entry["upload"] = upload;
    return jsonReply({{"ResponseMessage", "Success"}, {"size", part.content.size()}});
}

// method is compared with the request's method, and answer receives the Call.
struct Endpoint {
    const char* method;
    std::function<Reply(Call&)> answer;
};

const std::map<std::string, Endpoint>& endpoints() {
    // Built once on first use; function-local static initialisation runs once even with concurrent
    // requests.
    static const std::map<std::string, Endpoint> table = [] {
        std::map<std::string, Endpoint> t = {
            {"register", {"GET", answerRegister}},
            {"login", {"GET", answerLogin}},
            {"checkin", {"GET", answerCheckin}},
            {"commandcompleted", {"GET", answerCompleted}},
        };
        for (const char* e : {"command", "changepassword", "setconfig", "getsettingsfile", "getnewapppackage",
                              "getuninstallapp", "getorbletpackage"}) {
            // Each lambda captures e, a pointer to a string literal that lives for the whole
            // program, and passes it as the endpoint name that instructionEndpoint stores
            // instructions under.
            t[e] = {"GET", [e](Call& c) { return answerInstructions(c, e); }};
        }
        for (const char* e : {"uploadconfig", "systemlog"}) {
            t[e] = {"POST", [e](Call& c) { return answerUpload(c, e); }};
        }
        return t;
    }();
    return table;
}

// Carries out an injected fault. Returns true when it took the place of the
// normal answer; false for a pure delay, after which the request goes on.
bool applyFault(const std::optional<Fault>& fault, const httplib::Request& req, httplib::Response& res,
                ServerContext& ctx, json& entry) {
    if (!fault) return false;
    entry["fault"] = faultToJson(*fault);
    // The delay comes first and also applies to faults that drop or replace the answer; it blocks
    // this server thread through ctx.waiter.
    if (fault->delayMs > 0) ctx.waiter.waitFor(fault->delayMs);
    if (fault->drop) {
        dropConnection(req);
        entry["dropped"] = true;
        res.status = 500;  // never reaches the client
        return true;
    }
    // A fault with only a delay leaves the answer to the endpoint.
    if (fault->status == 0 && !fault->body && !fault->notJson) return false;
    // A body or notJson without a status is answered with 200.
    res.status = fault->status != 0 ? fault->status : 200;
    if (fault->body) {
        res.set_content(*fault->body, "application/json");
    } else if (fault->notJson) {
        res.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
    } else {
        res.set_content(dumpJson({{"error", "injected fault"}}), "application/json");
    }
    entry["answer"] = res.body.substr(0, LOGGED_ANSWER_LIMIT);
    return true;
}

// Carries out the platform outage in force, if any. Returns true when it
// took the place of the answer; false when there is none or the request was
// held until its end and is to be answered now.
bool applyOutage(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, json& entry) {
    // current also clears an outage whose time is up, so an expired outage reads as none.
    const std::optional<OutageInfo> outage = ctx.outage.current();
    if (!outage) return false;
    entry["outage"] = outageModeName(outage->mode);
    switch (outage->mode) {
        case OutageMode::Drop:
            dropConnection(req);
            entry["dropped"] = true;
            res.status = 500;  // never reaches the client
            return true;
        case OutageMode::Status:
            sendError(res, outage->status, "platform outage");
            return true;
        // Blocks this server thread until the outage runs out, is ended early or the simulator
        // stops. The request is then answered normally, and the time it was held is logged.
        case OutageMode::Hold: {
            const auto start = std::chrono::steady_clock::now();
            ctx.outage.waitForEnd();
            entry["heldMs"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            return false;
        }
    }
    return false;
}

void finish(ServerContext& ctx, const httplib::Response& res, json& entry) {
    // A dropped connection has no status worth logging.
    if (!entry.value("dropped", false)) {
        entry["status"] = res.status;
        // Error bodies are logged for every method; an answer already logged by a fault is kept.
        if (res.status != 200 && !entry.contains("answer")) entry["answer"] = res.body.substr(0, LOGGED_ANSWER_LIMIT);
    }
    ctx.log.append(std::move(entry));
}

void handleDeviceRequest(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    json entry = requestEntry(req, ctx.scheme);
    try {
        // The route's capture group holds the text after /api/devices/; an empty name falls
        // through to the 404 below.
        const std::string endpoint = req.matches.size() > 1 ? req.matches[1].str() : "";
        entry["endpoint"] = endpoint;
        const std::string uuid = req.has_param("deviceuuid") ? req.get_param_value("deviceuuid") : "";
        if (!uuid.empty()) {
            entry["deviceUuid"] = uuid;
            // Only for the log; this lookup does not authorise, and an unknown uuid is logged
            // without a name.
            const std::string name = ctx.state.deviceName(uuid);
            if (!name.empty()) entry["device"] = name;
        }
        // The outage applies before the endpoint lookup, so unknown endpoints and wrong methods
        // fail the outage's way as well.
        if (applyOutage(ctx, req, res, entry)) {
            finish(ctx, res, entry);
            return;
        }
        auto it = endpoints().find(endpoint);
        if (it == endpoints().end()) throw HttpError(404, "unknown endpoint \"" + endpoint + "\"");
        if (req.method != it->second.method) {
            throw HttpError(405, "\"" + endpoint + "\" takes " + it->second.method + ", not " + req.method);
        }
        // takeFault uses up one use of a counted fault even when the endpoint later throws.
        if (!applyFault(ctx.state.takeFault(endpoint, uuid), req, res, ctx, entry)) {
            Call call{req, ctx, entry};
            Reply r = it->second.answer(call);
            res.status = r.status;
            res.set_content(r.body, r.contentType.c_str());
            // Only GET answers are logged; uploads are logged through their upload member instead.
            if (it->second.method == std::string("GET")) entry["answer"] = r.body.substr(0, LOGGED_ANSWER_LIMIT);
        }
    } catch (const HttpError& e) {
        sendError(res, e.status, e.what());
    } catch (const BadInput& e) {
        // BadInput comes from the JSON readers and counts as a client error.
        sendError(res, 400, e.what());
    } catch (const std::exception& e) {
        // Any other exception, such as a filesystem error, becomes 500 with its message.
        sendError(res, 500, e.what());
    }
    // Reached after errors too; together with the two early returns, every request is logged once.
    finish(ctx, res, entry);
}

// A path below the download directory: plain names, no way out of it.
bool safeFilePath(const std::string& path) {
    // Absolute paths are refused, and each part between slashes must be non-empty, not "." or
    // "..", and unchanged by safeName. For example, "a/../b" fails on "..", "a//b" on the empty
    // part, and ".cfg" because safeName changes its leading dot.
    if (path.empty() || path[0] == '/') return false;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == ".." || safeName(part) != part) return false;
    }
    return true;
}

void handleFileRequest(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    json entry = requestEntry(req, ctx.scheme);
    entry["endpoint"] = "files";
    try {
        const std::string name = req.matches.size() > 1 ? req.matches[1].str() : "";
        entry["file"] = name;
        if (applyOutage(ctx, req, res, entry)) {
            finish(ctx, res, entry);
            return;
        }
        // Faults for "files" are looked up with no device, so only faults without a device apply,
        // and "*" faults never match here.
        if (!applyFault(ctx.state.takeFault("files", ""), req, res, ctx, entry)) {
            if (!safeFilePath(name)) throw HttpError(400, "not a plain file name: \"" + name + "\"");
            const fs::path path = fs::path(ctx.filesDir) / name;
            std::ifstream in(path, std::ios::binary);
            std::error_code ec;
            // is_regular_file turns directories into 404 too.
            if (!in || !fs::is_regular_file(path, ec)) throw HttpError(404, "no file \"" + name + "\"");
            std::stringstream content;
            // The whole file is read into memory before it is sent.
            content << in.rdbuf();
            res.status = 200;
            res.set_content(content.str(), "application/octet-stream");
            entry["size"] = res.body.size();
        }
    } catch (const HttpError& e) {
        sendError(res, e.status, e.what());
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
    finish(ctx, res, entry);
}

}  // namespace

void installDeviceApi(httplib::Server& server, ServerContext& ctx) {
    // ctx is captured by reference, so it must outlive the server.
    auto device = [&ctx](const httplib::Request& req, httplib::Response& res) { handleDeviceRequest(ctx, req, res); };
    const std::string pattern = "/api/devices/(.*)";
    // Every method reaches the same handler, so a wrong method gets the endpoint table's 405
    // answer rather than the server's own.
    server.Get(pattern, device);
    server.Post(pattern, device);
    server.Put(pattern, device);
    server.Patch(pattern, device);
    server.Delete(pattern, device);
    server.Options(pattern, device);
    // Files are served for GET only.
    server.Get("/files/(.*)",
               [&ctx](const httplib::Request& req, httplib::Response& res) { handleFileRequest(ctx, req, res); });
}

}  // namespace kivsim
