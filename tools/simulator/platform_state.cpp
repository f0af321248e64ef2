/*
 * Keeps the simulated platform's state behind one mutex. That state is the devices with their
 * command queues, handed-out instructions, reports and uploads, plus the manufactured list,
 * commands waiting for unregistered devices, and injected faults. Device endpoints register, log
 * in, check in to take the next queued command, and record results. Admin and scenario methods
 * read and change the same data, parsing and checking their input before changing anything. Each
 * change calls changed, which rewrites the state file while the lock is still held. Faults stay in
 * memory only and are left out of the saved state, which load and loadJson read back.
 */
#include "platform_state.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "json_input.h"

namespace kivsim {

namespace {

// Lists that grow with every check-in are cut to their newest entries.
constexpr size_t LIST_LIMIT = 1000;

// Keeps the newest LIST_LIMIT entries: when an entry makes 1001, the oldest one is erased.
void pushCapped(std::vector<json>& list, json entry) {
    list.push_back(std::move(entry));
    if (list.size() > LIST_LIMIT) list.erase(list.begin(), list.begin() + (list.size() - LIST_LIMIT));
}

// A single generator, seeded once, serves all callers; the mutex serialises access to it.
std::string randomHex(size_t length) {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(m);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += digits[rng() % 16];
    return out;
}

// A random (version 4) UUID.
std::string newUuid() {
    std::string h = randomHex(32);
    // Sets the version digit to 4 and maps the variant digit onto 8, 9, a or b, the layout of a
    // random UUID.
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) % 4];
    // Grouped 8-4-4-4-12 with hyphens.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating
    // NUL; the string is then cut to the returned length. Example: 5 bytes need a 9-character
    // buffer and give 8 characters.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

QueuedCommand parseCommand(const json& given) {
    QueuedCommand c;
    // A bare string is a command with a name and no instructions.
    if (given.is_string()) {
        c.name = given.get<std::string>();
    } else {
        requireObject(given, "a command");
        onlyKeys(given, {"name", "instructions"}, "a command");
        c.name = text(given, "name", true);
        const json& ins = member(given, "instructions");
        if (!ins.is_null()) {
            requireObject(ins, "\"instructions\"");
            c.instructions = ins;
        }
    }
    if (c.name.empty()) throw BadInput("a command needs a non-empty name");
    // Settings files travel base64-encoded; a scenario may give the plain text.
    if (c.instructions.contains("SettingsFileText") && !c.instructions.contains("SettingsFile")) {
        if (!c.instructions["SettingsFileText"].is_string()) throw BadInput("\"SettingsFileText\" must be a string");
        // When SettingsFile is already given, it is kept and SettingsFileText stays as it is.
        c.instructions["SettingsFile"] = base64(c.instructions["SettingsFileText"].get<std::string>());
        c.instructions.erase("SettingsFileText");
    }
    // Only SetConfig instructions with content are checked, because answerInstructions reads url
    // from them.
    if (c.name == "SetConfig" && !c.instructions.empty() && !member(c.instructions, "url").is_string()) {
        throw BadInput("SetConfig instructions need \"url\" (string)");
    }
    return c;
}

std::deque<QueuedCommand> parseCommands(const json& given) {
    std::deque<QueuedCommand> out;
    if (given.is_array()) {
        // An array gives several commands in order; any other value is read as one command.
        for (const auto& c : given) out.push_back(parseCommand(c));
    } else {
        out.push_back(parseCommand(given));
    }
    return out;
}

json commandJson(const QueuedCommand& c) { return {{"name", c.name}, {"instructions", c.instructions}}; }

json queueJson(const std::deque<QueuedCommand>& q) {
    json out = json::array();
    for (const auto& c : q) out.push_back(commandJson(c));
    return out;
}

Fault parseFault(const json& given) {
    requireObject(given, "a fault");
    onlyKeys(given, {"endpoint", "device", "delayMs", "status", "body", "notJson", "drop", "count"}, "a fault");
    Fault f;
    f.endpoint = text(given, "endpoint", true);
    if (f.endpoint.empty()) throw BadInput("\"endpoint\" must not be empty");
    f.device = text(given, "device", false);
    f.delayMs = number(given, "delayMs", 0, 0, 600000);
    // The fallback 0 means no status; a given status must lie between 100 and 599.
    f.status = static_cast<int>(number(given, "status", 0, 100, 599));
    if (!member(given, "body").is_null()) f.body = text(given, "body", true);
    f.notJson = flag(given, "notJson");
    f.drop = flag(given, "drop");
    // The fallback -1 means unlimited uses; takeFault counts down positive values only.
    f.remaining = number(given, "count", -1, 1, 1000000000);
    if (f.delayMs == 0 && f.status == 0 && !f.body && !f.notJson && !f.drop) {
        throw BadInput("a fault needs at least one of delayMs, status, body, notJson, drop");
    }
    return f;
}

}  // namespace

