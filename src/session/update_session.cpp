#include "session/update_session.h"

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "integrity/signature.h"
#include "log/rotating_log.h"
#include "manifest/release_manifest.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "net/network_error.h"
#include "platform/clock.h"
#include "selfupdate/self_update_context.h"
#include "selfupdate/version_gate.h"
#include "session/updater_directory.h"

namespace dorevodar {
namespace {

constexpr char16_t kVerifyingStage[] = u"正在验证线上清单";
constexpr char16_t kManifestItem[] = u"manifest.json";

// The tick `delayMs` after `now`, saturating instead of wrapping.
std::uint64_t deadlineAfter(std::uint64_t now, std::uint64_t delayMs) {
    return now > std::numeric_limits<std::uint64_t>::max() - delayMs
               ? std::numeric_limits<std::uint64_t>::max()
               : now + delayMs;
}

void sleepUntil(std::uint64_t deadline) {
    for (;;) {
        const std::uint64_t now = platform::tickMs();
        if (now >= deadline)
            return;
        const std::uint64_t left = deadline - now;
        platform::sleepMs(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max())));
    }
}

std::string_view bytesView(const std::vector<unsigned char>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// What one run holds: the request, and the callables handed to the other parts.
struct UpdateSession::Run {
    const RunRequest& request;
    // The install directory, known from the second step on.
    std::u16string installDirectory;
    ProgressSink progress;
    DiagnosticSink networkLog;
    // The downloads of a release run on several threads: the window gets one record at a time.
    std::mutex postMutex;

    bool cancelRequested() const {
        return request.cancelRequested != nullptr && request.cancelRequested->load();
    }
};

UpdateSession::UpdateSession(SessionConfig config, SelfUpdateContext* selfUpdate)
    : config_(std::move(config)), selfUpdate_(selfUpdate) {}

void UpdateSession::run(const RunRequest& request) {
    SessionMessageSink& window = *request.window;
    Run run{request, {}, {}, {}, {}};
    // Both callables hand a heap copy to the window; a copy the window did not take is freed
    // here by its owner going out of scope.
    run.progress = [&window, &run](const Progress& progress) {
        const std::lock_guard<std::mutex> guard(run.postMutex);
        auto record = std::make_unique<Progress>(progress);
        window.postProgress(record);
    };
    run.networkLog = [&window, &run](const std::u16string& line) {
        const std::lock_guard<std::mutex> guard(run.postMutex);
        // A line the log cannot take is not shown either: the engine drops the report.
        writeNetworkLog(run.installDirectory, line);
        auto record = std::make_unique<std::u16string>(line);
        window.postNetworkLog(record);
    };

    std::unique_ptr<SessionFailure> failure;
    try {
        try {
            runSteps(run);
            return;
        } catch (const NetworkError& error) {
            failure = std::make_unique<SessionFailure>();
            failure->network = true;
            failure->cancelled =
                run.cancelRequested() || error.failure.systemError == neterr::kOperationCancelled;
            failure->message = classifyFailure(error.failure).title;
            failure->report = buildDiagnosticReport(error.failure, queryOsVersion());
        } catch (const std::exception& error) {
            failure = std::make_unique<SessionFailure>();
            failure->network = false;
            failure->cancelled = run.cancelRequested();
            failure->message = messageToWide(error.what());
            const auto* patchError = dynamic_cast<const PatchError*>(&error);
            if (patchError != nullptr && !patchError->diagnosticCode.empty()) {
                failure->report = u"诊断编号：" + patchError->diagnosticCode + u"\r\n" +
                                  failure->message + u"\r\n系统：" +
                                  describeWindows(queryOsVersion());
            } else {
                failure->report =
                    u"诊断编号：DL-LOCAL\r\n"
                    u"本地文件、清单验证或更新事务未完成。\r\n"
                    u"系统：" +
                    describeWindows(queryOsVersion()) +
                    u"\r\n请核对窗口提示；网络修复不能保证修复本地文件或签名问题。";
            }
        }
    } catch (const std::exception& error) {
        // Building the record itself failed (memory): the window still has to learn that the
        // run is over, so it gets what can be said without the report.
        try {
            failure = std::make_unique<SessionFailure>();
            failure->message = messageToWide(error.what());
            failure->cancelled = run.cancelRequested();
        } catch (const std::exception&) {
            return;
        }
    }
    postFailure(run, std::move(failure));
}

void UpdateSession::postFailure(Run& run, std::unique_ptr<SessionFailure> failure) {
    try {
        if (!failure->cancelled && !failure->report.empty())
            writeMainLog(failure->report);
    } catch (const std::exception&) {
        // The program log never ends a run; the window must still get the record.
    }
    run.request.window->postFailed(failure);
}

void UpdateSession::runSteps(Run& run) {
    const RunRequest& request = run.request;
    SessionMessageSink& window = *request.window;
    const CancelFlag cancel = request.cancelRequested;

    writeMainLog(u"开始检查更新。");

    run.installDirectory =
        config_.installDirectory.empty() ? updaterDirectory() : config_.installDirectory;

    RequestEngineConfig engineConfig;
    engineConfig.allowedHosts = {config_.cdnHost};
    engineConfig.mode = request.mode;
    engineConfig.gate = request.gate;
    engineConfig.diagnosticSink = run.networkLog;
    engineConfig.progressSink = run.progress;
    engineConfig.resolveTimeoutMs = config_.resolveTimeoutMs;
    engineConfig.connectTimeoutMs = config_.connectTimeoutMs;
    engineConfig.sendTimeoutMs = config_.sendTimeoutMs;
    engineConfig.receiveTimeoutMs = config_.receiveTimeoutMs;
    engineConfig.headerLimitMs = config_.headerLimitMs;
    engineConfig.firstBackoffMs = config_.firstBackoffMs;
    engineConfig.laterBackoffMs = config_.laterBackoffMs;
    engineConfig.recoveryBudgetMs = config_.recoveryBudgetMs;
    engineConfig.extraCaFile = config_.extraCaFile;
    RequestEngine engine(std::move(engineConfig));

    const std::u16string origin = cdnOrigin(config_.cdnHost, config_.cdnPort);
    InstallOptions installOptions;
    installOptions.cdnOrigin = origin;
    InstallTransaction transaction(run.installDirectory, engine, std::move(installOptions));

    if (!window.resourcesReady())
        throw PatchError("更新器窗口资源初始化失败。");

    if (selfUpdate_ != nullptr && request.selfUpdateSettled != nullptr &&
        !*request.selfUpdateSettled) {
        selfUpdate_->settlePendingUpdate();
        *request.selfUpdateSettled = true;
    }

    transaction.recover();

    if (selfUpdate_ != nullptr) {
        if (selfUpdate_->checkAndHandOff(engine, run.progress, cancel, request.userStarted)) {
            window.postHandedOff();
            return;
        }
        const std::u16string notice = selfUpdate_->notice();
        if (!notice.empty()) {
            writeMainLog(notice);
            Progress line;
            line.stage = notice;
            run.progress(line);
        }
    }

    // The manifest and its signature are fetched as a pair under one query, so that a CDN in
    // the middle of switching releases is asked again rather than trusted with a mixed pair.
    std::optional<std::vector<unsigned char>> verifiedManifest;
    for (unsigned attempt = 0; attempt < kManifestPairs && !verifiedManifest; ++attempt) {
        Progress line;
        line.stage = kVerifyingStage;
        line.item = kManifestItem;
        run.progress(line);

        const std::u16string suffix =
            u"?pair=" + decimal(platform::tickMs()) + u"-" + decimal(attempt);
        std::vector<unsigned char> manifest =
            engine.fetchToMemory(origin + u"/manifest.json" + suffix, kManifestFetchLimit, cancel);
        const std::vector<unsigned char> signature = engine.fetchToMemory(
            origin + u"/manifest.json.sig" + suffix, kSignatureFetchLimit, cancel);

        if (verifyManifestSignature(bytesView(manifest), bytesView(signature))) {
            verifiedManifest = std::move(manifest);
        } else if (attempt + 1 < kManifestPairs) {
            // Not interrupted by cancellation: the next fetch looks at the flag.
            sleepUntil(deadlineAfter(platform::tickMs(), config_.pairPauseMs));
        }
    }
    if (!verifiedManifest)
        throw PatchError("线上清单签名无效，或 CDN 正在切换版本。", u"DL-I001");

    const ReleaseManifest manifest = parseReleaseManifest(bytesView(*verifiedManifest));
    writeMainLog(u"清单验签通过，发布编号：" + manifest.releaseId);

    checkUpdaterVersionGate(manifest.minimumUpdaterVersion);

    const InstallResult result = transaction.install(manifest, run.progress, cancel);

    auto success = std::make_unique<SessionSuccess>();
    success->result = result;
    success->installDirectory = transaction.root();
    writeMainLog(result.changed ? u"更新事务提交成功。" : u"本地文件已经是最新状态。");
    window.postSucceeded(success);
}

}  // namespace dorevodar
