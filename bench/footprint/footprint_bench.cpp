// footprint_bench [--armhf BUILD_DIR] [--checkins N]
//
// What the add-on takes on a router, as tables that README.md quotes:
//
// - each program's stripped size (as packed into the add-on package) and the
//   shared libraries it names (NEEDED), for this build (x86-64) and for the
//   router's armhf build when there is one (BUILD_DIR, by default
//   build-armhf in the source tree: scripts/build-armhf.sh);
// - the sizes of the add-on and the self-update packages;
// - the agent's resident memory (VmRSS) and the memory only it holds
//   (Private_Dirty: its heap, stacks and written data, which no other
//   process shares) after N idle check-ins over HTTP and over HTTPS, beside a
//   bare libcurl loop that makes the same N requests in the same run; and
//   the watchdog's while it waits.
//
// Memory is measured for this build's programs only: under qemu-user an ARM
// program's figures would be the emulator's. Programs run with the test shim,
// as everything the sandbox starts. Runs inside the router sandbox (the
// agent's paths are fixed): `cmake --build . --target bench_footprint`;
// outside it only the sizes are printed.
#include <curl/curl.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/test_http_server.h"
#include "sandbox/agent_launcher.h"
#include "sandbox/shim.h"

namespace {

const char* const PROGRAMS[] = {"kivclient", "kivstatus", "kivwatcher"};

// ---------------------------------------------------------------------------
// Sizes and libraries

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string quoted(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string firstMatch(const std::string& pattern) {
    glob_t g{};
    std::string found;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    ::globfree(&g);
    return found;
}

// Size of a member of a .tar.gz, as `tar -tv` lists it ("perm owner size date time name").
long long memberSize(const std::string& archive, const std::string& member) {
    std::istringstream lines(commandOutput("tar -tvzf " + quoted(archive) + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string perm;
        std::string owner;
        long long size = -1;
        std::string date;
        std::string time;
        std::string name;
        if (words >> perm >> owner >> size >> date >> time >> name && name == member) return size;
    }
    return -1;
}

// The NEEDED entries of an ELF file, through readelf (GNU readelf reads the
// files of every architecture).
std::string neededLibraries(const std::string& program) {
    std::istringstream lines(commandOutput("readelf -d " + quoted(program) + " 2>/dev/null"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        out += (out.empty() ? "" : ", ") + line.substr(open + 1, close - open - 1);
    }
    return out.empty() ? "-" : out;
}

// CMAKE_BUILD_TYPE of a configured build directory.
std::string buildType(const std::string& dir) {
    std::ifstream cache(dir + "/CMakeCache.txt");
    const std::string entry = "CMAKE_BUILD_TYPE:STRING=";
    for (std::string line; std::getline(cache, line);) {
        if (line.rfind(entry, 0) == 0) return line.substr(entry.size());
    }
    return "?";
}

struct Build {
    std::string name;  // "x86-64", "armhf"
    std::string dir;
    std::string addon;  // the packages
    std::string update;
};

std::string programPath(const Build& b, const std::string& program) {
    const char* sub = program == "kivclient" ? "agent" : program == "kivstatus" ? "status" : "watcher";
    return b.dir + "/" + sub + "/" + program;
}

bool printSizes(const Build& b) {
    const std::string& addon = b.addon;
    const std::string& update = b.update;
    if (fileSize(addon) < 0) {
        std::printf("%s: no build with packages in %s\n\n", b.name.c_str(), b.dir.c_str());
        return false;
    }
    std::printf("%s, %s build (%s)\n\n", b.name.c_str(), buildType(b.dir).c_str(), b.dir.c_str());
    std::printf("| program | stripped bytes | NEEDED |\n|---|---:|---|\n");
    for (const char* p : PROGRAMS) {
        std::printf("| %s | %lld | %s |\n", p, memberSize(addon, std::string("opt/kivclient/") + p),
                    neededLibraries(programPath(b, p)).c_str());
    }
    std::printf("| add-on package | %lld | %s |\n", fileSize(addon), addon.substr(addon.rfind('/') + 1).c_str());
    std::printf("| self-update package | %lld | %s |\n\n", fileSize(update),
                update.substr(update.rfind('/') + 1).c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Memory

struct Memory {
    long long rssKiB = -1;
    long long privateDirtyKiB = -1;
};

long long fieldKiB(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    }
    return -1;
}

Memory memoryOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {fieldKiB(proc + "/status", "VmRSS"), fieldKiB(proc + "/smaps_rollup", "Private_Dirty")};
}

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

// footprint_bench --client URL REQUESTS: the bare libcurl loop.
int bareClient(const std::string& url, int requests) {
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
    for (int i = 0; i < requests; ++i) {
        if (curl_easy_perform(h) != CURLE_OK) return 1;
    }
    curl_easy_cleanup(h);
    return 0;
}

// Counts check-ins and samples the memory of the process that makes them
// when the last one of the window arrives: it is waiting for the answer.
struct Sampler {
    int checkins = 0;
    std::atomic<pid_t> pid{0};
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    Memory memory;

    void arrived() {
        if (++seen == checkins) {
            memory = memoryOf(pid);
            done = true;
        }
    }
};

testnet::Handler platform(Sampler& sampler) {
    return [&sampler](testnet::Exchange& ex) {
        ex.readWholeBody();
        if (ex.target().rfind("/api/devices/login", 0) == 0) {
            ex.respond(200, R"({"ResponseMessage":"Success","AuthenticationToken":"tok"})");
        } else if (ex.target().rfind("/api/devices/checkin", 0) == 0) {
            sampler.arrived();
            ex.respond(200, "\"NoActivity\"");
        } else {
            ex.respond(404, "{}");
        }
    };
}

bool measureCheckins(const char* self, bool tls, bool agent, int checkins, Memory& out) {
    Sampler sampler;
    sampler.checkins = checkins;
    testnet::ServerOptions options;
    options.tls = tls;
    testnet::HttpServer server(platform(sampler), options);
    std::unique_ptr<sandbox::Process> process;
    if (agent) {
        sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
        layout.connType = tls ? "https" : "http";
        layout.port = std::to_string(server.port());
        layout.sleep = "0";
        sandbox::installAgent(layout);
        process = sandbox::startAgent();
    } else {
        const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) +
                                "/api/devices/checkin?deviceuuid=U1&token=tok";
        process = std::make_unique<sandbox::Process>(
            std::vector<std::string>{self, "--client", url, std::to_string(checkins)}, sandbox::Shim{}.environment());
    }
    sampler.pid = process->pid();
    const bool ok = sandbox::eventually([&] { return sampler.done.load(); }, std::chrono::seconds(120));
    process->stop();
    out = sampler.memory;
    return ok && out.rssKiB > 0;
}

bool measureWatcher(Memory& out) {
    sandbox::installFile(KIV_WATCHER_BINARY, "/opt/kivclient/kivwatcher");
    sandbox::Shim shim;
    shim.realPauses = true;  // it waits as on the router
    sandbox::Process watcher({"/opt/kivclient/kivwatcher"}, shim.environment());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first check is made at once
    out = memoryOf(watcher.pid());
    watcher.stop();
    return out.rssKiB > 0;
}

std::string kib(long long v) { return v < 0 ? "?" : std::to_string(v) + " KiB"; }

int printMemory(const char* self, int checkins) {
    // The agent's syslog lines are read as a syslog daemon would.
    sandbox::SyslogSink syslog;
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining)
            syslog.waitFor([](const sandbox::SyslogRecord&) { return false; }, std::chrono::milliseconds(50));
    });
    Memory m[2][2];  // [agent, bare][http, https]
    bool ok = true;
    for (int tls = 0; tls < 2 && ok; ++tls) {
        for (int bare = 0; bare < 2 && ok; ++bare)
            ok = measureCheckins(self, tls == 1, bare == 0, checkins, m[bare][tls]);
    }
    Memory watcher;
    ok = ok && measureWatcher(watcher);
    draining = false;
    drain.join();
    if (!ok) {
        std::fprintf(stderr, "footprint_bench: a memory measurement failed\n");
        return 1;
    }
    std::printf("Memory (x86-64) after %d idle check-ins, with the test shim\n\n", checkins);
    std::printf("| process | HTTP VmRSS | HTTP Private_Dirty | HTTPS VmRSS | HTTPS Private_Dirty |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    const char* rows[2] = {"kivclient", "bare libcurl loop"};
    for (int r = 0; r < 2; ++r) {
        std::printf("| %s | %s | %s | %s | %s |\n", rows[r], kib(m[r][0].rssKiB).c_str(),
                    kib(m[r][0].privateDirtyKiB).c_str(), kib(m[r][1].rssKiB).c_str(),
                    kib(m[r][1].privateDirtyKiB).c_str());
    }
    std::printf("| kivwatcher (waiting) | %s | %s | | |\n\n", kib(watcher.rssKiB).c_str(),
                kib(watcher.privateDirtyKiB).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client") return bareClient(argv[2], std::atoi(argv[3]));
    std::string armhfDir = KIV_SOURCE_DIR "/build-armhf";
    int checkins = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--armhf" && i + 1 < argc) {
            armhfDir = argv[++i];
        } else if (a == "--checkins" && i + 1 < argc) {
            checkins = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--armhf BUILD_DIR] [--checkins N]\n", argv[0]);
            return 2;
        }
    }
    printSizes({"x86-64", KIV_BUILD_DIR, KIV_ADDON_ARCHIVE, KIV_UPDATE_ARCHIVE});
    printSizes({"armhf", armhfDir, firstMatch(armhfDir + "/packaging/kivclient-[0-9]*-armhf.tar.gz"),
                firstMatch(armhfDir + "/packaging/kivclient-update-*-armhf.tar.gz")});
    if (!sandbox::inside()) {
        std::printf("Memory: run inside the router sandbox (cmake --build . --target bench_footprint)\n");
        return 0;
    }
    sandbox::resetRouter();
    return printMemory(argv[0], checkins);
}