json faultToJson(const Fault& f) {
    json j = {{"id", f.id}, {"endpoint", f.endpoint}};
    if (!f.device.empty()) j["device"] = f.device;
    if (f.delayMs != 0) j["delayMs"] = f.delayMs;
    if (f.status != 0) j["status"] = f.status;
    if (f.body) j["body"] = *f.body;
    if (f.notJson) j["notJson"] = true;
    if (f.drop) j["drop"] = true;
    if (f.remaining >= 0) j["count"] = f.remaining;
    return j;
}

namespace {

// macAddress is stored only when given; registerDevice then requires it to match, and otherwise
// admits any MAC.
json manufacturedEntry(const json& given) {
    requireObject(given, "a manufactured entry");
    onlyKeys(given, {"countryCode", "siteCode", "devId", "macAddress"}, "a manufactured entry");
    json e = {{"countryCode", text(given, "countryCode", true)},
              {"siteCode", text(given, "siteCode", true)},
              {"devId", text(given, "devId", true)}};
    if (given.contains("macAddress")) e["macAddress"] = text(given, "macAddress", true);
    return e;
}

std::vector<json> jsonList(const json& obj, const char* key) {
    std::vector<json> out = list(obj, key);
    for (const auto& e : out) requireObject(e, key);
    return out;
}

// Unknown members are not refused here, unlike most readers. A missing uuid gets a new one, and a
// missing registeredAt gets the current time.
Device parseDevice(const json& given) {
    requireObject(given, "a device");
    Device d;
    d.uuid = text(given, "uuid", false);
    if (d.uuid.empty()) d.uuid = newUuid();
    d.countryCode = text(given, "countryCode", true);
    d.siteCode = text(given, "siteCode", true);
    d.devId = text(given, "devId", true);
    d.macAddress = text(given, "macAddress", false);
    d.password = text(given, "password", false);
    d.firmware = text(given, "firmware", false);
    d.orbletVersion = text(given, "orbletVersion", false);
    d.token = text(given, "token", false);
    d.registeredAt = text(given, "registeredAt", false, nowText());
    d.lastLogin = text(given, "lastLogin", false);
    d.lastCheckin = text(given, "lastCheckin", false);
    d.logins = number(given, "logins", 0, 0, LONG_MAX);
    d.checkins = number(given, "checkins", 0, 0, LONG_MAX);
    // Commands may come under "queue", as saved, or under "commands"; both are appended, queue
    // first.
    for (const char* key : {"queue", "commands"}) {
        const json& q = member(given, key);
        if (q.is_null()) continue;
        if (!q.is_array()) throw BadInput(std::string("\"") + key + "\" must be an array");
        for (auto& c : parseCommands(q)) d.queue.push_back(std::move(c));
    }
    const json& ins = member(given, "instructions");
    if (!ins.is_null()) {
        requireObject(ins, "\"instructions\"");
        for (auto it = ins.begin(); it != ins.end(); ++it) d.instructions[it.key()] = it.value();
    }
    d.issued = jsonList(given, "issued");
    d.reports = jsonList(given, "reports");
    d.uploads = jsonList(given, "uploads");
    return d;
}

// A device id of a fleet: the prefix and the number, zero-padded to `digits`.
std::string fleetDevId(const std::string& prefix, long number, long digits) {
    std::string n = std::to_string(number);
    if (static_cast<long>(n.size()) < digits) n.insert(0, static_cast<size_t>(digits) - n.size(), '0');
    return prefix + n;
}

}  // namespace

