// The update session: the body of one update run on the worker thread. It carries the run from
// the recovery of an interrupted install to exactly one outcome message: settle an interrupted
// self-update, roll back an interrupted commit, check the updater channel, fetch and verify the
// signed release manifest, refuse a release that needs a newer updater, install, report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/build_config.h"
#include "core/progress.h"
#include "install/install_transaction.h"
#include "net/connection_mode.h"
#include "net/request_engine.h"

namespace dorevodar {

class SelfUpdateContext;

// Message numbers of the run's messages (WM_APP + 1 ... WM_APP + 5); the window may dispatch on
// them.
inline constexpr std::uint32_t MSG_PROGRESS = 0x8001;
inline constexpr std::uint32_t MSG_SUCCEEDED = 0x8002;
inline constexpr std::uint32_t MSG_FAILED = 0x8003;
inline constexpr std::uint32_t MSG_HANDED_OFF = 0x8004;
inline constexpr std::uint32_t MSG_NETWORK_LOG = 0x8005;

// The end of a successful run.
struct SessionSuccess {
    InstallResult result;
    // The install directory of the run, where the game is launched from.
    std::u16string installDirectory;
};

// The end of a failed or cancelled run.
struct SessionFailure {
    // One sentence: the diagnostic title of a network failure, or the exception's message.
    std::u16string message;
    // The diagnostic report for the diagnostics box and the copy button.
    std::u16string report;
    // The run ended because the user cancelled it.
    bool cancelled = false;
    // The run ended with a NetworkError.
    bool network = false;
};

// Where the session's messages go: implemented by the window (and by the console of the
// headless updater). Called on the worker thread; an implementation must not block on its own
// thread. Ownership of a record passes to the sink only when a post succeeds: the sink then
// empties the pointer and frees the record once handled. When a post returns false the record
// stays with the caller, which frees it.
class SessionMessageSink {
  public:
    virtual ~SessionMessageSink() = default;

    virtual bool postProgress(std::unique_ptr<Progress>& record) = 0;
    virtual bool postSucceeded(std::unique_ptr<SessionSuccess>& record) = 0;
    virtual bool postFailed(std::unique_ptr<SessionFailure>& record) = 0;
    virtual bool postHandedOff() = 0;
    virtual bool postNetworkLog(std::unique_ptr<std::u16string>& line) = 0;

    // True when the window's font, status line and progress bar all exist (a missing banner
    // image is drawn as the window's colour and does not count).
    virtual bool resourcesReady() const = 0;
};

// What a run is started with. The pointers refer to the window's run state, which outlives the
// run.
struct RunRequest {
    // Receives the run's messages.
    SessionMessageSink* window = nullptr;
    // Set by the window's thread to ask the run to stop; read by the worker.
    const std::atomic<bool>* cancelRequested = nullptr;
    // The process-wide server wait and IPv4 fallback, shared by every run.
    std::shared_ptr<NetworkGate> gate;
    // Set by the session once the interrupted self-update has been settled in this process;
    // touched by the worker only.
    bool* selfUpdateSettled = nullptr;
    // The connection mode index, 0-3.
    ConnectionMode mode = ConnectionMode::Direct;
    // The run was started by the user (not the automatic first run).
    bool userStarted = false;
};

// The settings a session runs with. The defaults are the build's settings and the designed
// limits; tests shorten the limits and point the session at their own server.
struct SessionConfig {
    // The one allowed CDN host and its HTTPS port; addresses carry ":port" only when the port is
    // not 443.
    std::u16string cdnHost = build::kCdnHost;
    std::uint16_t cdnPort = build::kCdnPort;
    // Extra trusted CA certificates (PEM); empty in release builds.
    std::string extraCaFile = build::kExtraCaFile;
    // The install directory; empty: the directory of the running program.
    std::u16string installDirectory;

    std::uint32_t resolveTimeoutMs = 10000;
    std::uint32_t connectTimeoutMs = 15000;
    std::uint32_t sendTimeoutMs = 30000;
    std::uint32_t receiveTimeoutMs = 30000;
    std::uint32_t headerLimitMs = 20000;
    std::uint32_t firstBackoffMs = 2000;
    std::uint32_t laterBackoffMs = 5000;
    std::uint64_t recoveryBudgetMs = 120000;
    // Pause between two manifest pairs whose signature did not verify.
    std::uint32_t pairPauseMs = 750;
};

// Limits of the manifest pair fetch.
inline constexpr std::uint32_t kManifestFetchLimit = 16777216;
inline constexpr std::uint32_t kSignatureFetchLimit = 1024;
inline constexpr unsigned kManifestPairs = 3;


class UpdateSession {
  public:
    // config: the run's settings; selfUpdate: the process's self-update context, or null for a
    // program without a self-update of its own (the headless updater), which skips the
    // self-update steps.
    explicit UpdateSession(SessionConfig config = {}, SelfUpdateContext* selfUpdate = nullptr);

    // The worker thread's body: one run from start to exactly one outcome message. Lets no
    // std::exception escape; every failure becomes a failure message.
    void run(const RunRequest& request);

  private:
    struct Run;
    void runSteps(Run& run);
    void postFailure(Run& run, std::unique_ptr<SessionFailure> failure);

    SessionConfig config_;
    SelfUpdateContext* selfUpdate_;
};

}  // namespace dorevodar
