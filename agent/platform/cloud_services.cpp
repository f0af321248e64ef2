/*
 * Reads values out of the last platform answer kept in `response`, builds the identity query for
 * requests, and fetches and checks a command's instructions. Each accessor parses `response`
 * afresh through parseOrThrow, so any read of a non-JSON answer raises MyException. member then
 * gives the named member only when the root is a non-empty object. fetchInstructions stores the
 * new answer first, so later accessor calls read it.
 */
#include "platform/cloud_services.h"

#include "core/debug_log.h"
#include "core/exceptions.h"
#include "platform/json.h"

namespace {

// The accessor's name goes into the log before the throw, so the trace shows which read met the
// bad answer.
JsonPtr parseOrThrow(const std::string& text, const char* accessor) {
    JsonPtr root = parseJson(text);
    if (!root) {
        debugLog(std::string("Other Exception: From ") + accessor + " - json_tokener_parse");
        throw MyException("Bad JSON format of response");
    }
    return root;
}

// The member `key` of an object root with at least one member, or null.
json_object* member(json_object* root, const std::string& key) {
    if (!json_object_is_type(root, json_type_object) || json_object_object_length(root) == 0) return nullptr;
    json_object* value = nullptr;
    if (!json_object_object_get_ex(root, key.c_str(), &value)) return nullptr;
    return value;
}

}  // namespace

std::string CloudServices::getJSONStringValue(const std::string& key) const {
    const JsonPtr root = parseOrThrow(response, "getJSONStringValue");
    json_object* value = member(root.get(), key);
    // A missing member, a non-object root or a non-string value (a number, null) all give the
    // empty string. The length-based copy keeps any embedded NUL bytes.
    if (value == nullptr || !json_object_is_type(value, json_type_string)) return std::string();
    return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

std::vector<std::string> CloudServices::getJSONArrayStringValue(const std::string& key) const {
    const JsonPtr root = parseOrThrow(response, "getJSONArrayStringValue");
    std::vector<std::string> out;
    json_object* array = member(root.get(), key);
    if (array == nullptr || !json_object_is_type(array, json_type_array)) return out;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (json_object_is_type(element, json_type_string)) {
            // For example, ["a", 3] gives "a" and "3".
            out.emplace_back(json_object_get_string(element), static_cast<size_t>(json_object_get_string_len(element)));
        } else {
            // A null element prints as "null", like any other non-string.
            out.emplace_back(json_object_to_json_string(element));
        }
    }
    return out;
}

std::string CloudServices::query(const std::string& endpoint) const {
    // The uuid and token are appended as they are, without URL encoding.
    return endpoint + "?deviceuuid=" + aggregator->uuid + "&token=" + aggregator->token;
}

bool CloudServices::fetchInstructions(const std::string& endpoint, const std::string& word,
                                      std::initializer_list<const char*> required) {
    response = client->getRequest(query(endpoint));
    debugLog(endpoint + " response: " + unquotedResponse());
    for (const char* key : required) {
        // The check stops at the first missing key, so only one report is sent. For example, with
        // {"url", "guid"} and an empty url, guid is never checked.
        if (getJSONStringValue(key).empty()) {
            reportInvalidMessage(word);
            return false;
        }
    }
    return true;
}

void CloudServices::reportInvalidMessage(const std::string& word) {
    commandCompleted(word, false, "Invalid%20Message");
}

// The first and last characters are dropped without checking that they are quotes: "\"abc\"" gives
// abc, and a one-character answer gives an empty string.
std::string CloudServices::unquotedResponse() const { return response.substr(1, response.size() - 2); }