// Builds the devices and manufactured entries of one fleet without touching the state; callers
// check them for clashes and add them. Example: count 3, devIdPrefix "DEV", first 1 and digits 4
// give DEV0001 to DEV0003.
PlatformState::Fleet PlatformState::makeFleet(const json& given) {
    requireObject(given, "a fleet");
    onlyKeys(
        given,
        {"count", "countryCode", "siteCode", "devIdPrefix", "first", "digits", "password", "register", "manufactured"},
        "a fleet");
    // Checked here because number returns its fallback 0 for an absent count without the range
    // check.
    if (member(given, "count").is_null()) throw BadInput("missing \"count\"");
    const long count = number(given, "count", 0, 1, MAX_FLEET);
    const std::string countryCode = text(given, "countryCode", true);
    const std::string siteCode = text(given, "siteCode", true);
    const std::string prefix = text(given, "devIdPrefix", false, "DEV");
    const long first = number(given, "first", 1, 0, 1000000000);
    const long digits = number(given, "digits", 4, 1, 12);
    const std::string password = text(given, "password", false);
    const bool registered = flag(given, "register", true);
    const bool manufactured = flag(given, "manufactured", false);
    if (!registered && !manufactured) throw BadInput("a fleet is registered, manufactured or both");
    Fleet fleet;
    for (long i = 0; i < count; ++i) {
        const std::string devId = fleetDevId(prefix, first + i, digits);
        if (manufactured) {
            fleet.manufactured.push_back({{"countryCode", countryCode}, {"siteCode", siteCode}, {"devId", devId}});
        }
        if (!registered) continue;
        Device d;
        d.uuid = newUuid();
        d.countryCode = countryCode;
        d.siteCode = siteCode;
        d.devId = devId;
        // Without a password, each device gets its own random 15-digit hex one, which addFleet
        // reports back.
        d.password = password.empty() ? randomHex(15) : password;
        d.registeredAt = nowText();
        fleet.devices.push_back(std::move(d));
    }
    return fleet;
}

// Syntax errors do not throw: a malformed text gives a discarded value that callers test with
// is_discarded. Only the depth guard throws.
json parseJson(const std::string& text, int maxDepth) {
    // The parser itself keeps its own stack; the depth is checked as each
    // array or object opens, before anything deeper is built.
    const json::parser_callback_t depthGuard = [maxDepth](int depth, json::parse_event_t event, json&) {
        // Depth counts from 0 at the top level. With maxDepth 2, an object holding an array
        // passes, but a third nested level is refused.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            throw BadInput("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        }
        return true;
    };
    return json::parse(text, depthGuard, false);
}

std::string dumpJson(const json& value, int indent) {
    // Invalid UTF-8 is replaced rather than throwing, so odd bytes in device input do not break
    // logging or saving.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Maps a command name to the endpoint where the device fetches its instructions; names without
// one, such as NoActivity, give an empty string.
std::string instructionEndpoint(const std::string& commandName) {
    static const std::map<std::string, std::string> endpoints = {
        {"Command", "command"},
        {"ChangePassword", "changepassword"},
        {"SetConfig", "setconfig"},
        {"DownloadSettings", "getsettingsfile"},
        {"InstallNewApp", "getnewapppackage"},
        {"UninstallApp", "getuninstallapp"},
        {"UpdateOrblet", "getorbletpackage"},
    };
    auto it = endpoints.find(commandName);
    return it == endpoints.end() ? std::string() : it->second;
}

std::string nowText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Only the milliseconds within the current second are added to the whole seconds from
    // to_time_t.
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    // UTC in the form YYYY-MM-DDTHH:MM:SS.mmmZ.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// An empty path turns saving off, since writeFile then returns at once.
void PlatformState::setStateFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateFile_ = path;
}

