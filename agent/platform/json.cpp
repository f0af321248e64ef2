#include "platform/json.h"

#include "core/debug_log.h"

namespace {

// The code unit of the escape "\uXXXX" at `at`, or -1.
long escapedUnit(const std::string& text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// A character beyond U+FFFF as its four UTF-8 bytes.
void appendUtf8(std::string& out, unsigned long code) {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

}  // namespace

std::string withSurrogatePairsDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') inString = !inString;
        if (!inString || c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        // An escape: a pair of \u escapes becomes its character; any other
        // escape (an escaped quote or backslash too) is copied whole.
        const long high = escapedUnit(text, i);
        const long low = escapedUnit(text, i + 6);
        if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((static_cast<unsigned long>(high) - 0xD800) << 10) +
                                (static_cast<unsigned long>(low) - 0xDC00));
            i += 11;
            continue;
        }
        out += c;
        out += text[++i];
    }
    return out;
}

JsonPtr parseJson(const std::string& text) {
    // Answers without an escape (nearly all) are parsed as they came.
    if (text.find("\\u") == std::string::npos) return JsonPtr(json_tokener_parse(text.c_str()));
    return JsonPtr(json_tokener_parse(withSurrogatePairsDecoded(text).c_str()));
}
