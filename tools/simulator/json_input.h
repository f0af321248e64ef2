// Reading admin, scenario and state JSON: each reader throws BadInput with a
// message that names the member, so that a client learns what to fix.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform_state.h"

namespace kivsim {

// The member `key` of `obj`; a null value when `obj` is no object or has none.
const json& member(const json& obj, const char* key);
std::string text(const json& obj, const char* key, bool required, const std::string& fallback = "");
// An integer between low and high (inclusive), `fallback` when absent.
long number(const json& obj, const char* key, long fallback, long low, long high);
bool flag(const json& obj, const char* key, bool fallback = false);
void requireObject(const json& v, const char* what);
void onlyKeys(const json& obj, std::initializer_list<const char*> keys, const char* what);
std::vector<json> list(const json& obj, const char* key);

}  // namespace kivsim