// ---- device endpoints ----

RegisterResult PlatformState::registerDevice(const std::string& countryCode, const std::string& siteCode,
                                             const std::string& devId, const std::string& password,
                                             const std::string& firmware, const std::string& macAddress) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When required, only a listed country, site and id may register, and a listed MAC address
    // must match too.
    if (manufacturedRequired_) {
        bool listed = false;
        for (const auto& e : manufactured_) {
            listed = listed || (e["countryCode"] == countryCode && e["siteCode"] == siteCode && e["devId"] == devId &&
                                (!e.contains("macAddress") || e["macAddress"] == macAddress));
        }
        if (!listed) return {"NotInManufactured", ""};
    }
    const std::string name = countryCode + "-" + siteCode + "-" + devId;
    for (const auto& [uuid, d] : devices_) {
        // Names are unique among devices; a second registration of a name is refused rather than
        // given a new uuid.
        if (d.name() == name) return {"AlreadyRegistered", ""};
    }
    Device d;
    d.uuid = newUuid();
    d.countryCode = countryCode;
    d.siteCode = siteCode;
    d.devId = devId;
    d.password = password;
    d.firmware = firmware;
    d.macAddress = macAddress;
    d.registeredAt = nowText();
    // Commands queued for this device before it existed are its first work.
    auto pending = pendingQueues_.find(name);
    // Pending queues are keyed by the id used when queueing, so only a key equal to the device
    // name is picked up here.
    if (pending != pendingQueues_.end()) {
        d.queue = std::move(pending->second);
        pendingQueues_.erase(pending);
    }
    const std::string uuid = d.uuid;
    devices_[uuid] = std::move(d);
    changed();
    return {"Success", uuid};
}

LoginResult PlatformState::login(const std::string& uuid, const std::string& password, const std::string& firmware,
                                 const std::string& orbletVersion) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return {"UnknownDevice", ""};
    Device& d = it->second;
    // A failed login leaves the previous token in force.
    if (d.password != password) return {"InvalidPassword", ""};
    d.token = randomHex(32);
    d.firmware = firmware;
    d.orbletVersion = orbletVersion;
    d.lastLogin = nowText();
    ++d.logins;
    changed();
    return {"Success", d.token};
}

std::string PlatformState::checkIn(const std::string& uuid, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    // An empty stored token, from never logging in or from revokeToken, never matches, not even an
    // empty token parameter.
    if (it == devices_.end() || it->second.token.empty() || it->second.token != token) return "InvalidToken";
    Device& d = it->second;
    // An empty queue hands out NoActivity, which has no instructions.
    QueuedCommand next{"NoActivity", json::object()};
    if (!d.queue.empty()) {
        next = std::move(d.queue.front());
        d.queue.pop_front();
    }
    const std::string endpoint = instructionEndpoint(next.name);
    // Replaces earlier instructions for the same endpoint; answerInstructions serves them from
    // here.
    if (!endpoint.empty()) d.instructions[endpoint] = next.instructions;
    d.lastCheckin = nowText();
    ++d.checkins;
    // Every check-in is listed, NoActivity included, so this list is capped.
    pushCapped(d.issued, {{"time", d.lastCheckin}, {"name", next.name}});
    changed();
    return next.name;
}

bool PlatformState::authorised(const std::string& uuid, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    return it != devices_.end() && !it->second.token.empty() && it->second.token == token;
}

std::string PlatformState::deviceName(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    return it == devices_.end() ? std::string() : it->second.name();
}

