// Times parseReleaseManifest against CPython's json.loads (which validates nothing) on the same
// bytes, for two release manifests: one just under the 16 MiB limit of about 65,000 "replace"
// entries, and one of 200,000 entries, mostly "delete". Prints the median times, their ratio
// (ours / json.loads; below 1 is faster) and this process's peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "manifest/release_manifest.h"

namespace {

constexpr int kRounds = 7;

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
    return std::string(dirs[pick]) + "/region_" + std::to_string(rng() % 40) + "/asset_" +
           std::to_string(index) + "." + kinds[pick];
}

std::string header() {
    return R"({"schemaVersion":1,"releaseId":"2024.11.02-r3","publishedAt":"2024-11-02T10:00:00Z",)"
           R"("keyId":"zarn-integrity-r2","minimumUpdaterVersion":"1.1.5",)"
           R"("launchExecutable":"Zarn.exe","files":[)";
}

std::string replaceEntry(std::mt19937_64& rng, const std::string& path) {
    const std::string digest = hex64(rng);
    return R"({"action":"replace","path":")" + path + R"(","url":"objects/)" + digest.substr(0, 2) +
           "/" + digest + R"(","size":)" + std::to_string(rng() % 50'000'000) + R"(,"sha256":")" +
           digest + R"(","role":"asset"})";
}

// About 65,000 replace entries, just under 16 MiB.
std::string largeReplaceManifest() {
    std::mt19937_64 rng(1);
    std::string json = header() + replaceEntry(rng, "Zarn.exe");
    for (int i = 0;; ++i) {
        std::string entry = "," + replaceEntry(rng, assetPath(rng, i));
        if (json.size() + entry.size() + 2 > dorevodar::kReleaseManifestMaxBytes)
            break;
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
            json += "," + replaceEntry(rng, assetPath(rng, i));
        } else {
            json += R"(,{"action":"delete","path":"data/legacy/chunk_)" + std::to_string(i % 97) +
                    "/old_" + std::to_string(i) + R"(.bin"})";
        }
    }
    return json + "]}";
}

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double oursSeconds(const std::string& json, std::size_t& files) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto manifest = dorevodar::parseReleaseManifest(json);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        files = manifest.files.size();
    }
    return medianOf(times);
}

double pythonSeconds(const std::string& json) {
    const auto path = std::filesystem::temp_directory_path() / "tollane-bench-manifest.json";
    std::ofstream(path, std::ios::binary)
        .write(json.data(), static_cast<std::streamsize>(json.size()));
    const char* python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command =
        std::string(python) +
        " -c \"import json,sys,time\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "t=[]\n"
        "for _ in range(" +
        std::to_string(kRounds) +
        "):\n"
        "    s=time.perf_counter(); json.loads(data); t.append(time.perf_counter()-s)\n"
        "t.sort(); print(t[len(t)//2])\" " +
        path.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = -1;
    if (pipe != nullptr)
        ::pclose(pipe);
    std::filesystem::remove(path);
    return seconds;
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
        std::size_t files = 0;
        const double ours = oursSeconds(c.json, files);
        const double python = pythonSeconds(c.json);
        const double ratio = ours / python;
        allFaster = allFaster && python > 0 && ratio <= 1.0;
        std::printf(
            "%s: %.2f MiB, %zu files\n  parseReleaseManifest %.1f ms, json.loads %.1f ms, "
            "ratio %.2f (goal <= 1.00)\n",
            c.name, static_cast<double>(c.json.size()) / 1048576.0, files, ours * 1e3, python * 1e3,
            ratio);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS of this process: %.1f MiB (both manifests held in memory)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("goal %s\n", allFaster ? "met" : "NOT met");
    return 0;
}
