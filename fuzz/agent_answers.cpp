// The platform's answers as the agent reads them: login and registration,
// the check-in answer, a command's instructions, the JSON accessors, the
// SetConfig body and the base64 payload of a settings file. One byte picks
// the answer; the rest is what the platform sent.
//
// Whatever the platform sends, the agent must not crash, must raise only the
// failures its service loop handles, and must never let the text into a
// request unencoded: every request stays one URL with the parameters the
// agent put there.
//
// A registration that succeeds saves the identity file, so this target runs
// only inside the router sandbox (scripts/fuzz.sh puts it there).
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/download_settings.h"
#include "commands/names.h"
#include "commands/set_config.h"
#include "core/debug_log.h"
#include "core/exceptions.h"
#include "fake_client.h"
#include "fuzz_support.h"
#include "platform/cloud_services.h"
#include "platform/download.h"
#include "platform/report_message.h"
#include "recorded_seams.h"

namespace {

const char* const DEVICE_UUID = "5f0c1a2b-0000-4000-8000-00000000abcd";

RecordedSeams* recorded = nullptr;

// A request path is one URL: no blank, control byte, non-ASCII byte or "#"
// can have come from an answer.
void checkRequests(const FakeClient& client) {
    for (const std::string& path : client.requests) {
        for (const unsigned char c : path) {
            check(c > 0x20 && c < 0x7f && c != '#', "request holds a raw byte", path);
        }
    }
}

// The query's parameters in order, as "name=value" pieces.
std::vector<std::string> parameters(const std::string& path) {
    std::vector<std::string> out;
    const auto q = path.find('?');
    if (q == std::string::npos) return out;
    std::string::size_type start = q + 1;
    for (;;) {
        const auto end = path.find('&', start);
        out.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

bool isQuerySafe(const std::string& value, size_t maxLength, const char* punctuation) {
    if (value.empty() || value.size() > maxLength) return false;
    for (const char c : value) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && (c == '\0' || std::strchr(punctuation, c) == nullptr)) {
            return false;
        }
    }
    return true;
}

struct Device {
    Aggregator record;
    FakeClient client;
    CloudServices services{&record, &client};

