/*
 * Typed readers for members of JSON objects. member looks a key up without throwing. text, number,
 * flag and list treat an absent or null member as missing and return the fallback. They throw
 * BadInput naming the key when a present value has the wrong type or range.
 */
#include "json_input.h"

namespace kivsim {

const json& member(const json& obj, const char* key) {
    // One shared null, returned by reference for absent members, so callers can test is_null
    // without a copy.
    static const json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

std::string text(const json& obj, const char* key, bool required, const std::string& fallback) {
    const json& v = member(obj, key);
    // An explicit null counts as absent, since member returns null in both cases.
    if (v.is_null()) {
        if (required) throw BadInput(std::string("missing \"") + key + "\"");
        return fallback;
    }
    if (!v.is_string()) throw BadInput(std::string("\"") + key + "\" must be a string");
    return v.get<std::string>();
}

long number(const json& obj, const char* key, long fallback, long low, long high) {
    const json& v = member(obj, key);
    if (v.is_null()) return fallback;
    // Floating values such as 2.0 are refused; only integers pass.
    if (!v.is_number_integer()) throw BadInput(std::string("\"") + key + "\" must be an integer");
    const long n = v.get<long>();
    // Bounds are inclusive; the fallback is returned before this check, so it may lie outside
    // them.
    if (n < low || n > high) {
        throw BadInput(std::string("\"") + key + "\" must be between " + std::to_string(low) + " and " +
                       std::to_string(high));
    }
    return n;
}

bool flag(const json& obj, const char* key, bool fallback) {
    const json& v = member(obj, key);
    if (v.is_null()) return fallback;
    if (!v.is_boolean()) throw BadInput(std::string("\"") + key + "\" must be true or false");
    return v.get<bool>();
}

void requireObject(const json& v, const char* what) {
    if (!v.is_object()) throw BadInput(std::string(what) + " must be a JSON object");
}

void onlyKeys(const json& obj, std::initializer_list<const char*> keys, const char* what) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) throw BadInput(std::string("unknown member \"") + it.key() + "\" in " + what);
    }
}

std::vector<json> list(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (v.is_null()) return {};
    if (!v.is_array()) throw BadInput(std::string("\"") + key + "\" must be an array");
    // The elements are copied out of the array.
    return std::vector<json>(v.begin(), v.end());
}

}  // namespace kivsim
