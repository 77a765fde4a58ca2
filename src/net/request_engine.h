// The request engine: every HTTPS request of a run goes through it. It proves the address,
// counts attempts and recovery time per object, honours the server-imposed wait shared by the
// whole process, backs off and retries, falls back from IPv4 to dual stack, and reports every
// attempt outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/progress.h"
#include "net/connection_mode.h"
#include "net/network_error.h"

namespace dorevodar {

// Process-wide network state that outlives a run: the server's "not before" tick and the IPv4
// fallback switch. Lock-free; notBeforeTick only ever rises.
struct NetworkGate {
    std::atomic<std::uint64_t> notBeforeTick{0};
    std::atomic<bool> ipv4Failed{false};

    // Raises notBeforeTick to `tick` unless it is already later (compare-and-swap loop).
    void raiseNotBefore(std::uint64_t tick);
};

using DiagnosticSink = std::function<void(const std::u16string&)>;
using CancelFlag = const std::atomic<bool>*;

struct RequestEngineConfig {
    std::vector<std::u16string> allowedHosts;
    ConnectionMode mode = 0;
    std::shared_ptr<NetworkGate> gate;
    DiagnosticSink diagnosticSink;
    ProgressSink progressSink;
    std::uint32_t resolveTimeoutMs = 10000;
    std::uint32_t connectTimeoutMs = 15000;
    std::uint32_t sendTimeoutMs = 30000;
    std::uint32_t receiveTimeoutMs = 30000;
    std::uint32_t firstBackoffMs = 2000;
    std::uint32_t laterBackoffMs = 5000;
    std::uint64_t recoveryBudgetMs = 120000;
};

// One attempt: (attempt number 1-3, productive milliseconds accumulator, observation record).
// Returns on success, throws on failure.
using AttemptFn = std::function<void(unsigned int, unsigned long long&, NetworkFailure&)>;

class RequestEngine {
public:
    explicit RequestEngine(RequestEngineConfig config);

    // url: on an allowed host; cancel: the run's flag or null; attempt: moves the bytes.
    void execute(const std::u16string& url, CancelFlag cancel, const AttemptFn& attempt);
    // Fetches at most `limit` bytes into memory.
    std::vector<unsigned char> fetchToMemory(const std::u16string& url, std::uint32_t limit,
                                             CancelFlag cancel);
    // Fetches exactly `expectedSize` bytes into the staging file at `stagingPath`.
    void fetchToFile(const std::u16string& url, const std::u16string& stagingPath,
                     std::uint64_t expectedSize, const ProgressSink& progress, CancelFlag cancel);

    const RequestEngineConfig& config() const { return config_; }
    NetworkGate& gate() const { return *config_.gate; }
    // recoveryBudgetMs minus the budget the object of `url` has used (its key must exist).
    std::uint64_t remainingBudgetMs(const std::u16string& url) const;
    NetworkContext networkContext() const;

private:
    struct ObjectAttempts {
        std::uint32_t attempts = 0;
        std::uint64_t budgetUsedMs = 0;
    };

    RequestEngineConfig config_;
    std::map<std::u16string, ObjectAttempts> objects_;
    std::uint32_t requestCounter_ = 0;
};

}  // namespace dorevodar