    Device() {
        record.countryCode = "GB";
        record.siteCode = "S1";
        record.devId = "D1";
        record.macAddress = "00:11:22:33:44:55";
        record.password = "pw";
        record.uuid = DEVICE_UUID;
        record.token = "tok";
    }
};

// Login, and the registration an "UnknownDevice" answer leads to.
void loginAnswers(FuzzedDataProvider& data) {
    Device device;
    device.client.reply(data.ConsumeRandomLengthString(4096));
    device.client.reply(data.ConsumeRemainingBytesAsString());
    bool registered = false;
    bool loggedIn = false;
    try {
        device.services.login();
        loggedIn = true;
    } catch (const RegistrationException& e) {
        registered = std::string(e.what()) == "Success";
    } catch (const std::exception&) {
    }
    checkRequests(device.client);
    // The token and the UUID travel unencoded in every later request and
    // the UUID is stored: only values that pass a query unchanged are taken.
    if (loggedIn) check(isQuerySafe(device.record.token, 512, "-._~+/="), "token taken", device.record.token);
    if (registered) {
        check(isQuerySafe(device.record.uuid, 64, "-"), "uuid taken", device.record.uuid);
    } else {
        check(device.record.uuid == DEVICE_UUID, "uuid changed without a registration", device.record.uuid);
    }
    if (!loggedIn) check(device.record.token == "tok", "token changed without a login", device.record.token);
}

// The commands a check-in may name; each records that it ran.
std::string ran;
template <int N>
Response* declareStub(Aggregator* aggregator, Client* client);
struct Stub : Response {
    Stub(Aggregator* a, Client* c, const char* name) : Response(a, c), name(name) {}
    void execute() override { ran = name; }
    const char* name;
};
const char* const STUB_NAMES[] = {"NoActivity", "Reboot", "InstallNewApp", "Command"};
template <int N>
Response* declareStub(Aggregator* aggregator, Client* client) {
    return new Stub(aggregator, client, STUB_NAMES[N]);
}
const CommandEntry STUB_TABLE[] = {
    {STUB_NAMES[0], declareStub<0>},
    {STUB_NAMES[1], declareStub<1>},
    {STUB_NAMES[2], declareStub<2>},
    {STUB_NAMES[3], declareStub<3>},
};

void checkInAnswer(FuzzedDataProvider& data) {
    Device device;
    const std::string answer = data.ConsumeRemainingBytesAsString();
    device.client.reply(answer);
    device.client.setDefaultReply("");
    ran.clear();
    bool invalidToken = false;
    try {
        device.services.checkIn(STUB_TABLE, 4);
    } catch (const InvalidTokenException&) {
        invalidToken = true;
    } catch (const std::exception&) {
        // An empty answer has no quotes to take off: the loop handles it.
        check(answer.empty(), "check-in failed on an answer", answer);
        return;
    }
    checkRequests(device.client);
    // The report's answer has replaced the check-in's in `response`.
    const std::string name = answer.substr(1, answer.size() - 2);
    if (!ran.empty()) {
        check(ran == name, "ran another command than named", name);
        check(device.client.requests.size() == 1, "a known command was reported by the check-in");
        return;
    }
    check(invalidToken == (name == "InvalidToken"), "InvalidToken", name);
    if (invalidToken) return;
    // An unknown command is reported once, with its name encoded in the one
    // parameter the report has for it.
    check(device.client.requests.size() == 2, "unknown command not reported once", name);
    const std::vector<std::string> report = parameters(device.client.requests[1]);
    check(report.size() == 5, "report has other parameters", device.client.requests[1]);
    check(report[2].compare(0, 8, "command=") == 0 && report[3] == "issuccess=false" &&
              report[4] == "errormessage=Unknown%20Command",
          "report parameters", device.client.requests[1]);
    const std::string echoed = decodeQueryValue(report[2].substr(8));
    if (name.size() <= MAX_REPORT_TEXT) {
        check(echoed == name, "name echoed changed", name);
    } else {
        const size_t mark = std::strlen(TRUNCATION_MARK);
        check(echoed.size() <= MAX_REPORT_TEXT && echoed.size() >= mark &&
                  echoed.compare(echoed.size() - mark, mark, TRUNCATION_MARK) == 0 &&
                  name.compare(0, echoed.size() - mark, echoed, 0, echoed.size() - mark) == 0,
              "long name not cut", echoed);
    }
}

// A command's instructions: members it needs, names that become paths or
// shell words, URLs handed to curl.
void instructions(FuzzedDataProvider& data) {
    Device device;
    device.client.reply(data.ConsumeRemainingBytesAsString());
    device.client.setDefaultReply("");
    bool complete = false;
    try {
        complete = device.services.fetchInstructions("getnewapppackage", "installnewapp", {"AppName", "AppType"});
    } catch (const std::exception&) {
        return;  // not JSON, or empty: the loop handles it
    }
    checkRequests(device.client);
    if (complete) {
        check(device.client.requests.size() == 1, "complete instructions reported");
        check(!device.services.getJSONStringValue("AppName").empty(), "missing member passed");
    } else {
        check(device.client.requests.size() == 2 &&
                  device.client.requests[1].find("&errormessage=Invalid%20Message") != std::string::npos,
              "incomplete instructions not reported as invalid");
        return;
    }
    for (const char* key : {"AppName", "AppType", "InstallationName", "SettingsFileName", "InstallationPackage"}) {
        const std::string value = device.services.getJSONStringValue(key);
        if (isSafeName(value)) {
            check(value.find('/') == std::string::npos && value != "." && value != "..", "unsafe name passed", value);
            for (const char c : value)
                check(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-", c), "name holds a shell byte",
                      value);
        }
        if (isModuleName(value)) check(value.size() <= 24 && isSafeName(value), "module name", value);
        if (isDownloadUrl(value)) {
            check(strncasecmp(value.c_str(), "http://", 7) == 0 || strncasecmp(value.c_str(), "https://", 8) == 0,
                  "download URL scheme", value);
        }
    }
    (void)device.services.getJSONArrayStringValue("args");
}

// A JSON document made by another library: json-c must read every string
// member and string array element exactly as it was written.
nlohmann::json someValue(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0:
            return data.ConsumeRandomLengthString(64);
        case 1:
            return data.ConsumeIntegral<int64_t>();
        case 2:
            return data.ConsumeBool();
        case 3:
            return nullptr;
        case 4: {
            nlohmann::json array = nlohmann::json::array();
            const int n = data.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < n; ++i) array.push_back(data.ConsumeRandomLengthString(32));
            return array;
        }
        default:
            return nlohmann::json::object({{data.ConsumeRandomLengthString(8), data.ConsumeIntegral<int>()}});
    }
}

