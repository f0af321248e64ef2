// The router's status sources, the bounds every run of one is held to, and
// the rules every status area shares for reading their answers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "process_runner.h"

// Answers one query word (passed as a single argument, also "lan 1") with
// one JSON object whose members carry display names such as "IP Address".
extern const char* const STATUS_SCRIPT;
// The WiFi supplicant's dump (read with cat) and the GPS page generator,
// sources of the location area.
extern const char* const SUPPLICANT_DUMP;
extern const char* const GPS_PAGE;

// Every source (the status script, the supplicant dump, the GPS page) is a
// program of the router that may hang or write without end. Its answers are
// a few hundred bytes and come at once, so these bounds only stop a source
// gone wrong from holding the report, and whoever waits for it, for ever, or
// from filling the router's memory: 10 s per run, and 1 MiB of output, at
// which the run ends at once.
constexpr RunLimits SOURCE_LIMITS{std::chrono::seconds(10), std::size_t{1} << 20, true};

// Runs one source within `limits`. A run over either bound is no answer at
// all, not a failed query: its process group has been killed, the program
// reaped, and this raises a failure naming the source and the bound, so the
// report ends with the error object. Otherwise status 0 means the source
// succeeded.
ProcessResult runSource(const std::string& program, const std::vector<std::string>& args,
                        const RunLimits& limits = SOURCE_LIMITS);

// What runSource runs the program with: the process runner. A stand-in that
// answers from memory lets the areas' rules be driven without processes
// (the fuzz targets); nullptr puts the process runner back.
using SourceRunner = ProcessResult (*)(const std::string& program, const std::vector<std::string>& args,
                                       const RunLimits& limits);
void setSourceRunner(SourceRunner runner);

// Runs the status script with `word` through runSource.
ProcessResult runStatusQuery(const std::string& word);

// Deeper answers are refused: copying or printing them would recurse past
// the stack. The script's answers are flat objects.
constexpr int MAX_ANSWER_DEPTH = 256;

// Parses a query's output. Not JSON: the JSON library's parse error.
nlohmann::json parseAnswer(const std::string& text);

// The value of `displayName` with its JSON type when `answer` is an object
// that has it, the string "N/A" otherwise.
nlohmann::json copyField(const nlohmann::json& answer, const char* displayName);

// One output member and the display name it is copied from.
struct FieldName {
    const char* member;
    const char* displayName;
};

// Applies copyField to every entry of a field table.
template <std::size_t N>
void copyFields(nlohmann::json& into, const nlohmann::json& answer, const FieldName (&fields)[N]) {
    for (const FieldName& f : fields) into[f.member] = copyField(answer, f.displayName);
}

// For members whose value is tested rather than copied: an object or null
// answer gives the member (nullptr when it is missing); any other answer
// raises the JSON library's type error.
const nlohmann::json* testedMember(const nlohmann::json& answer, const char* displayName);

// Compact, or indented by 4. Bytes that are not UTF-8 (from the plain-text
// sources) are replaced, so the text is always valid JSON.
std::string jsonText(const nlohmann::json& value, bool pretty);

// {"msg":"..."} with the message JSON-escaped; byte-identical to the plain
// concatenation when the message needs no escaping.
std::string errorObject(const std::string& message);

// Splits the way a line reader reads lines ending in `delimiter`: an empty
// text gives no piece, a trailing delimiter adds no empty piece, two
// delimiters in a row give an empty piece, a leading one an empty first piece.
std::vector<std::string> splitString(const std::string& text, char delimiter);
