// A small client for the simulator's two faces in tests: the device
// endpoints (as a router would call them) and the admin interface.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace simtest {

using json = nlohmann::json;

// Reduces one request's outcome to its status, body and Content-Type. The status stays -1 when
// httplib gave no result at all, so tests can tell a refused or dropped connection from any HTTP
// answer.
struct Answer {
    int status = -1;  // -1: no answer (connection failed or dropped)
    std::string body;
    std::string contentType;
    // Parses without throwing: a body that is not JSON gives a discarded value, which tests check
    // with is_discarded() instead of catching an exception.
    json asJson() const { return json::parse(body, nullptr, false); }
};

class SimClient {
public:
    SimClient(const std::string& host, int port, bool https = false)
        : client_(std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port)) {
        // Certificates are not checked, so HTTPS requests go through with whatever certificate the
        // server presents; connects give up after 5 s and reads after 20 s.
        client_.enable_server_certificate_verification(false);
        client_.set_connection_timeout(5);
        client_.set_read_timeout(20);
    }

    // Gives tests the underlying client for what the helpers do not cover, such as turning on
    // keep-alive or sending a body with another content type.
    httplib::Client& raw() { return client_; }

    Answer get(const std::string& target) { return wrap(client_.Get(target.c_str())); }
    Answer device(const std::string& endpointAndQuery) { return get("/api/devices/" + endpointAndQuery); }
    // The method is compared exactly: GET, DELETE and PUT are sent as such, and anything else,
    // "POST" or a misspelling alike, is sent as a POST with a JSON content type.
    Answer admin(const std::string& method, const std::string& path, const std::string& body = "") {
        const std::string target = "/admin/" + path;
        if (method == "GET") return wrap(client_.Get(target.c_str()));
        if (method == "DELETE") return wrap(client_.Delete(target.c_str()));
        if (method == "PUT") return wrap(client_.Put(target.c_str(), body, "application/json"));
        return wrap(client_.Post(target.c_str(), body, "application/json"));
    }
    // A null body is sent as an empty string, not as the text "null"; the answer comes back
    // through asJson, so a non-JSON answer is a discarded value.
    json adminJson(const std::string& method, const std::string& path, const json& body = json()) {
        return admin(method, path, body.is_null() ? "" : body.dump()).asJson();
    }
    // Sends the content as a single multipart part named "file", typed application/octet-stream,
    // under the given file name.
    Answer upload(const std::string& endpointAndQuery, const std::string& fileName, const std::string& content) {
        httplib::MultipartFormDataItems items = {{"file", content, fileName, "application/octet-stream"}};
        return wrap(client_.Post(("/api/devices/" + endpointAndQuery).c_str(), items));
    }

    // Registers a device and returns its uuid ("" when refused).
    std::string registerDevice(const std::string& cc, const std::string& site, const std::string& id,
                               const std::string& password) {
        // The values go into the query exactly as given, so callers pass ones that need no
        // escaping; firmware and MAC address are fixed.
        const json j = device("register?countrycode=" + cc + "&sitecode=" + site + "&id=" + id +
                              "&password=" + password + "&firmware=7.1&macaddress=00:11:22:33:44:55")
                           .asJson();
        // An answer object without DeviceUUID, such as AlreadyRegistered or NotInManufactured,
        // gives "".
        return j.value("DeviceUUID", "");
    }
    std::string login(const std::string& uuid, const std::string& password) {
        const json j =
            device("login?deviceuuid=" + uuid + "&password=" + password + "&firmware=7.1&orbletversion=1.0").asJson();
        // An answer object without a token, such as InvalidPassword or UnknownDevice, gives "",
        // which later calls then send as an empty token.
        return j.value("AuthenticationToken", "");
    }
    // Returns the raw body, which is a JSON string with its quotes, for example "\"NoActivity\""
    // or "\"InvalidToken\"".
    std::string checkin(const std::string& uuid, const std::string& token) {
        return device("checkin?deviceuuid=" + uuid + "&token=" + token).body;
    }

private:
    // A falsy Result means no HTTP answer arrived, so the default Answer with status -1 and empty
    // fields is returned.
    static Answer wrap(const httplib::Result& r) {
        Answer a;
        if (!r) return a;
        a.status = r->status;
        a.body = r->body;
        a.contentType = r->get_header_value("Content-Type");
        return a;
    }
    httplib::Client client_;
};

}  // namespace simtest
