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
#include <mutex>
#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/progress.h"
#include "integrity/sha256.h"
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
    ConnectionMode mode = ConnectionMode::Direct;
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
    // Longest wait from request start until the final response headers are accepted.
    std::uint32_t headerLimitMs = 20000;
    // Extra trusted CA certificates (PEM) on top of the system's; the build setting by default,
    // empty in release builds.
    std::string extraCaFile = build::kExtraCaFile;
};

// One attempt: (attempt number 1-3, productive milliseconds accumulator, observation record).
// Returns on success, throws on failure.
using AttemptFn = std::function<void(unsigned int, unsigned long long&, NetworkFailure&)>;

// Whether a failed attempt may be retried: failure: the attempt's record; attempts: attempts of
// the object so far; remainingSeconds: whole seconds left of the object's recovery budget.
bool isRetryable(const NetworkFailure& failure, std::uint32_t attempts,
                 std::uint64_t remainingSeconds);

class RequestEngine {
public:
    explicit RequestEngine(RequestEngineConfig config);

    // url: on an allowed host; cancel: the run's flag or null; attempt: moves the bytes.
    // Returns once an attempt succeeded; throws PatchError for a refused URL or whatever
    // PatchError an attempt throws, NetworkError/HttpStatusError when the request finally fails.
    void execute(const std::u16string& url, CancelFlag cancel, const AttemptFn& attempt);

    // The two fetches bind the download attempts of staged_download.cpp, where they are
    // defined: the attempts sit above the transports and the engine.
    //
    // Fetches at most `limit` bytes into memory.
    std::vector<unsigned char> fetchToMemory(const std::u16string& url, std::uint32_t limit,
                                             CancelFlag cancel);
    // Fetches exactly `expectedSize` bytes into the staging file at `stagingPath`; progress may
    // be empty. Returns the SHA-256 of the staged bytes, computed while they were written.
    Sha256Digest fetchToFile(const std::u16string& url, const std::u16string& stagingPath,
                     std::uint64_t expectedSize, const ProgressSink& progress, CancelFlag cancel);

    const RequestEngineConfig& config() const { return config_; }
    NetworkGate& gate() const { return *config_.gate; }
    // recoveryBudgetMs minus the budget the object of `url` has used (its key must exist).
    std::uint64_t remainingBudgetMs(const std::u16string& url) const;
    NetworkContext networkContext() const;

private:
    // Atomic because the downloads of one release run on several threads, and two entries of a
    // release may name the same object.
    struct ObjectAttempts {
        std::atomic<std::uint32_t> attempts{0};
        std::atomic<std::uint64_t> budgetUsedMs{0};
    };

    // Waits `durationMs` in slices of at most 100 ms, showing the countdown; the time waited is
    // charged to `object`. Throws the cancellation NetworkError when `cancel` is set.
    void countdown(std::uint64_t durationMs, ObjectAttempts& object, CancelFlag cancel);
    // Fills the engine's fields of `record` and hands its report to the diagnostic sink.
    void report(NetworkFailure& record, const std::u16string& requestId,
                const std::u16string& objectKind) const;

    RequestEngineConfig config_;
    // Guards the object map and the request counter: requests may run on several threads at
    // once (the downloads of a release). Entries are never removed, so a reference to one stays
    // valid without the lock.
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    std::map<std::u16string, ObjectAttempts> objects_;
    std::uint32_t requestCounter_ = 0;
};

}  // namespace dorevodar
