// The platform's JSON, read with json-c: one parse for every answer.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Parses `text` up to its first NUL byte; nullptr when it is not JSON.
JsonPtr parseJson(const std::string& text);

// `text` with every escaped UTF-16 surrogate pair inside its strings
// ("\ud83d\ude00") written as the UTF-8 bytes of its character; everything
// else as it stands. json-c decodes some pairs to U+FFFD (every character
// whose code point ends in D800 to DFFF within its plane, such as U+1D800 or
// the CJK ideographs from U+2D800), which would change a password or a name
// the platform sent; raw UTF-8 it takes as it is.
std::string withSurrogatePairsDecoded(const std::string& text);
