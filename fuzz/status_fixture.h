// kivstatus's areas run with their sources answered from memory: each query
// word, the supplicant dump and the GPS page get the output and status a
// fuzz input chose, and nothing is started.
#pragma once

#include <nlohmann/json.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "manager.h"
#include "status_source.h"

// The source runs the areas make: the status script with each query word,
// "cat" with the supplicant dump, and the GPS page.
struct SourceAnswer {
    std::string output;
    int status = 1;        // anything but 0: the source failed
    bool overCap = false;  // the run passed the output cap
};

// Clears the answers and puts the stand-in runner in place of the process
// runner; a source without an answer fails (status 1).
void resetSources();
// The answer to the status script's query `word` ("mobile", "lan 1", ...),
// or to "cat SUPPLICANT_DUMP", or to GPS_PAGE.
SourceAnswer& statusQuery(const std::string& word);
SourceAnswer& supplicantDump();
SourceAnswer& gpsPage();

// Fills `answer` from the input: mostly a successful run, its output either
// raw bytes or a JSON object built from display names and values of any type.
void fillAnswer(SourceAnswer& answer, FuzzedDataProvider& data, bool structured);

// The area's text must be one JSON object, the same in the compact and the
// indented form; returns it. A failure raised instead must make a valid
// error object; the result is then discarded (is_discarded()).
nlohmann::json areaStatus(Manager& area);

// The location area with only `source` answering (its status, whether it
// passes the output cap, and its output: the rest of the input); the other
// sources fail. Checks what holds whatever that source says: the report
// fails only when the source passes its cap, and no member but `member`
// holds anything. Discarded when the report failed.
nlohmann::json locationWithOnly(SourceAnswer& source, const char* member, FuzzedDataProvider& data);