std::optional<json> PlatformState::instructions(const std::string& uuid, const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return std::nullopt;
    auto ins = it->second.instructions.find(endpoint);
    if (ins == it->second.instructions.end()) return std::nullopt;
    return ins->second;
}

void PlatformState::recordReport(const std::string& uuid, json report) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    // A report for a device removed after authorise is dropped without error.
    if (it == devices_.end()) return;
    report["time"] = nowText();
    pushCapped(it->second.reports, std::move(report));
    changed();
}

long PlatformState::recordUpload(const std::string& uuid, json upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return -1;
    auto& uploads = it->second.uploads;
    // Numbers continue from the newest entry, so they keep rising after old entries are cut: with
    // indexes 5 to 1004 stored, the next is 1005. Indexes read from a saved state carry on.
    const long index = uploads.empty() ? 1 : uploads.back().value("index", 0L) + 1;
    upload["index"] = index;
    upload["time"] = nowText();
    pushCapped(uploads, std::move(upload));
    changed();
    return index;
}

// ---- admin ----

Device* PlatformState::find(const std::string& id) {
    auto it = devices_.find(id);
    if (it != devices_.end()) return &it->second;
    for (auto& [uuid, d] : devices_) {
        if (d.name() == id) return &d;
    }
    return nullptr;
}

Device& PlatformState::get(const std::string& id) {
    Device* d = find(id);
    if (d == nullptr) throw NotFound("no device " + id);
    return *d;
}

// The full form adds password, token, queue, instructions and the lists; stateJson saves this
// form.
json PlatformState::deviceJson(const Device& d, bool full) const {
    json j = {{"uuid", d.uuid},
              {"name", d.name()},
              {"countryCode", d.countryCode},
              {"siteCode", d.siteCode},
              {"devId", d.devId},
              {"macAddress", d.macAddress},
              {"firmware", d.firmware},
              {"orbletVersion", d.orbletVersion},
              {"loggedIn", !d.token.empty()},
              {"registeredAt", d.registeredAt},
              {"lastLogin", d.lastLogin},
              {"lastCheckin", d.lastCheckin},
              {"logins", d.logins},
              {"checkins", d.checkins},
              {"queued", d.queue.size()},
              {"reportCount", d.reports.size()},
              {"uploadCount", d.uploads.size()}};
    if (full) {
        j["password"] = d.password;
        j["token"] = d.token;
        j["queue"] = queueJson(d.queue);
        j["instructions"] = json::object();
        for (const auto& [endpoint, ins] : d.instructions) j["instructions"][endpoint] = ins;
        j["issued"] = d.issued;
        j["reports"] = d.reports;
        j["uploads"] = d.uploads;
    }
    return j;
}

json PlatformState::devicesSummary() {
    std::lock_guard<std::mutex> lock(mutex_);
    json out = json::array();
    for (const auto& [uuid, d] : devices_) out.push_back(deviceJson(d, false));
    return out;
}

json PlatformState::device(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceJson(get(id), true);
}

json PlatformState::addDevice(const json& given) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The uuid and the name must both be new; a given uuid is not regenerated on a clash.
    Device d = parseDevice(given);
    if (devices_.count(d.uuid) != 0) throw BadInput("a device with uuid " + d.uuid + " exists already");
    for (const auto& [uuid, other] : devices_) {
        if (other.name() == d.name()) throw BadInput("device " + d.name() + " is registered already");
    }
    const std::string uuid = d.uuid;
    devices_[uuid] = std::move(d);
    changed();
    return deviceJson(devices_[uuid], true);
}

void PlatformState::removeDevice(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string uuid = get(id).uuid;
    devices_.erase(uuid);
    changed();
}

json PlatformState::queueCommands(const std::string& id, const json& commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<QueuedCommand> parsed = parseCommands(commands);
    Device* d = find(id);
    // An id that matches no device keeps its commands in pendingQueues_ under that id;
    // registerDevice picks them up when a device with that name registers.
    std::deque<QueuedCommand>& q = d != nullptr ? d->queue : pendingQueues_[id];
    for (auto& c : parsed) q.push_back(std::move(c));
    changed();
    return {{"device", id}, {"registered", d != nullptr}, {"queue", queueJson(q)}};
}

