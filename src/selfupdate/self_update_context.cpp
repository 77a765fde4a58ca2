/*
 * Runs the updater's self-update across restarts, using transaction directories under the self
 * directory and a "pending" pointer that names the unfinished one. The constructor opens that
 * directory, then either takes the session lock itself on a plain start or adopts the handles
 * inherited from a restart line. settlePendingUpdate must run before checkAndHandOff: it settles
 * the pending transaction by comparing the installed updater with the transaction's records, and
 * may leave an unconfirmed transaction for the channel check to resolve. checkAndHandOff verifies
 * the channel's signed manifest, prepares a fresh transaction, downloads the new updater and
 * writes the helper, and handOff then starts the helper and waits for it to take over.
 * noAutoRetry_ and notice_ carry the outcome of settling to the later check and to the caller.
 */
#include "selfupdate/self_update_context.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

#include "core/build_config.h"
#include "core/command_line.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "core/updater_version.h"
#include "integrity/sha256.h"
#include "integrity/signature.h"
#include "manifest/manifest_path.h"
#include "net/connection_mode.h"
#include "net/download_url.h"
#include "net/network_error.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/resources.h"
#include "selfupdate/embedded_resource.h"
#include "selfupdate/process_handoff.h"

namespace dorevodar {
namespace {

// File name of the installed updater in the install directory, compared without regard to ASCII
// case by lastComponentIsUpdater.
constexpr char16_t kInstalledUpdater[] = u"Tollane.exe";
// State file in the self directory whose text is the id of the unfinished transaction; while it
// exists, every start settles that transaction first.
constexpr char16_t kPending[] = u"pending";
// State file holding the id of the last settled transaction, which the clean-up of old transaction
// directories skips.
constexpr char16_t kRetained[] = u"retained";
constexpr char16_t kCommittedRecord[] = u"committed.record";
constexpr char16_t kFailedRecord[] = u"failed.record";
constexpr char kCancelled[] = "用户已取消自更新。";
constexpr char kNetworkContextVariable[] = "TOLLANE_NETWORK_CONTEXT";
// Byte limits passed to fetchToMemory for the channel manifest and its signature.
constexpr std::uint32_t kChannelManifestLimit = 65536;
constexpr std::uint32_t kChannelSignatureLimit = 384;
// Number of attempts at fetching a matching manifest and signature before the update is refused.
constexpr unsigned kChannelPairs = 3;
// Extra free space, in bytes, demanded on top of twice the new size and twice the installed size.
constexpr std::uint64_t kDiskSpaceReserve = 16777216;
// The oldest updater that settles a transaction without a trusted old release by itself.
constexpr UpdaterVersion kOldestSelfSettling{1, 1, 5};

// The names a transaction directory may hold for the clean-up to remove it.
constexpr std::array<std::u16string_view, 9> kTransactionFiles = {
    u"next.record", u"old.record", u"old.exe",   u"next.exe", u"worker.exe",
    u"download.part", u"state",    u"failure.log", u"mode"};

// Every state text a transaction may record; any other text stops settling with an error.
constexpr std::array<std::u16string_view, 7> kStates = {
    u"Prepared", u"HandedOff", u"Replacing", u"AwaitingHealth",
    u"Committed", u"RolledBack", u"Aborted"};

// Linear search, so duplicates in `names` are harmless and an empty list matches nothing.
template <typename Names>
bool isOneOf(std::u16string_view value, const Names& names) {
    return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

// A braced list cannot be deduced as the template's Names, so this overload names the type
// explicitly.
bool isOneOf(std::u16string_view value, std::initializer_list<std::u16string_view> names) {
    return isOneOf<std::initializer_list<std::u16string_view>>(value, names);
}

// Reinterprets the bytes as chars without copying; the view is only valid while `bytes` is neither
// changed nor destroyed.
std::string_view bytesView(const std::vector<unsigned char>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes the text after the last "/" or "\", or the whole path when there is none, e.g. "a\b/c"
// gives "c", then compares it case-blind in ASCII.
bool lastComponentIsUpdater(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"/\\");
    const std::u16string_view name =
        separator == std::u16string_view::npos ? path : path.substr(separator + 1);
    return upperAscii(name) == upperAscii(kInstalledUpdater);
}

// Strips the signature from a record so decideUpdaterRelease gets manifests only; a missing record
// stays missing.
std::optional<UpdaterManifest> manifestOf(const std::optional<SignedUpdaterRecord>& record) {
    if (!record)
        return std::nullopt;
    return record->manifest;
}

}  // namespace

// File operations from the config are used when given, else the system's.
SelfUpdateContext::SelfUpdateContext(std::u16string_view updaterDirectory,
                                     std::u16string_view commandLine, SelfUpdateConfig config)
    : config_(std::move(config)),
      store_(config_.fileOps != nullptr ? *config_.fileOps : platform::systemFileOps()) {
    // Empty config values fall back to the build's CDN origin and version.
    if (config_.cdnOrigin.empty())
        config_.cdnOrigin = cdnOrigin(build::kCdnHost, build::kCdnPort);
    if (config_.ownVersion.empty())
        config_.ownVersion = build::kUpdaterVersion;

    // The chain is opened with true here and false for transaction directories; selfDirectory_ is
    // then replaced by the chain's own path, so later joinPath calls start from what was actually
    // opened.
    installDirectory_ = fullNormalPath(updaterDirectory);
    selfDirectory_ = dorevodar::selfDirectory(installDirectory_);
    selfChain_ = store_.openDirectoryChain(selfDirectory_, true);
    selfDirectory_ = selfChain_.path();

    // A plain start has no inherited handles: it opens the session lock itself and leaves the
    // pending transaction to settlePendingUpdate.
    if (commandLine.empty()) {
        sessionLock_ = store_.openSessionLock(selfChain_);
        return;
    }

    // Exactly five words: mode, transaction id, then the lock, ready-event and commit-event
    // numbers, e.g. "--self-resume <txid> 120 124 128"; a non-number in any of the last three is
    // refused.
    const std::vector<std::u16string_view> parts = commandLineWords(commandLine);
    std::array<std::uint64_t, 3> numbers{};
    if (parts.size() != 5)
        throw PatchError("自更新重启参数无效。");
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::optional<std::uint64_t> value = parseUnsignedWord(parts[2 + i]);
        if (!value)
            throw PatchError("自更新重启参数无效。");
        numbers[i] = *value;
    }
    const std::u16string_view mode = parts[0];
    const std::u16string_view transaction = parts[1];
    // A recovery start carries "-" for the transaction and 0 for both events; 0 is never a valid
    // handle number, which is why the events are adopted only on resume.
    if (mode == u"--self-recovered" && transaction == u"-" && numbers[1] == 0 && numbers[2] == 0) {
        recovery_ = true;
    } else if (mode != u"--self-resume" || !isTransactionId(transaction)) {
        throw PatchError("自更新重启模式无效。");
    }

