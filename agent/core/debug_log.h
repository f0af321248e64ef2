// The agent's trace: standard output with "-d", and the file
// DEBUG_OUTPUT_FILE while DEBUG_SWITCH_FILE exists.
#pragma once

#include <string>
#include <string_view>

extern bool debug_on;

// Never throws and never reports a file problem.
void debugLog(const std::string& message);

// The same line as debugLog(head + tail), but the two parts are joined only
// when a switch is on: on the check-in path the trace is usually off, and a
// message built for nobody costs an allocation and a copy per line. The
// switches are tested once, as for any line.
void debugLog(std::string_view head, std::string_view tail);

// Whether a debugLog() call now would write anywhere: lets a caller skip
// building a large message (an answer body) that nobody reads. Looks at the
// switch file each time, as debugLog() does.
bool debugEnabled();

bool fileExists(const std::string& path);

// Percent-encodes every byte but ASCII letters, digits and ! ' ( ) * ~,
// with lower-case hex digits.
std::string encodeQueryValue(const std::string& text);
// The value of a hexadecimal digit (either letter case); -1 for any other
// character.
int hexDigit(char c);
// The text a query value stands for: each "%" and two hex digits becomes
// that byte; anything else, a "%" without two hex digits included, stays.
std::string decodeQueryValue(std::string_view value);

// The longest head of `text` of at most `most` bytes that does not cut a
// character (UTF-8) in two. Text that is not UTF-8 is cut where it stands.
std::string_view cutAtCharacter(std::string_view text, size_t most);
