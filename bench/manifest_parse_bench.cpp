// Times parseReleaseManifest against CPython's json.loads (which validates nothing) on the same
// bytes, for two release manifests: one just under the 16 MiB limit of about 65,000 "replace"
// entries, and one of 200,000 entries, mostly "delete". Prints the median times, their ratio
// (ours / json.loads; below 1 is faster) and the peak memory each side needed while parsing.
//
// Fairness: json.loads's figure includes freeing the parsed result (the timed statement drops
// it), so ours includes destroying the returned manifest as well. The two sides take turns in
// blocks of rounds, so that other work on the machine weighs on both alike; besides the wall
// clock, each side's processor time is reported, which such work disturbs less.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/release_manifest.h"

namespace {

constexpr int kBlocks = 3;
constexpr int kRoundsPerBlock = 5;

std::string hex64(std::mt19937_64& rng) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(64, '0');
    for (char& c : text)
        c = digits[rng() & 15];
    return text;
}

std::string assetPath(std::mt19937_64& rng, int index) {
    static const char* const dirs[] = {
        "data/levels", "data/textures/terrain", "data/audio/music", "data/models/characters",
        "bin",         "data/shaders/dx11"};
    static const char* const kinds[] = {"dds", "pak", "ogg", "mdl", "dll", "cso"};
    const auto pick = rng() % 6;
    std::string path = dirs[pick];
    path += "/region_";
    path += std::to_string(rng() % 40);
    path += "/asset_";
    path += std::to_string(index);
    path += '.';
    path += kinds[pick];
    return path;
}

std::string header() {
    return R"({"schemaVersion":1,"releaseId":"2024.11.02-r3","publishedAt":"2024-11-02T10:00:00Z",)"
           R"("keyId":"zarn-integrity-r2","minimumUpdaterVersion":"1.1.5",)"
           R"("launchExecutable":"Zarn.exe","files":[)";
}

std::string replaceEntry(std::mt19937_64& rng, const std::string& path) {
    const std::string digest = hex64(rng);
    std::string entry = R"({"action":"replace","path":")";
    entry += path;
    entry += R"(","url":"objects/)";
    entry.append(digest, 0, 2);
    entry += '/';
    entry += digest;
    entry += R"(","size":)";
    entry += std::to_string(rng() % 50'000'000);
    entry += R"(,"sha256":")";
    entry += digest;
    entry += R"(","role":"asset"})";
    return entry;
}

// About 65,000 replace entries, just under 16 MiB.
std::string largeReplaceManifest() {
    std::mt19937_64 rng(1);
    std::string json = header() + replaceEntry(rng, "Zarn.exe");
    for (int i = 0;; ++i) {
        const std::string entry = replaceEntry(rng, assetPath(rng, i));
        if (json.size() + 1 + entry.size() + 2 > dorevodar::kReleaseManifestMaxBytes)
            break;
        json += ',';
        json += entry;
    }
    return json + "]}";
}

// 200,000 entries: one in twenty replaces a file, the rest delete old ones.
std::string manyDeletesManifest() {
    std::mt19937_64 rng(2);
    std::string json = header() + replaceEntry(rng, "Zarn.exe");
    for (int i = 1; i < 200000; ++i) {
        if (i % 20 == 0) {
            json += ',';
            json += replaceEntry(rng, assetPath(rng, i));
        } else {
            json += R"(,{"action":"delete","path":"data/legacy/chunk_)";
            json += std::to_string(i % 97);
            json += "/old_";
            json += std::to_string(i);
            json += R"(.bin"})";
        }
    }
    return json + "]}";
}

struct Round {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of processor time of the whole process
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atoll(line.c_str() + field.size() + 1) * 1024;
    }
    return -1;
}

// Resets the peak resident size to the current one; false where the system cannot.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Peak growth of the resident size while `work` runs, in bytes; -1 when it cannot be measured.
template <typename Work>
long long peakGrowth(Work work) {
    const long long before = statusBytes("VmRSS");
    const bool measurable = before >= 0 && resetPeak();
    work();
    return measurable ? statusBytes("VmHWM") - before : -1;
}

void parseOnce(const std::string& json, std::size_t& files, std::vector<Round>& rounds) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = processSeconds();
    {
        const auto manifest = dorevodar::parseReleaseManifest(json);
        files = manifest.files.size();
    }
    rounds.push_back(
        {std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(),
         processSeconds() - cpuStart});
}