json PlatformState::queue(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Device* d = find(id)) return queueJson(d->queue);
    auto it = pendingQueues_.find(id);
    if (it == pendingQueues_.end()) throw NotFound("no device " + id);
    return queueJson(it->second);
}

void PlatformState::clearQueue(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Device* d = find(id)) {
        d->queue.clear();
    } else if (pendingQueues_.erase(id) == 0) {
        throw NotFound("no device " + id);
    }
    changed();
}

// After this, checkIn and authorise fail for the device until it logs in again.
void PlatformState::revokeToken(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    get(id).token.clear();
    changed();
}

json PlatformState::reports(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return get(id).reports;
}

json PlatformState::uploads(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return get(id).uploads;
}

std::string PlatformState::uploadPath(const std::string& id, long index) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& u : get(id).uploads) {
        // Matched by index rather than position, since older uploads may have been cut from the
        // list.
        if (u.value("index", 0L) == index) return u.value("storedAs", "");
    }
    throw NotFound("no upload " + std::to_string(index));
}

json PlatformState::manufactured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"required", manufacturedRequired_}, {"devices", manufactured_}};
}

void PlatformState::setManufactured(const json& given) {
    // Parsed fully before the lock is taken, so a bad entry leaves the old list and flag in place.
    requireObject(given, "the manufactured list");
    onlyKeys(given, {"required", "devices"}, "the manufactured list");
    std::vector<json> entries;
    for (const auto& e : list(given, "devices")) entries.push_back(manufacturedEntry(e));
    const bool required = flag(given, "required");
    std::lock_guard<std::mutex> lock(mutex_);
    manufacturedRequired_ = required;
    manufactured_ = std::move(entries);
    changed();
}

void PlatformState::addManufactured(const json& entry) {
    json e = manufacturedEntry(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    manufactured_.push_back(std::move(e));
    changed();
}

json PlatformState::faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    json out = json::array();
    for (const auto& f : faults_) out.push_back(faultToJson(f));
    return out;
}

// All faults are parsed before any is added, so one bad fault adds none. Ids come from
// nextFaultId_. Faults are not saved, so there is no changed call.
json PlatformState::addFaults(const json& given) {
    std::vector<Fault> parsed;
    if (given.is_array()) {
        for (const auto& f : given) parsed.push_back(parseFault(f));
    } else {
        parsed.push_back(parseFault(given));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    json ids = json::array();
    for (auto& f : parsed) {
        f.id = nextFaultId_++;
        ids.push_back(f.id);
        faults_.push_back(std::move(f));
    }
    return ids;
}

void PlatformState::removeFault(long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->id == id) {
            faults_.erase(it);
            return;
        }
    }
    throw NotFound("no fault " + std::to_string(id));
}

