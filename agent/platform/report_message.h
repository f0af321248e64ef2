// Free texts in completion reports: a program's output, a URL, a command name.
#pragma once

#include <cstddef>
#include <string>

// The most bytes of free text a report carries, before encoding. A report is
// one GET, and its query string must stay far below the URL limits of
// libcurl (about 350 kB of message) and of the platform's web server; the
// head of a long output says what went wrong.
constexpr size_t MAX_REPORT_TEXT = 4096;
inline constexpr const char* TRUNCATION_MARK = "...[truncated]";

// `text` as a report's query value: a text longer than MAX_REPORT_TEXT is
// cut at a character (UTF-8) boundary and ends in TRUNCATION_MARK, the whole
// at most MAX_REPORT_TEXT bytes; then it is percent-encoded
// (encodeQueryValue).
std::string reportMessage(const std::string& text);