    // Each adopted number becomes an owned handle; the lock must then be verified as this
    // directory's session.lock.
    sessionLock_ = handleFromNumber(numbers[0]);
    if (!recovery_) {
        readyEvent_ = handleFromNumber(numbers[1]);
        commitEvent_ = handleFromNumber(numbers[2]);
    }
    verifyLockHandle(sessionLock_, joinPath(selfDirectory_, u"session.lock"));

    // A resume must find the pending pointer naming the very transaction on its command line.
    if (!recovery_) {
        platform::DirectoryHandle& self = selfChain_.directory();
        if (!store_.statePathExists(self, kPending) ||
            store_.readStateText(self, kPending) != transaction)
            throw PatchError("重启事务与待恢复记录不一致。");
    }
    // Kept for both modes; a non-empty value is what settleNormalOrResumedStart treats as resumed.
    restartTransactionId_ = std::u16string(transaction);
}

void SelfUpdateContext::settlePendingUpdate() {
    if (recovery_)
        settleRecoveryStart();
    else
        settleNormalOrResumedStart();
}

// Recovery is accepted only when nothing is pending and the installed updater matches the
// committed record; the automatic retry is then held back for this run.
void SelfUpdateContext::settleRecoveryStart() {
    platform::DirectoryHandle& self = selfChain_.directory();
    platform::DirectoryHandle& install = selfChain_.ancestor(2);
    const SignedUpdaterRecord committed = store_.readSignedRecord(self, kCommittedRecord);
    if (!store_.statePathExists(self, kPending) &&
        store_.fileMatchesRelease(install, kInstalledUpdater, committed.manifest)) {
        noAutoRetry_ = true;
        notice_ = u"已恢复可信旧版更新器，本次继续检查游戏更新。";
        return;
    }
    throw PatchError("回滚后的更新器或事务状态未通过验证，禁止继续更新。");
}

void SelfUpdateContext::settleNormalOrResumedStart() {
    platform::DirectoryHandle& self = selfChain_.directory();
    platform::DirectoryHandle& install = selfChain_.ancestor(2);
    // Recovery never reaches here, so a non-empty id means a resume.
    const bool resumed = !restartTransactionId_.empty();

    // No pending pointer: a plain start has nothing to settle, but a resume has lost its
    // transaction.
    if (!store_.statePathExists(self, kPending)) {
        if (resumed)
            throw PatchError("自更新重启记录丢失。");
        return;
    }
    const std::u16string txid = store_.readStateText(self, kPending);
    if (!isTransactionId(txid))
        throw PatchError("自更新事务编号损坏。");

    const DirectoryChain txChain = store_.openDirectoryChain(joinPath(selfDirectory_, txid), false);
    platform::DirectoryHandle& tx = txChain.directory();
    const SignedUpdaterRecord next = store_.readSignedRecord(tx, u"next.record");
    const std::u16string state = store_.readStateText(tx, u"state");
    if (!isOneOf(state, kStates))
        throw PatchError("未知自更新中断阶段，请重新下载正式更新器或使用修复工具。");

    // loadOldRelease fills `old` only when it returns true; isNew tells whether the installed file
    // is already the transaction's release.
    SignedUpdaterRecord old;
    const bool hasOld = store_.loadOldRelease(tx, next, old);
    const bool isNew = store_.fileMatchesRelease(install, kInstalledUpdater, next.manifest);

    // The installed updater is the new release, so this process must be that release: its version
    // must equal the signed one, and both embedded resources must load, or loadEmbeddedResource
    // throws.
    if (isNew) {
        store_.checkAgainstRecordedReleases(self, next);
        if (next.manifest.version != parseUpdaterVersion(config_.ownVersion))
            throw PatchError("新版资源版本与签名清单不一致。");
        loadEmbeddedResource(platform::kHelperResource);
        loadEmbeddedResource(platform::kBuildMetadataResource);
        // A resume signals readiness and waits for the helper's commit; a timeout is not an error
        // here, only the committed record decides.
        if (resumed) {
            if (!setEvent(readyEvent_))
                throw PatchError("无法通知新版就绪。");
            // The helper commits within its own limit; once this wait is over, the record
            // decides whether it did.
            const platform::WaitResult waited =
                platform::waitForAny({commitEvent_.number()}, config_.commitLimit);
            if (waited.status == platform::WaitResult::Status::Failed)
                throw PatchError("等待自更新提交确认失败。");
            if (!sameRecord(store_.readSignedRecord(self, kCommittedRecord), next))
                throw PatchError("事务提交记录与新版不一致。");
            return;
        }
        // A plain start finds the new release installed and commits it itself; the pending pointer
        // is deleted last, so a start interrupted earlier still sees the transaction.
        store_.writeSignedRecord(self, kCommittedRecord, next.manifestBytes, next.signature);
        store_.writeStateText(self, kRetained, txid);
        store_.deleteStatePointer(self, kPending);
        return;
    }

    // Only plain starts can have an unknown result: with an old record the installed file must
    // match it, without one it must equal old.exe.
    bool unknown = false;
    if (!resumed) {
        unknown = hasOld ? !store_.fileMatchesRelease(install, kInstalledUpdater, old.manifest)
                         : !store_.statePathExists(tx, u"old.exe") ||
                               !store_.sameFileContents(tx, u"old.exe", install, kInstalledUpdater);
    }
    if (unknown) {
        // Neither release is installed (a file copied in by hand, say): the channel check
        // confirms it against the CDN or refuses to go on.
        unconfirmedTransactionId_ = txid;
        unconfirmedRelease_ = next;
        return;
    }

    // A resume that did not find the new release installed always throws below: with an old record
    // at the first check, without one at the later one.
    store_.checkAgainstRecordedReleases(self, next);
    if (hasOld) {
        if (resumed || !store_.fileMatchesRelease(install, kInstalledUpdater, old.manifest))
            throw PatchError("更新器内容未知，请使用离线恢复包。");
        if (!sameRecord(store_.readSignedRecord(self, kCommittedRecord), old))
            throw PatchError("中断恢复与已提交版本不一致。");
        // An install that reached health checking or was rolled back records the release as
        // failed; a recorded commit with the old release installed is contradictory.
        if (state == u"AwaitingHealth" || state == u"RolledBack") {
            // The release was installed and did not come up: it is held back from now on.
            store_.writeSignedRecord(self, kFailedRecord, next.manifestBytes, next.signature);
        } else if (state == u"Committed") {
            throw PatchError("未知自更新中断阶段，禁止继续更新。");
        }
        noAutoRetry_ = true;
        notice_ = u"上次自更新已中断，当前旧版已验证，本次继续检查游戏更新。";
        store_.writeStateText(self, kRetained, txid);
        store_.deleteStatePointer(self, kPending);
        return;
    }

    // Without an old record, only a transaction that never replaced the program is accepted:
    // old.exe must still equal the installed file and the state must precede replacement or be
    // Aborted.
    if (resumed || !store_.sameFileContents(tx, u"old.exe", install, kInstalledUpdater) ||
        !isOneOf(state, {u"Prepared", u"HandedOff", u"Replacing", u"Aborted"}))
        throw PatchError("更新中断后的程序无法确认，请重新下载正式更新器。");
    store_.writeStateText(self, kRetained, txid);
    store_.deleteStatePointer(self, kPending);
    notice_ = u"上次更新尚未替换程序，正在重新检查更新。";
}

// Returns true only after the helper has taken over; false means no update is handed off this run,
// and each refusal throws instead.
bool SelfUpdateContext::checkAndHandOff(RequestEngine& engine, const ProgressSink& progress,
                                        CancelFlag cancel, bool userStarted) {
    // 1. A run the user started asks for a fresh attempt: earlier hold-backs and their notice go.
    if (userStarted) {
        noAutoRetry_ = false;
        notice_.clear();
    }

    // 2.
    const std::u16string program =
        config_.programPath.empty() ? currentProgramPath() : config_.programPath;
    if (!lastComponentIsUpdater(program))
        throw PatchError("更新器文件名必须为 Tollane.exe。");

    // 3. The channel's manifest and signature, fetched as a pair under one query.
    const std::u16string root = config_.cdnOrigin + u"/";
    std::vector<unsigned char> manifestBytes;
    std::vector<unsigned char> signature;
    bool verified = false;
    // Up to three attempts; manifest and signature of one attempt share a query built from the
    // clock and the attempt number, so each attempt asks for different URLs.
    for (unsigned attempt = 0; attempt < kChannelPairs && !verified; ++attempt) {
        const std::u16string query =
            u"?pair=" + decimal(platform::tickMs()) + u"-" + decimal(attempt);
        auto fetch = [&](std::u16string_view name, std::uint32_t limit,
                         std::vector<unsigned char>& into) {
            into.clear();
            try {
                into = engine.fetchToMemory(root + std::u16string(name) + query, limit, cancel);
                return true;
            } catch (const HttpStatusError& error) {
                // Only a 404 counts as missing; any other HTTP status ends the check at once.
                if (error.status != 404)
                    throw;
                return false;
            }
        };
        const bool haveManifest = fetch(u"updater/manifest.json", kChannelManifestLimit,
                                        manifestBytes);
        const bool haveSignature = fetch(u"updater/manifest.json.sig", kChannelSignatureLimit,
                                         signature);
        // Both missing means no channel is published, which is acceptable unless a transaction
        // still needs the channel to confirm it.
        if (!haveManifest && !haveSignature) {
            if (!unconfirmedTransactionId_.empty())
                throw PatchError("CDN 缺少更新清单，无法确认手工替换后的程序，请稍后重试。");
            return false;  // no updater channel is published
        }
        verified = haveManifest && haveSignature &&
                   verifyManifestSignature(bytesView(manifestBytes), bytesView(signature));
        // A single missing file or a bad signature uses up the attempt; the pause is skipped after
        // the last one.
        if (!verified && attempt + 1 < kChannelPairs)
            platform::sleepMs(static_cast<std::uint32_t>(config_.pairPause.count()));
    }
    if (!verified)
        throw PatchError("自更新清单与签名没有同时返回有效内容，请稍后重试。");

    // 4-7. The candidate against the records and the installed updater.
    const std::string_view candidateBytes = bytesView(manifestBytes);
    const std::string_view candidateSignature = bytesView(signature);
    const UpdaterManifest candidate =
        verifyAndParseUpdaterManifest(candidateBytes, candidateSignature);
    platform::DirectoryHandle& self = selfChain_.directory();
    platform::DirectoryHandle& install = selfChain_.ancestor(2);
    std::optional<SignedUpdaterRecord> committed;
    std::optional<SignedUpdaterRecord> failed;
    // Both records are optional here, unlike in settling, where the committed record is read
    // unconditionally.
    if (SignedUpdaterRecord record; store_.readSignedRecordIfPresent(self, kCommittedRecord, record))
        committed = std::move(record);
    if (SignedUpdaterRecord record; store_.readSignedRecordIfPresent(self, kFailedRecord, record))
        failed = std::move(record);
    // The installed updater is read whole, up to kExecutableLimit, and its size and digest feed
    // both the decision and the trust check.
    const std::string installed = store_.readLimitedFile(install, kInstalledUpdater,
                                                         kExecutableLimit);
    const Sha256Digest installedDigest = sha256OfBuffer(installed);
    const UpdaterVersion ownVersion = parseUpdaterVersion(config_.ownVersion);
    const ReleaseDecision decision =
        decideUpdaterRelease(candidate, manifestOf(committed), manifestOf(failed), ownVersion,
                             installed.size(), installedDigest);

    // 8. A transaction whose result matched neither release: only the CDN's current release
    // can confirm what is installed.
    if (!unconfirmedTransactionId_.empty()) {
        decideUpdaterRelease(candidate, unconfirmedRelease_.manifest, std::nullopt, ownVersion,
                             installed.size(), installedDigest);
        if (decision != ReleaseDecision::AlreadyCurrent)
            throw PatchError("原更新事务尚未完成，请下载 CDN 当前正式更新器覆盖后重试。");
        // The CDN's current release matches what is installed: it becomes the committed record and
        // the transaction is retained and no longer pending, with no handoff.
        store_.writeSignedRecord(self, kCommittedRecord, candidateBytes, candidateSignature);
        store_.writeStateText(self, kRetained, unconfirmedTransactionId_);
        store_.deleteStatePointer(self, kPending);
        unconfirmedTransactionId_.clear();
        return false;
    }

    // 9. Current: the record is refreshed on every run that finds the updater current.
    if (decision == ReleaseDecision::AlreadyCurrent) {
        store_.writeSignedRecord(self, kCommittedRecord, candidateBytes, candidateSignature);
        return false;
    }

    // 10-12.
    const bool trusted = committed && committed->manifest.size == installed.size() &&
                         committed->manifest.sha256 == installedDigest;
    // Automatic runs respect hold-backs: a previously failed release or noAutoRetry_ from settling
    // ends the run quietly if the installed updater is trusted, else with an error.
    if (!userStarted && (decision == ReleaseDecision::PreviouslyFailed || noAutoRetry_)) {
        if (!trusted)
            throw PatchError(
                "此更新版本上次启动失败；请点击“重试更新”，或重新下载正式更新器。");
        if (notice_.empty())
            notice_ = u"已暂缓重复安装失败的更新器版本；当前旧版已验证，继续检查游戏更新。";
        return false;
    }
    // Example: an untrusted install and a candidate of 1.1.4 are refused, since without an old
    // record only 1.1.5 or later settles on its own.
    if (!trusted && candidate.version < kOldestSelfSettling)
        throw PatchError("目标更新器不支持自动恢复，请重新下载正式新版。");

    // 13.
    if (cancel != nullptr && cancel->load())
        throw PatchError(kCancelled);

    // 14-15. Old transactions go, except the retained one and any holding a file of unknown
    // purpose (a restore copy, a temporary file).
    std::u16string keep;
    // The retained transaction survives the clean-up even if it holds only known files.
    if (store_.statePathExists(self, kRetained))
        keep = store_.readStateText(self, kRetained);
    std::vector<std::u16string> entries;
    if (const platform::SystemError error = self.list(entries); error != 0)
        throw std::filesystem::filesystem_error(
            "cannot list the self-update directory",
            std::error_code(static_cast<int>(error), std::system_category()));
    // A directory is removed only if its name is a transaction id, it is not the retained one, and
    // every file in it has a known name; an unknown file keeps the whole directory.
    for (const std::u16string& entry : entries) {
        if (!isTransactionId(entry) || entry == keep)
            continue;
        DirectoryChain old = store_.openDirectoryChain(joinPath(selfDirectory_, entry), false);
        std::vector<std::u16string> files;
        if (const platform::SystemError error = old.directory().list(files); error != 0)
            throw std::filesystem::filesystem_error(
                "cannot list a self-update transaction directory",
                std::error_code(static_cast<int>(error), std::system_category()));
        const bool onlyKnown = std::all_of(files.begin(), files.end(), [](const std::u16string& file) {
            return isOneOf(file, kTransactionFiles);
        });
        if (!onlyKnown)
            continue;
        for (const std::u16string& file : files) {
            store_.readLimitedFile(old.directory(), file, kExecutableLimit);
            if (old.directory().removeFile(file) != 0)
                throw PatchError("无法清理上次自更新暂存文件。");
        }
        // The chain is closed before its directory is removed.
        old.close();
        if (self.removeDirectory(entry) != 0)
            throw PatchError("无法清理自更新暂存目录。");
    }

    // 16.
    std::uint64_t available = 0;
    // Example: a 10000000-byte candidate and an 8000000-byte installed updater need 20000000 +
    // 16000000 + 16777216 = 52777216 bytes, and the available space must be strictly more.
    const std::uint64_t needed =
        2 * candidate.size + 2 * static_cast<std::uint64_t>(installed.size()) + kDiskSpaceReserve;
    if (store_.fileOps().availableSpace(installDirectory_, available) != 0 || available <= needed)
        throw PatchError("自更新可用磁盘空间不足。");

    // 17-20. A fresh transaction with the records and a copy of the installed updater.
    const std::u16string txid = newTransactionId();
    if (self.createDirectory(txid) != 0)
        throw PatchError("无法建立独立自更新事务。");
    const std::u16string txPath = joinPath(selfDirectory_, txid);
    const DirectoryChain txChain = store_.openDirectoryChain(txPath, false);
    platform::DirectoryHandle& tx = txChain.directory();
    store_.writeSignedRecord(tx, u"next.record", candidateBytes, candidateSignature);
    // A trusted install keeps its signed record as old.record; otherwise the mode marker stands in
    // and settling falls back to comparing with old.exe.
    if (trusted)
        store_.writeSignedRecord(tx, u"old.record", committed->manifestBytes, committed->signature);
    else
        store_.writeStateText(tx, u"mode", u"v2-unverified");
    // The exact installed bytes, which settling and handOff later compare with the installed file.
    store_.writeNewFile(tx, u"old.exe", installed);

    // 21-24. The new updater, downloaded and proved.
    if (progress) {
        Progress line;
        line.stage = u"正在更新自动更新器";
        line.item = kInstalledUpdater;
        line.done = 0;
        line.total = candidate.size;
        progress(line);
    }
    // The download lands in download.part with the candidate's size; it is copied to next.exe and
    // only that copy is checked against the signed length and hash.
    engine.fetchToFile(root + candidate.url, joinPath(txPath, u"download.part"), candidate.size,
                       progress, cancel);
    store_.copyStagedFile(tx, u"download.part", tx, u"next.exe");
    if (tx.removeFile(u"download.part") != 0)
        throw PatchError("无法清理已完成下载的暂存文件。");
    if (!store_.fileMatchesRelease(tx, u"next.exe", candidate))
        throw PatchError("新版更新器长度或哈希校验失败。");

    // 25. The helper, written out of the updater's own resources and read back.
    const std::vector<std::uint8_t> helper = config_.helperProgram.empty()
                                                  ? loadEmbeddedResource(platform::kHelperResource)
                                                  : config_.helperProgram;
    const std::string_view helperBytes(reinterpret_cast<const char*>(helper.data()), helper.size());
    store_.writeNewFile(tx, u"worker.exe", helperBytes);
    // Reading back at most the helper's own size and comparing confirms the written file holds
    // exactly those bytes.
    if (store_.readLimitedFile(tx, u"worker.exe", static_cast<std::uint32_t>(helper.size())) !=
        helperBytes)
        throw PatchError("内嵌辅助程序释放校验失败。");

    // 26-27. From the pending pointer on, every later start sees the transaction.
    if (cancel != nullptr && cancel->load())
        throw PatchError(kCancelled);
    // The state is written before the pending pointer, so a pointer never names a transaction
    // without a state.
    store_.writeStateText(tx, u"state", u"Prepared");
    store_.writeStateText(self, kPending, txid);

    const SignedUpdaterRecord noRecord;
    // Without trust an empty record is passed; handOff only reads it when trusted is true.
    return handOff(tx, txid, trusted, committed ? *committed : noRecord, engine);
}

// Returns true once the helper sets the takeover event; on failure it restores the transaction to
// Aborted and either returns false or rethrows.
bool SelfUpdateContext::handOff(platform::DirectoryHandle& tx, const std::u16string& txid,
                                bool trusted, const SignedUpdaterRecord& committed,
                                RequestEngine& engine) {
    platform::DirectoryHandle& self = selfChain_.directory();
    platform::DirectoryHandle& install = selfChain_.ancestor(2);
    // Declared outside the try so the catch can still stop a helper that was started; the other
    // handles close when the try block is left.
    platform::OwnedHandle helper;
    try {
        const platform::HandleResult parentResult = platform::currentProcessHandle();
        if (parentResult.error != 0)
            throw PatchError("无法建立父进程身份句柄。");
        const platform::OwnedHandle parent(parentResult.handle);
        const platform::OwnedHandle takeover = createManualEvent();
        const platform::PipeResult pipe = platform::createPipe();
        if (pipe.error != 0)
            throw PatchError("无法创建事务令牌管道。");
        const platform::OwnedHandle readEnd(pipe.readEnd);
        const platform::OwnedHandle writeEnd(pipe.writeEnd);
        // The transaction id goes into the pipe before the helper starts, so the helper reads it
        // from the inherited read end.
        const std::string token = logTextToUtf8(txid);
        std::size_t written = 0;
        if (platform::writeHandle(writeEnd.number(), token.data(), token.size(), written) != 0 ||
            written != token.size())
            throw PatchError("事务令牌传递失败。");
        if (!platform::setEnvironmentVariable(kNetworkContextVariable,
                                              formatNetworkContext(engine.networkContext())))
            throw PatchError("无法传递本轮网络设置。");
        // Four numbers in this order: parent, session lock, pipe read end, takeover event; the
        // same four handles, and only they, are inherited.
        const std::u16string arguments = decimal(parent.number()) + u" " +
                                         decimal(sessionLock_.number()) + u" " +
                                         decimal(readEnd.number()) + u" " +
                                         decimal(takeover.number());
        helper = startRestrictedProcess(joinPath(joinPath(selfDirectory_, txid), u"worker.exe"),
                                        installDirectory_, arguments,
                                        {&parent, &sessionLock_, &readEnd, &takeover});
        waitForSignalOrExit(takeover, helper, config_.takeoverLimit, "等待辅助程序接管");
        return true;
    } catch (const std::exception& error) {
        store_.appendFailureLog(tx, error.what());
        if (helper.valid())
            stopProcess(helper);
        const bool intact =
            trusted ? store_.fileMatchesRelease(install, kInstalledUpdater, committed.manifest)
                    : store_.sameFileContents(tx, u"old.exe", install, kInstalledUpdater);
        // Rolling back needs the old updater unchanged and the pending pointer still naming this
        // transaction; otherwise the state is left as is.
        if (!intact || store_.readStateText(self, kPending) != txid)
            throw PatchError("接管失败后的事务或旧版文件异常。");
        store_.writeStateText(tx, u"state", u"Aborted");
        store_.writeStateText(self, kRetained, txid);
        store_.deleteStatePointer(self, kPending);
        // Only a takeover timeout with a trusted old release is absorbed and held back; every
        // other failure rethrows after the transaction is aborted.
        if (trusted && dynamic_cast<const StartupTimeout*>(&error) != nullptr) {
            noAutoRetry_ = true;
            notice_ = u"自更新接管超时，已停止本次辅助程序并验证旧版，继续检查游戏更新。";
            return false;
        }
        throw;
    }
}

}  // namespace dorevodar
