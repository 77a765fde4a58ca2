// Download throughput of one transport through the real request engine, for
// bench/windows_transports_bench.sh (which runs it under Wine):
//
//   transport_bench big   URL SIZE OUT ROUNDS --mode MODE    fetchToFile of an object of exactly
//                                                             SIZE bytes into OUT, ROUNDS times
//   transport_bench small URL_PREFIX COUNT --mode MODE        fetchToMemory of URL_PREFIX + i
//                                                             for i = 0 .. COUNT-1
//
// Each run prints one line per round: "seconds bytes". The mode picks the transport as the
// updater does: "auto" the system transport (WinHTTP on Windows), "ipv4" libcurl. The server's
// certificate must be trusted by the system (on Windows: the Root store).
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/connection_mode.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "net/network_error.h"
#include "net/request_engine.h"

namespace {

using dorevodar::ConnectionMode;
using dorevodar::RequestEngine;
using dorevodar::RequestEngineConfig;

bool parseCount(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::u16string wideOrThrow(std::string_view text) {
    const auto wide = dorevodar::utf8ToUtf16(text);
    if (!wide)
        throw std::runtime_error("argument is not valid UTF-8");
    return *wide;
}

RequestEngine makeEngine(const std::u16string& url, ConnectionMode mode) {
    RequestEngineConfig config;
    config.allowedHosts = {dorevodar::crackDownloadUrl(url).host};
    config.mode = mode;
    // Trust comes from the system only.
    config.extraCaFile.clear();
    return RequestEngine(std::move(config));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage() {
    std::cerr << "usage: transport_bench big URL SIZE OUT ROUNDS --mode auto|ipv4|direct|system\n"
                 "       transport_bench small URL_PREFIX COUNT --mode auto|ipv4|direct|system\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 4 || std::string_view(argv[argc - 2]) != "--mode")
            return usage();
        const auto mode =
            dorevodar::connectionModeFromName(wideOrThrow(argv[argc - 1]));
        if (!mode)
            return usage();
        const std::string_view command = argv[1];
        if (command == "big" && argc == 8) {
            const std::u16string url = wideOrThrow(argv[2]);
            const std::u16string out = wideOrThrow(argv[4]);
            std::uint64_t size = 0, rounds = 0;
            if (!parseCount(argv[3], size) || !parseCount(argv[5], rounds) || rounds == 0)
                return usage();
            for (std::uint64_t i = 0; i < rounds; ++i) {
                RequestEngine engine = makeEngine(url, *mode);
                const auto start = std::chrono::steady_clock::now();
                engine.fetchToFile(url, out, size, {}, nullptr);
                std::printf("%.3f %llu\n", secondsSince(start), static_cast<unsigned long long>(size));
                std::fflush(stdout);
            }
            return 0;
        }
        if (command == "small" && argc == 6) {
            const std::string prefix = argv[2];
            std::uint64_t count = 0;
            if (!parseCount(argv[3], count) || count == 0)
                return usage();
            RequestEngine engine = makeEngine(wideOrThrow(prefix), *mode);
            std::uint64_t bytes = 0;
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < count; ++i)
                bytes += engine.fetchToMemory(wideOrThrow(prefix + std::to_string(i)), 1 << 20,
                                              nullptr)
                             .size();
            std::printf("%.3f %llu\n", secondsSince(start), static_cast<unsigned long long>(bytes));
            return 0;
        }
        return usage();
    } catch (const dorevodar::NetworkError& error) {
        const auto code = dorevodar::classifyFailure(error.failure);
        std::cerr << "network failure: " << dorevodar::utf16ToUtf8(code.code).value_or("?")
                  << " systemError=" << error.failure.systemError << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
}