void accessors(FuzzedDataProvider& data) {
    nlohmann::json written = nlohmann::json::object();
    std::vector<std::string> keys;
    const int members = data.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < members; ++i) {
        std::string key = data.ConsumeRandomLengthString(16);
        // json-c keeps keys as C strings: "a\u0000b" is the key "a" to it.
        if (key.find('\0') != std::string::npos) return;
        keys.push_back(key);
        written[key] = someValue(data);
    }
    const bool ascii = data.ConsumeBool();
    // Bytes that are not UTF-8 are replaced: what json-c must find is what
    // the text says, read back by the library that wrote it.
    const std::string text = written.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    const nlohmann::json expected = nlohmann::json::parse(text);
    // Keys that differed only in replaced bytes are one key in the text.
    if (expected.size() != written.size()) return;
    Device device;
    device.services.response = text;
    for (const std::string& key : keys) {
        const auto it = expected.find(key);
        if (it == expected.end()) continue;  // the key itself held replaced bytes
        const std::string value = device.services.getJSONStringValue(key);
        check(value == (it->is_string() ? it->get<std::string>() : std::string()), "string member read", text);
        const std::vector<std::string> elements = device.services.getJSONArrayStringValue(key);
        if (!it->is_array()) {
            check(elements.empty(), "array read from a non-array", text);
            continue;
        }
        check(elements.size() == it->size(), "array length", text);
        for (size_t i = 0; i < elements.size(); ++i) {
            check(elements[i] == (*it)[i].get<std::string>(), "array element read", text);
        }
    }
}

// The SetConfig body: a URL bare or as a JSON string, blanks around it.
void setConfigBody(FuzzedDataProvider& data) {
    const std::string body = data.ConsumeRemainingBytesAsString();
    const std::string url = setConfigUrl(body);
    const char* const around = " \t\r\n";
    const auto first = body.find_first_not_of(around);
    if (first == std::string::npos) {
        check(url.empty(), "blank body gave a URL", body);
        return;
    }
    const std::string trimmed = body.substr(first, body.find_last_not_of(around) - first + 1);
    const bool quoted = trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"';
    if (!quoted) {
        check(url == trimmed, "bare URL changed", body);
        return;
    }
    const nlohmann::json decoded = nlohmann::json::parse(trimmed, nullptr, false);
    if (!decoded.is_discarded() && decoded.is_string() && trimmed.find('\0') == std::string::npos) {
        check(url == decoded.get<std::string>(), "JSON string URL decoded otherwise", body);
    }
}

// The settings payload: whatever bytes were encoded come back; any text
// decodes to no more than its length allows.
void base64Payload(FuzzedDataProvider& data) {
    const std::string bytes = data.ConsumeRandomLengthString(8192);
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    encoded.resize(static_cast<size_t>(n));
    check(decodeBase64(encoded) == bytes, "base64 round trip", encoded);
    const std::string raw = data.ConsumeRemainingBytesAsString();
    check(decodeBase64(raw).size() <= raw.size() / 4 * 3 + 3, "decoded more than the text holds", raw);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const char* sandbox = std::getenv("KIV_SANDBOX");
    if (sandbox == nullptr || std::strcmp(sandbox, "1") != 0) {
        std::fprintf(stderr,
                     "fuzz_agent_answers: run it in the router sandbox (scripts/fuzz.sh): a registration "
                     "answer saves the identity file\n");
        std::exit(2);
    }
    recorded = new RecordedSeams();  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0:
            loginAnswers(data);
            break;
        case 1:
            checkInAnswer(data);
            break;
        case 2:
            instructions(data);
            break;
        case 3:
            accessors(data);
            break;
        case 4:
            setConfigBody(data);
            break;
        default:
            base64Payload(data);
            break;
    }
    // Nothing of one input is kept for the next.
    recorded->sleeps.clear();
    recorded->syslogLines.clear();
    recorded->events.clear();
    return 0;
}