void PlatformState::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::optional<Fault> PlatformState::takeFault(const std::string& endpoint, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A "*" fault matches every endpoint except files. Faults are tried in the order they were
        // added, and the first match wins.
        if (it->endpoint != endpoint && !(it->endpoint == "*" && endpoint != "files")) continue;
        if (!it->device.empty()) {
            auto d = devices_.find(uuid);
            // A fault's device may be given as the uuid or as the device name.
            const bool same = it->device == uuid || (d != devices_.end() && d->second.name() == it->device);
            if (!same) continue;
        }
        Fault f = *it;
        // The copy is taken before counting down, so the log shows the count this request used;
        // the last use removes the fault.
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

// ---- scenario and persistence ----

void PlatformState::applyScenario(const json& scenario) {
    requireObject(scenario, "a scenario");
    onlyKeys(scenario, {"manufactured", "devices", "fleet", "commands", "faults"}, "a scenario");
    // Everything is checked before anything is changed.
    std::optional<json> manufacturedSpec;
    if (scenario.contains("manufactured")) {
        manufacturedSpec = scenario["manufactured"];
        requireObject(*manufacturedSpec, "\"manufactured\"");
        onlyKeys(*manufacturedSpec, {"required", "devices"}, "\"manufactured\"");
        // Entries and the required flag are read here only to check them; setManufactured parses
        // them again below.
        for (const auto& e : list(*manufacturedSpec, "devices")) manufacturedEntry(e);
        flag(*manufacturedSpec, "required");
    }
    std::vector<Device> devices;
    for (const auto& given : list(scenario, "devices")) devices.push_back(parseDevice(given));
    Fleet fleet;
    if (scenario.contains("fleet")) {
        const json& f = scenario["fleet"];
        // fleet may be one object or an array of them.
        for (const auto& one : f.is_array() ? std::vector<json>(f.begin(), f.end()) : std::vector<json>{f}) {
            Fleet part = makeFleet(one);
            for (auto& d : part.devices) devices.push_back(std::move(d));
            for (auto& e : part.manufactured) fleet.manufactured.push_back(std::move(e));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clashes with existing devices and within the scenario itself are found here, before any
        // change.
        checkNewDevices(devices);
    }
    std::vector<std::pair<std::string, std::deque<QueuedCommand>>> queues;
    if (scenario.contains("commands")) {
        const json& commands = scenario["commands"];
        requireObject(commands, "\"commands\"");
        for (auto it = commands.begin(); it != commands.end(); ++it)
            queues.emplace_back(it.key(), parseCommands(it.value()));
    }
    std::vector<json> faults = list(scenario, "faults");
    for (const auto& f : faults) parseFault(f);

    // setManufactured and addFaults take mutex_ themselves, so they are called outside the locked
    // block.
    if (manufacturedSpec) setManufactured(*manufacturedSpec);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        addChecked(fleet.manufactured, devices);
        for (auto& [id, q] : queues) {
            Device* d = find(id);
            // Commands for unknown ids wait in pendingQueues_, as in queueCommands.
            std::deque<QueuedCommand>& target = d != nullptr ? d->queue : pendingQueues_[id];
            for (auto& c : q) target.push_back(std::move(c));
        }
        changed();
    }
    // The faults were checked above; addFaults parses them again and gives them ids.
    if (!faults.empty()) addFaults(json(faults));
}

// Refuses the whole list if any uuid or name repeats within it or matches an existing device;
// callers hold mutex_.
void PlatformState::checkNewDevices(const std::vector<Device>& devices) const {
    std::set<std::string> uuids, names;
    for (const auto& [uuid, d] : devices_) {
        uuids.insert(uuid);
        names.insert(d.name());
    }
    for (const auto& d : devices) {
        if (!uuids.insert(d.uuid).second || !names.insert(d.name()).second) {
            throw BadInput("device " + d.name() + " is given twice or registered already");
        }
    }
}

// Adds without checking; callers run checkNewDevices first. Devices are keyed by uuid.
void PlatformState::addChecked(std::vector<json>& manufactured, std::vector<Device>& devices) {
    for (auto& e : manufactured) manufactured_.push_back(std::move(e));
    for (auto& d : devices) {
        const std::string uuid = d.uuid;
        devices_[uuid] = std::move(d);
    }
}

json PlatformState::addFleet(const json& given) {
    Fleet fleet = makeFleet(given);
    json out = json::array();
    for (const auto& d : fleet.devices) {
        // The answer includes each password, since a fleet without a given password gets random
        // ones.
        out.push_back({{"name", d.name()}, {"devId", d.devId}, {"uuid", d.uuid}, {"password", d.password}});
    }
    if (fleet.devices.empty()) {  // admitted only: they register themselves
        for (const auto& e : fleet.manufactured) {
            const std::string name =
                e.value("countryCode", "") + "-" + e.value("siteCode", "") + "-" + e.value("devId", "");
            out.push_back({{"name", name}, {"devId", e["devId"]}});
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    checkNewDevices(fleet.devices);
    addChecked(fleet.manufactured, fleet.devices);
    changed();
    return {{"devices", out}};
}

// The saved form; faults are left out, and toJson adds them for the admin view.
json PlatformState::stateJson() const {
    json devices = json::array();
    for (const auto& [uuid, d] : devices_) devices.push_back(deviceJson(d, true));
    json pending = json::object();
    for (const auto& [name, q] : pendingQueues_) pending[name] = queueJson(q);
    return {{"version", 1},
            {"manufactured", {{"required", manufacturedRequired_}, {"devices", manufactured_}}},
            {"devices", devices},
            {"pendingCommands", pending}};
}

json PlatformState::toJson() {
    std::lock_guard<std::mutex> lock(mutex_);
    json state = stateJson();
    state["faults"] = json::array();
    for (const auto& f : faults_) state["faults"].push_back(faultToJson(f));
    return state;
}

// Everything is parsed into locals first, so bad input throws BadInput and leaves the current
// state as it was. Faults are not read, and callers hold mutex_.
void PlatformState::loadJson(const json& state) {
    requireObject(state, "a saved state");
    std::map<std::string, Device> devices;
    for (const auto& given : list(state, "devices")) {
        Device d = parseDevice(given);
        const std::string uuid = d.uuid;
        devices[uuid] = std::move(d);
    }
    bool required = false;
    std::vector<json> manufactured;
    if (state.contains("manufactured")) {
        const json& m = state["manufactured"];
        requireObject(m, "\"manufactured\"");
        required = flag(m, "required");
        for (const auto& e : list(m, "devices")) manufactured.push_back(manufacturedEntry(e));
    }
    std::map<std::string, std::deque<QueuedCommand>> pending;
    if (state.contains("pendingCommands")) {
        const json& p = state["pendingCommands"];
        requireObject(p, "\"pendingCommands\"");
        for (auto it = p.begin(); it != p.end(); ++it) pending[it.key()] = parseCommands(it.value());
    }
    devices_ = std::move(devices);
    manufacturedRequired_ = required;
    manufactured_ = std::move(manufactured);
    pendingQueues_ = std::move(pending);
}

void PlatformState::replace(const json& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadJson(state);
    changed();
}

void PlatformState::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
    manufacturedRequired_ = false;
    manufactured_.clear();
    pendingQueues_.clear();
    faults_.clear();
    changed();
}

void PlatformState::save() {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFile();
}

// Returns false when saving is off or the file cannot be opened; a file that is not JSON throws
// instead. No changed call follows, so loading does not rewrite the file.
bool PlatformState::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ifstream in(stateFile_);
    if (stateFile_.empty() || !in) return false;
    std::stringstream text;
    text << in.rdbuf();
    json state = parseJson(text.str(), 2 * MAX_JSON_DEPTH);
    if (state.is_discarded()) throw BadInput("the state file " + stateFile_ + " is not JSON");
    loadJson(state);
    return true;
}

// Each change is written at once, and callers hold mutex_, so two writes never overlap.
void PlatformState::changed() { writeFile(); }

// Written to a temporary file first and renamed, so that a simulator killed
// mid-write leaves the previous state intact.
void PlatformState::writeFile() const {
    if (stateFile_.empty()) return;
    const std::string tmp = stateFile_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) {
            std::cerr << "kivsim: cannot write " << tmp << "\n";
            return;
        }
        out << dumpJson(stateJson(), 2) << "\n";
        if (!out) {
            std::cerr << "kivsim: cannot write " << tmp << "\n";
            return;
        }
    }
    // On failure the temporary file remains and the previous state file is left as it was.
    if (std::rename(tmp.c_str(), stateFile_.c_str()) != 0) std::cerr << "kivsim: cannot replace " << stateFile_ << "\n";
}

}  // namespace kivsim