// Runs `count` rounds of json.loads on the file in one interpreter; appends them and sets
// `peak` to the interpreter's peak growth during them. False when Python could not be run.
bool pythonRounds(const std::filesystem::path& path, int count, std::vector<Round>& rounds,
                  long long& peak) {
    const char* python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script =
        "import json,sys,time\n"
        "def status(f):\n"
        "    for l in open('/proc/self/status'):\n"
        "        if l.startswith(f+':'): return int(l.split()[1])*1024\n"
        "    return -1\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "before=status('VmRSS')\n"
        "try:\n"
        "    open('/proc/self/clear_refs','w').write('5')\n"
        "except OSError:\n"
        "    before=-1\n"
        "for _ in range(int(sys.argv[2])):\n"
        "    w=time.perf_counter(); c=time.process_time(); json.loads(data)\n"
        "    print(time.perf_counter()-w, time.process_time()-c)\n"
        "print(status('VmHWM')-before if before>=0 else -1)\n";
    const std::string command = std::string(python) + " -c \"" + script + "\" " + path.string() +
                                " " + std::to_string(count);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        Round round;
        ok = std::fscanf(pipe, "%lf %lf", &round.wall, &round.cpu) == 2;
        rounds.push_back(round);
    }
    ok = ok && std::fscanf(pipe, "%lld", &peak) == 1;
    return ::pclose(pipe) == 0 && ok;
}

std::string mib(long long bytes) {
    if (bytes < 0)
        return "n/a";
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << static_cast<double>(bytes) / 1048576.0 << " MiB";
    return text.str();
}

}  // namespace

int main() {
    const struct {
        const char* name;
        std::string json;
    } cases[] = {{"65k replace entries, just under 16 MiB", largeReplaceManifest()},
                 {"200k entries, mostly delete", manyDeletesManifest()}};
    bool allFaster = true;
    for (const auto& c : cases) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("tollane-bench-manifest-" + std::to_string(::getpid()) + ".json");
        std::ofstream(path, std::ios::binary)
            .write(c.json.data(), static_cast<std::streamsize>(c.json.size()));

        std::size_t files = 0;
        std::vector<Round> ours;
        std::vector<Round> python;
        long long oursPeak = 0;
        long long pythonPeak = 0;
        bool pythonRan = true;
        for (int block = 0; block < kBlocks; ++block) {
            const long long growth = peakGrowth([&] {
                for (int i = 0; i < kRoundsPerBlock; ++i)
                    parseOnce(c.json, files, ours);
            });
            oursPeak = growth < 0 || oursPeak < 0 ? -1 : std::max(oursPeak, growth);
            long long peak = -1;
            pythonRan = pythonRan && pythonRounds(path, kRoundsPerBlock, python, peak);
            pythonPeak = peak < 0 || pythonPeak < 0 ? -1 : std::max(pythonPeak, peak);
        }
        std::filesystem::remove(path);

        std::vector<double> oursWall, oursCpu, pythonWall, pythonCpu;
        for (const Round& r : ours) {
            oursWall.push_back(r.wall);
            oursCpu.push_back(r.cpu);
        }
        for (const Round& r : python) {
            pythonWall.push_back(r.wall);
            pythonCpu.push_back(r.cpu);
        }
        std::printf("%s: %.2f MiB, %zu files, %d rounds each\n", c.name,
                    static_cast<double>(c.json.size()) / 1048576.0, files,
                    kBlocks * kRoundsPerBlock);
        if (!pythonRan) {
            std::printf("  python3 could not be run\n");
            allFaster = false;
            continue;
        }
        const double ratio = median(oursWall) / median(pythonWall);
        allFaster = allFaster && ratio <= 1.0;
        std::printf(
            "  wall time: parseReleaseManifest %.1f ms, json.loads %.1f ms, ratio %.2f "
            "(goal <= 1.00)\n",
            median(oursWall) * 1e3, median(pythonWall) * 1e3, ratio);
        std::printf(
            "  processor time: parseReleaseManifest %.1f ms, json.loads %.1f ms, ratio %.2f\n",
            median(oursCpu) * 1e3, median(pythonCpu) * 1e3, median(oursCpu) / median(pythonCpu));
        std::printf("  peak memory growth while parsing: parseReleaseManifest %s, json.loads %s\n",
                    mib(oursPeak).c_str(), mib(pythonPeak).c_str());
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS of this process: %.1f MiB (both manifests held in memory)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("goal %s\n", allFaster ? "met" : "NOT met");
    return 0;
}
