// The plan phase of InstallTransaction::install on its own, without process start, network or
// manifest parsing: every file of an install directory is listed in an in-memory manifest with
// its true size and digest, so the install compares them all and has nothing to do. Timed in
// rounds against a reference loop that hashes the same files the way `openssl dgst -sha256`
// does (open, 8 KiB reads, EVP SHA-256, close), alternating which goes first. Driven by
// plan_bench.sh.
//
//   plan_bench make DIR FILES MIB   writes a tree like the install benchmark's: FILES files of
//                                   mixed sizes, MIB MiB in all, in 100 folders
//   plan_bench run DIR ROUNDS       prints per round "ours_cpu_s reference_cpu_s ours_wall_s
//                                   reference_wall_s" and then the medians and ratios
//   plan_bench once DIR             one plan only (for callgrind or perf)
#include <fcntl.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "install/install_transaction.h"
#include "integrity/sha256.h"
#include "net/request_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace dorevodar;

double clockSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Times {
    double cpu = 0;
    double wall = 0;
};

template <typename Work>
Times measure(Work&& work) {
    const double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall = clockSeconds(CLOCK_MONOTONIC);
    work();
    return {clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu, clockSeconds(CLOCK_MONOTONIC) - wall};
}

// The install benchmark's "mixed" layout: 80% small (1-64 KiB), 19% medium (64 KiB - 1 MiB)
// scaled into at most half the bytes, 1% large files sharing the rest.
void makeTree(const fs::path& root, std::size_t files, std::uint64_t mib) {
    std::mt19937_64 random(1);
    const auto uniform = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    const std::uint64_t total = mib << 20;
    const std::size_t small = files * 80 / 100;
    const std::size_t large = std::max<std::size_t>(1, files / 100);
    const std::size_t medium = files - small - large;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < small; ++i)
        sizes.push_back(uniform(1024, 65536));
    for (std::size_t i = 0; i < medium; ++i)
        sizes.push_back(uniform(65536, 1048576));
    std::uint64_t sum = 0;
    for (const std::uint64_t size : sizes)
        sum += size;
    if (sum > total / 2) {
        const double scale = static_cast<double>(total / 2) / static_cast<double>(sum);
        sum = 0;
        for (std::uint64_t& size : sizes) {
            size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(size * scale));
            sum += size;
        }
    }
    const std::uint64_t rest = total - sum;
    for (std::size_t i = 0; i < large; ++i)
        sizes.push_back(rest / large + (i + 1 == large ? rest % large : 0));
    std::shuffle(sizes.begin(), sizes.end(), random);

    std::vector<char> block(8 << 20);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "dir%02zu/file%05zu.bin", i % 100, i);
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t left = sizes[i]; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            for (std::size_t j = 0; j < n; j += 8) {
                const std::uint64_t word = random();
                std::copy_n(reinterpret_cast<const char*>(&word), std::min<std::size_t>(8, n - j),
                            block.data() + j);
            }
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

// Every regular file below `root` outside the transaction directory, with its digest.
ReleaseManifest manifestOf(const fs::path& root) {
    ReleaseManifest manifest;
    manifest.releaseId = u"plan-bench";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_directory() && it->path().filename() == ".zarn-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        std::u16string path = *utf8ToUtf16(fs::relative(it->path(), root).string());
        std::replace(path.begin(), path.end(), u'/', u'\\');
        ManifestFile file;
        file.path = path;
        file.url = u"objects/unused";
        file.size = it->file_size();
        file.sha256 = sha256OfFile(*utf8ToUtf16(it->path().string()));
        manifest.files.push_back(std::move(file));
    }
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    return manifest;
}

struct Plan {
    fs::path root;
    ReleaseManifest manifest;
    RequestEngine engine{[] {
        RequestEngineConfig config;
        config.allowedHosts = {u"localhost"};
        return config;
    }()};
    std::vector<std::string> nativePaths;  // for the reference loop
    std::atomic<std::uint64_t> reports{0};
};

void runPlan(Plan& plan) {
    InstallOptions options;
    options.cdnOrigin = u"https://localhost";
    options.fetch = [](const std::u16string&, const std::u16string&, std::uint64_t,
                       const ProgressSink&, CancelFlag) -> Sha256Digest {
        throw std::runtime_error("the plan found a file to download");
    };
    InstallTransaction transaction(*utf8ToUtf16(plan.root.string()), plan.engine,
                                   std::move(options));
    // The session hands every report on to the window; counting stands in for that.
    const ProgressSink progress = [&plan](const Progress&) { ++plan.reports; };
    if (transaction.install(plan.manifest, progress, nullptr).changed)
        throw std::runtime_error("the plan changed the install");
}

// What `openssl dgst -sha256 FILE...` does per file.
void runReference(const Plan& plan) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const EVP_MD* sha256 = EVP_sha256();
    std::vector<unsigned char> buffer(8192);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (const std::string& path : plan.nativePaths) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        EVP_DigestInit_ex(context, sha256, nullptr);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
        }
        EVP_DigestFinal_ex(context, digest, &length);
        ::close(fd);
    }
    EVP_MD_CTX_free(context);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "make" && argc == 5) {
            makeTree(argv[2], std::stoul(argv[3]), std::stoull(argv[4]));
            return 0;
        }
        if ((command == "run" && argc == 4) || (command == "once" && argc == 3)) {
            Plan plan;
            plan.root = fs::absolute(argv[2]);
            plan.manifest = manifestOf(plan.root);
            for (const ManifestFile& file : plan.manifest.files) {
                std::string native = *utf16ToUtf8(file.path);
                std::replace(native.begin(), native.end(), '\\', '/');
                plan.nativePaths.push_back((plan.root / native).string());
            }
            if (command == "once") {
                runPlan(plan);
                return 0;
            }
            const int rounds = std::stoi(argv[3]);
            std::vector<double> oursCpu, refCpu, oursWall, refWall;
            for (int round = 0; round < rounds; ++round) {
                Times ours, reference;
                if (round % 2 == 0) {
                    ours = measure([&] { runPlan(plan); });
                    reference = measure([&] { runReference(plan); });
                } else {
                    reference = measure([&] { runReference(plan); });
                    ours = measure([&] { runPlan(plan); });
                }
                oursCpu.push_back(ours.cpu);
                refCpu.push_back(reference.cpu);
                oursWall.push_back(ours.wall);
                refWall.push_back(reference.wall);
                std::printf(
                    "round %d: plan %.3f s CPU %.3f s wall; reference %.3f s CPU %.3f s wall\n",
                    round + 1, ours.cpu, ours.wall, reference.cpu, reference.wall);
            }
            std::printf("files %zu, reports %llu\n", plan.manifest.files.size(),
                        static_cast<unsigned long long>(plan.reports.load()));
            std::printf("median CPU: plan %.3f s, reference %.3f s, ratio %.3f\n", median(oursCpu),
                        median(refCpu), median(oursCpu) / median(refCpu));
            std::printf("median wall: plan %.3f s, reference %.3f s, ratio %.3f\n",
                        median(oursWall), median(refWall), median(oursWall) / median(refWall));
            return 0;
        }
        std::fprintf(stderr, "usage: plan_bench make DIR FILES MIB | run DIR ROUNDS | once DIR\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plan_bench: %s\n", error.what());
        return 1;
    }
}
