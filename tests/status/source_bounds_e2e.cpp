// A status source that never ends or writes without measure: kivstatus ends
// within its bounds with the error object, small in memory, and leaves none
// of the source's processes running.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "e2e_support.h"
#include "unit/case_name.h"

namespace status_e2e {
namespace {

using namespace std::chrono_literals;

const std::string SCRIPT = "/opt/kivclient/scripts/status.sh";
const std::string GPS = "/opt/gps/www/index.cgi";
const auto TIME_BOUND = 10s;
const auto MARGIN = 3s;
// Far below what buffering a 1 GiB source would take, far above what
// kivstatus needs with the output cap.
constexpr long PEAK_KIB = 16 * 1024;
// The fakes' long sleeps and their readers of /dev/zero: whatever carries one
// of these must be gone once kivstatus has answered.
const std::vector<std::string> FAKE_MARKERS = {SCRIPT, GPS, "sleep 3141", "/dev/zero", DUMP};

const std::string ONE_GIB = "1073741824";
std::string shellScript(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

struct Overrun {
    const char* name;
    std::string area;
    std::function<void()> makeSource;
    std::string message;
    bool timeBound;  // the time bound ends the run; otherwise the output cap does
};

void PrintTo(const Overrun& o, std::ostream* os) { *os << o.name; }

class SourceBounds : public StatusTest, public testing::WithParamInterface<Overrun> {};

TEST_P(SourceBounds, ErrorObjectWithinTheBoundAndNoSourceLeftRunning) {
    const Overrun& o = GetParam();
    o.makeSource();
    const MeasuredRun m = measuredKivstatus({"--status", o.area});

    EXPECT_FALSE(m.run.timedOut);
    EXPECT_EQ(m.run.status >> 8, 1);
    EXPECT_EQ(m.run.out, "{\"msg\":\"" + o.message + "\"}\n");
    EXPECT_EQ(m.run.err, "");
    if (o.timeBound) {
        EXPECT_GE(m.took, TIME_BOUND);
        EXPECT_LT(m.took, TIME_BOUND + MARGIN);
    } else {
        // The cap ends the run as soon as it is passed, not at the time bound.
        EXPECT_LT(m.took, TIME_BOUND / 2);
    }
    EXPECT_GT(m.peakKiB, 0) << "peak memory measured";
    EXPECT_LT(m.peakKiB, PEAK_KIB);
    // SIGKILL has been sent to the whole group; give the kernel a moment to
    // finish the processes off.
    std::vector<std::string> left;
    EXPECT_TRUE(sandbox::eventually(
        [&] {
            left = runningProcessesWith(FAKE_MARKERS);
            return left.empty();
        },
        2s))
        << testing::PrintToString(left);
}

std::string overTime(const std::string& source) {
    return "Status source " + source + ": no end within the time bound of 10 s";
}
std::string overCap(const std::string& source) {
    return "Status source " + source + ": output over the cap of 1048576 bytes";
}

void script(const std::string& body) { sandbox::writeFile(SCRIPT, shellScript(body), 0755); }
void gpsPage(const std::string& body) { sandbox::writeFile(GPS, shellScript(body), 0755); }

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceBounds,
    testing::Values(
        // Every query would hang: the first one over the bound ends the whole
        // report, rather than nine bounds one after the other.
        Overrun{"ScriptSleepsForever", "all", [] { script("echo '{\"Cell\":'; sleep 3141"); },
                overTime(SCRIPT + " mobile"), true},
        // A valid answer and a clean exit, but a background child keeps the
        // output open: the answer never ends.
        Overrun{"ScriptLeavesAChildHoldingTheOutput", "sys",
                [] { script("sleep 3141 &\necho '{\"Temperature\":41}'\nexit 0"); }, overTime(SCRIPT + " sys"), true},
        Overrun{"ScriptWritesOneGiB", "wifi", [] { script("head -c " + ONE_GIB + " /dev/zero"); },
                overCap(SCRIPT + " wifi"), false},
        Overrun{"ScriptWritesWithoutEnd", "eth", [] { script("cat /dev/zero"); }, overCap(SCRIPT + " lan 1"), false},
        // cat waits for a writer of the named pipe that never comes.
        Overrun{"SupplicantDumpNeverEnds", "loc",
                [] {
                    sandbox::makeDirs("/var/wifi");
                    ASSERT_EQ(::mkfifo(DUMP.c_str(), 0644), 0);
                },
                overTime("cat " + DUMP), true},
        // A sparse file: 1 GiB of zeros to read, none of it stored.
        Overrun{"SupplicantDumpOfOneGiB", "loc",
                [] {
                    sandbox::makeDirs("/var/wifi");
                    sandbox::writeFile(DUMP, "bssid=00:11:22:33:44:55\n");
                    ASSERT_EQ(::truncate(DUMP.c_str(), std::stoll(ONE_GIB)), 0);
                },
                overCap("cat " + DUMP), false},
        Overrun{"GpsPageNeverEnds", "loc", [] { gpsPage("echo 'Latitude: 47.5'; sleep 3141"); }, overTime(GPS), true},
        Overrun{"GpsPageWritesOneGiB", "loc", [] { gpsPage("head -c " + ONE_GIB + " /dev/zero"); }, overCap(GPS),
                false}),
    CaseName());

}  // namespace
}  // namespace status_e2e
