/*
 * Runs the router's status sources within bounds, and holds the helpers every status area uses to
 * read the answers. runSource passes each run to the runner set through setSourceRunner, or to the
 * process runner when none is set, and returns it unless the output was truncated or the time ran
 * out. In those cases it throws an error naming the source and the bound it passed. runStatusQuery
 * is runSource on the status script with one query word. The areas then parse the output with
 * parseAnswer, read members with copyField or testedMember, and render the result with jsonText or
 * errorObject.
 */
#include "status_source.h"

#include <stdexcept>

const char* const STATUS_SCRIPT = "/opt/kivclient/scripts/status.sh";

namespace {

// "10 s", or "250 ms" for a bound that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds bound) {
    // Whole seconds print as seconds and anything else as milliseconds: 10000 gives "10 s", 250
    // gives "250 ms", and 1500 gives "1500 ms" rather than a fraction.
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

// Deepest nesting of arrays and objects outside strings; the text need not
// be valid JSON, the parser judges that afterwards.
int nestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // Inside a string, brackets are plain text; `escaped` makes the character after a
            // backslash count as text too, so in "a\"[" the quote does not close the string and
            // the bracket adds no depth.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            // Depth may go below zero on unbalanced closers; only the highest point counts, so
            // "[[]][" gives 2.
            --depth;
        }
    }
    return deepest;
}

// Shared by every call of runSource; nullptr selects runProcess.
SourceRunner sourceRunner = nullptr;

}  // namespace

void setSourceRunner(SourceRunner runner) { sourceRunner = runner; }

ProcessResult runSource(const std::string& program, const std::vector<std::string>& args, const RunLimits& limits) {
    ProcessResult run =
        sourceRunner != nullptr ? sourceRunner(program, args, limits) : runProcess(program, args, limits);
    if (!run.truncated && !run.timedOut) return run;
    std::string source = program;
    // The source is named as its command line, for example "/opt/kivclient/scripts/status.sh lan
    // 1".
    for (const std::string& arg : args) source += " " + arg;
    // The cap first: a run ends the moment it passes the cap.
    if (run.truncated) {
        throw std::runtime_error("Status source " + source + ": output over the cap of " +
                                 std::to_string(limits.maxOutput) + " bytes");
    }
    throw std::runtime_error("Status source " + source + ": no end within the time bound of " +
                             durationText(limits.timeout));
}

// The word is one argument even when it holds a blank, so "lan 1" reaches the script as a single
// argument.
ProcessResult runStatusQuery(const std::string& word) { return runSource(STATUS_SCRIPT, {word}); }

nlohmann::json parseAnswer(const std::string& text) {
    // The depth is counted on the raw text before the parser sees it, so 257 nested openers are
    // refused with this message even when the text is not valid JSON.
    if (nestingDepth(text) > MAX_ANSWER_DEPTH) {
        throw std::runtime_error("status answer nested deeper than " + std::to_string(MAX_ANSWER_DEPTH) + " levels");
    }
    return nlohmann::json::parse(text);
}

nlohmann::json copyField(const nlohmann::json& answer, const char* displayName) {
    // Arrays, strings, numbers and null all give "N/A", just like an object that lacks the member.
    if (answer.is_object()) {
        const auto it = answer.find(displayName);
        if (it != answer.end()) return *it;
    }
    return "N/A";
}

const nlohmann::json* testedMember(const nlohmann::json& answer, const char* displayName) {
    if (answer.is_null()) return nullptr;
    if (!answer.is_object()) (void)answer.at(displayName);  // throws the library's type error
    const auto it = answer.find(displayName);
    return it == answer.end() ? nullptr : &*it;
}

std::string jsonText(const nlohmann::json& value, bool pretty) {
    // An indent of -1 gives one line; ensure_ascii is false, so UTF-8 stays as it is, and invalid
    // bytes are replaced rather than making the dump throw.
    return value.dump(pretty ? 4 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorObject(const std::string& message) {
    // The message goes through the JSON encoder, so a"b becomes {"msg":"a\"b"}.
    return "{\"msg\":" + jsonText(nlohmann::json(message), false) + "}";
}

std::vector<std::string> splitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    // For example, "a,,b," gives "a", "" and "b", because the loop stops once `start` passes the
    // last delimiter; ",a" gives "" and "a", and "" gives no piece.
    while (start < text.size()) {
        const auto end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}
