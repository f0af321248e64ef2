/*
 * Sets up each kivstatus end-to-end test in the router sandbox. SetUp installs the binary and
 * writes two fake shell sources. The status script logs every call to CALLS and prints the file
 * under ANSWERS named after its first argument. The GPS page generator prints ANSWERS/gps.page.
 * answer, gpsPage, supplicantDump and loadScenario fill those files before a test calls kivstatus,
 * and calls reads the script's log back afterwards. measuredKivstatus runs the binary through the
 * peak-memory wrapper and times it, and runningProcessesWith scans /proc for processes still
 * alive.
 */
#include "e2e_support.h"

#include <filesystem>
#include <sstream>

namespace status_e2e {

namespace {

// Maps a query to its answer file the same way the fake script does with tr ' ' _, so "lan 1"
// becomes ANSWERS/lan_1; only blanks are replaced.
std::string fileName(std::string query) {
    for (char& c : query) {
        if (c == ' ') c = '_';
    }
    return ANSWERS + "/" + query;
}

}  // namespace

std::string fixture(const std::string& relative) {
    return sandbox::readFile(std::string(KIV_STATUS_FIXTURES) + "/" + relative);
}

void StatusTest::SetUp() {
    KIV_REQUIRE_SANDBOX();
    sandbox::resetRouter();
    sandbox::installFile(KIV_STATUS_BINARY, KIVSTATUS);
    sandbox::makeDirs(ANSWERS);
    sandbox::writeFile("/opt/kivclient/scripts/status.sh",
                       "#!/bin/sh\n"
                       "printf '%s|%s\\n' \"$#\" \"$1\" >> " +
                           CALLS +
                           "\n"
                           "f=" +
                           ANSWERS +
                           "/$(printf '%s' \"$1\" | tr ' ' _)\n"
                           "[ -f \"$f\" ] || { echo \"unknown query: $1\"; exit 1; }\n"
                           "cat \"$f\"\n"
                           "[ -f \"$f.exit\" ] && exit \"$(cat \"$f.exit\")\"\n"
                           "exit 0\n",
                       0755);
    // The GPS fake reads the fixed answer file gps.page, which lets gpsPage reuse answer with that
    // name; without the file it exits 1 and prints nothing.
    sandbox::writeFile("/opt/gps/www/index.cgi",
                       "#!/bin/sh\n"
                       "f=" +
                           ANSWERS +
                           "/gps.page\n"
                           "[ -f \"$f\" ] || exit 1\n"
                           "cat \"$f\"\n"
                           "[ -f \"$f.exit\" ] && exit \"$(cat \"$f.exit\")\"\n"
                           "exit 0\n",
                       0755);
}

void StatusTest::answer(const std::string& query, const std::string& text, int exitCode) {
    sandbox::writeFile(fileName(query), text);
    // The .exit file is written only for a non-zero code. Answering the same query again with code
    // 0 does not remove an earlier .exit file, so that file keeps applying.
    if (exitCode != 0) sandbox::writeFile(fileName(query) + ".exit", std::to_string(exitCode));
}

void StatusTest::gpsPage(const std::string& text, int exitCode) { answer("gps.page", text, exitCode); }

void StatusTest::supplicantDump(const std::string& text) { sandbox::writeFile(DUMP, text); }

void StatusTest::loadScenario(const std::string& name) {
    namespace fs = std::filesystem;
    // Each regular file of the scenario directory becomes an answer under its own file name, so
    // fixtures must already use answer-file names (blanks as "_", gps.page for the GPS page). Only
    // wpa_supplicant.dump goes to DUMP instead, and subdirectories are skipped.
    for (const auto& entry : fs::directory_iterator(std::string(KIV_STATUS_FIXTURES) + "/" + name)) {
        if (!entry.is_regular_file()) continue;
        const std::string file = entry.path().filename().string();
        const std::string content = sandbox::readFile(entry.path().string());
        if (file == "wpa_supplicant.dump") {
            supplicantDump(content);
        } else {
            sandbox::writeFile(ANSWERS + "/" + file, content);
        }
    }
}

sandbox::RunResult StatusTest::kivstatus(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KIVSTATUS};
    argv.insert(argv.end(), args.begin(), args.end());
    // The 60 s limit is far above the 10 s source bound the bounds tests expect, so those runs are
    // ended by kivstatus itself and not by this limit.
    return sandbox::run(argv, {}, std::chrono::seconds(60));
}

MeasuredRun measuredKivstatus(const std::vector<std::string>& args) {
    const std::string peakFile = "/tmp/kivstatus-peak";
    // Removing the old file first means a run for which the wrapper writes nothing leaves peakKiB
    // at -1, instead of showing the previous run's figure.
    sandbox::removeAll(peakFile);
    std::vector<std::string> argv{KIV_PEAK_MEMORY_RUN, peakFile, KIVSTATUS};
    argv.insert(argv.end(), args.begin(), args.end());
    MeasuredRun m;
    const auto start = std::chrono::steady_clock::now();
    m.run = sandbox::run(argv, {}, std::chrono::seconds(60));
    // The measured time covers the wrapper's own start as well as kivstatus.
    m.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string peak = sandbox::readFile(peakFile);
    if (!peak.empty()) m.peakKiB = std::stol(peak);
    return m;
}

std::vector<std::string> runningProcessesWith(const std::vector<std::string>& markers) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    // Reading /proc with an error_code means a failing listing yields an empty result instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string dir = entry.path().string();
        const std::string name = entry.path().filename().string();
        // Only all-digit directory names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The state follows the command name in parentheses, which may hold blanks.
        const std::string stat = sandbox::readFile(dir + "/stat");
        // The last ')' is used because the command name may itself hold one. For "12 (a) b) S 1",
        // the character two past the last ')' is 'S'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone meanwhile
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        std::string cmdline = sandbox::readFile(dir + "/cmdline");
        for (char& c : cmdline) {
            // The command line arrives NUL-separated. Blanks make markers such as "sleep 3141"
            // match across two arguments, and the final NUL becomes a trailing blank.
            if (c == '\0') c = ' ';
        }
        for (const std::string& marker : markers) {
            if (cmdline.find(marker) != std::string::npos) {
                found.push_back(cmdline);
                // A process is listed once, even when several markers match it.
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> StatusTest::calls() {
    std::vector<std::string> words;
    std::istringstream in(sandbox::readFile(CALLS));
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test. "1|lan 1" becomes "lan 1", while "0|" or "2|a"
        // stay whole.
        words.push_back(line.rfind("1|", 0) == 0 ? line.substr(2) : line);
    }
    return words;
}

}  // namespace status_e2e
