#include "net/staged_download.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "core/patch_error.h"
#include "net/download_url.h"
#include "net/transports.h"

namespace dorevodar {
namespace {


constexpr char16_t kReceivedStage[] = u"内容接收完成";

constexpr const char* kOversized = "CDN 文件超过签名清单规定的大小。";
constexpr const char* kObjectTooLarge = "CDN 对象超过允许大小。";
constexpr char16_t kIntegrityCode[] = u"DL-I001";

std::u16string lastComponent(const std::u16string& path) {
    const std::size_t separator = path.find_last_of(u"/\\");
    return separator == std::u16string::npos ? path : path.substr(separator + 1);
}

std::u16string parentOf(const std::u16string& path) {
    const std::size_t separator = path.find_last_of(u"/\\");
    return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator);
}

}  // namespace

bool usesIpv4Transport(const RequestEngine& engine) {
    const ConnectionMode mode = engine.config().mode;
    return mode == ConnectionMode::Ipv4 ||
           (mode == ConnectionMode::Direct && !engine.gate().ipv4Failed.load());
}

void throwWriteFailure(platform::SystemError error) {
    if (platform::isDiskFull(error)) {
        throw PatchError("磁盘空间不足，请释放游戏所在磁盘的空间后重试。", u"DL-D001");
    }
    throw PatchError("无法写入下载暂存文件，请检查目录权限和文件占用情况。", u"DL-D002");
}

namespace {

// Empties the staging file and its digest: the object starts over from its first byte.
void startOver(StagingTarget& target) {
    const platform::SystemError error = target.file->truncate();
    if (error != 0)
        throwWriteFailure(error);
    target.digest.restart();
    target.position = 0;
}

// Hashes the first `length` bytes of `file`. False when they cannot all be read.
bool hashKeptBytes(StagingTarget& target, platform::ReadHandle& file, std::uint64_t length) {
    std::vector<unsigned char> buffer(256 * 1024);
    std::uint64_t left = length;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t got = 0;
        if (file.read(buffer.data(), want, got) != 0 || got == 0)
            return false;
        target.digest.update(buffer.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Hashes the bytes an earlier attempt left in the staging file when they could be the start of
// the object; returns how many were hashed (0: nothing to continue). The file is read before it
// is opened for writing: the write handle shares the file with no one (on Windows a reader
// could not open it while that handle is open).
std::uint64_t hashContinuableBytes(StagingTarget& target) {
    std::unique_ptr<platform::ReadHandle> file;
    if (target.files.openRead(target.stagingPath, file) != 0)
        return 0;
    std::uint64_t length = 0;
    if (file->size(length) != 0 || length == 0 || length >= target.expectedSize)
        return 0;
    return hashKeptBytes(target, *file, length) ? length : 0;
}

}  // namespace

void openStagingFile(StagingTarget& target) {
    const std::u16string parent = parentOf(target.stagingPath);
    if (!parent.empty() && target.files.createDirectories(parent) != 0) {
        throw PatchError("无法创建下载暂存目录，请检查目录权限。", u"DL-D002");
    }
    target.digest.restart();
    const std::uint64_t hashed = hashContinuableBytes(target);
    const platform::SystemError error =
        target.files.openWrite(target.stagingPath, platform::WriteMode::Append, true, target.file);
    if (error != 0)
        throwWriteFailure(error);
    target.position = 0;
    std::uint64_t kept = 0;
    if (const platform::SystemError lengthError = target.file->size(kept); lengthError != 0)
        throwWriteFailure(lengthError);
    // Only a proper prefix can be continued, and only the bytes just hashed (the file is the
    // writer's alone from here on); whatever else is there is not this object's start.
    if (hashed == 0 || kept != hashed) {
        if (kept != 0)
            startOver(target);
        else
            target.digest.restart();
        return;
    }
    target.position = kept;
}

void writeToStaging(StagingTarget& target, const unsigned char* data, unsigned int size,
                    unsigned long long total) {
    if (total > target.expectedSize)
        throw PatchError(kOversized, kIntegrityCode);
    const std::uint64_t start = total - size;
    if (start != target.position) {
        // Only the whole object, sent in place of the rest that was asked for, may restart it.
        if (start != 0)
            throw PatchError("下载文件长度与签名清单不一致。", kIntegrityCode);
        startOver(target);
    }
    // The handle offers the rest of a block the disk took in part, so the error reported is
    // the one the disk finally gives (full, say).
    if (const platform::SystemError error = target.file->write(data, size); error != 0)
        throwWriteFailure(error);
    target.position += size;
    target.digest.update(data, size);
    if (target.progress) {
        Progress line;
        line.stage = u"正在下载";
        line.item = lastComponent(target.stagingPath);
        line.done = total;
        line.total = target.expectedSize;
        target.progress(line);
    }
}

Sha256Digest finishStagingFile(StagingTarget& target, std::uint64_t received) {
    const platform::SystemError error = target.file->sync();
    if (error != 0)
        throwWriteFailure(error);
    if (received != target.expectedSize) {
        throw PatchError("下载文件长度与签名清单不一致。", kIntegrityCode);
    }
    return target.digest.finish();
}

Sha256Digest stagingFileAttempt(const RequestEngine& engine, const std::u16string& url,
                        const std::u16string& stagingPath, const std::uint64_t& expectedSize,
                        const ProgressSink& progress, CancelFlag cancel, unsigned int /*attempt*/,
                        unsigned long long& productiveMs, NetworkFailure& record) {
    const std::uint64_t remainingBudget = engine.remainingBudgetMs(url);
    StagingTarget target{expectedSize, {}, progress, stagingPath};
    Sha256Digest digest{};
    const DataSink sink = [&target](const unsigned char* data, unsigned int size,
                                    unsigned long long total) {
        writeToStaging(target, data, size, total);
    };

    if (usesIpv4Transport(engine)) {
        openStagingFile(target);
        const UrlParts parts = crackDownloadUrl(url);
        std::uint64_t received = 0;
        try {
            received = libcurlRequest(url, parts, engine.config(), remainingBudget, expectedSize,
                                      true, cancel, sink, productiveMs, record, target.position);
        } catch (const RangeMismatch&) {
            // Not the rest of the kept bytes: fetch the whole object instead.
            startOver(target);
            record = NetworkFailure{};
            received = libcurlRequest(url, parts, engine.config(), remainingBudget, expectedSize,
                                      true, cancel, sink, productiveMs, record);
        }
        digest = finishStagingFile(target, received);
    } else {
        // A download is continued only where an earlier one left bytes; otherwise no file is
        // touched before the response has passed its checks.
        platform::FileStatus status;
        const bool kept = target.files.status(stagingPath, status) == 0;
        if (kept)
            openStagingFile(target);
        std::optional<SystemRequest> request;
        request.emplace(url, engine.config(), cancel, remainingBudget);
        request->requestRest(target.position, expectedSize);
        try {
            request->open();
        } catch (const RangeMismatch&) {
            startOver(target);
            request.reset();
            request.emplace(url, engine.config(), cancel, remainingBudget);
            request->open();
        }
        const std::optional<std::uint64_t> declared = request->contentLength();
        if (declared && *declared + request->bodyOffset() != expectedSize) {
            throw PatchError("CDN 文件长度与签名清单不一致，已阻止安装。", kIntegrityCode);
        }
        if (!kept)
            openStagingFile(target);
        // The sink enforces the expected size with the staging file's own message, so the
        // transport is given no smaller limit of its own.
        const std::uint64_t received =
            request->readBody(sink, std::numeric_limits<std::uint64_t>::max(), productiveMs);
        digest = finishStagingFile(target, received);
        request->close(kReceivedStage, record);
    }
    // The data is on disk (flushed); a failing close cannot lose it.
    if (target.file)
        target.file->close();
    return digest;
}

void memoryAttempt(const RequestEngine& engine, const std::u16string& url, std::uint32_t limit,
                   std::vector<unsigned char>& out, CancelFlag cancel, unsigned int /*attempt*/,
                   unsigned long long& productiveMs, NetworkFailure& record) {
    out.clear();
    const std::uint64_t remainingBudget = engine.remainingBudgetMs(url);

    if (usesIpv4Transport(engine)) {
        // The transport enforces the limit before a block reaches the sink.
        const DataSink append = [&out](const unsigned char* data, unsigned int size,
                                       unsigned long long) {
            out.insert(out.end(), data, data + size);
        };
        const UrlParts parts = crackDownloadUrl(url);
        libcurlRequest(url, parts, engine.config(), remainingBudget, limit, false, cancel, append,
                       productiveMs, record);
        return;
    }

    SystemRequest request(url, engine.config(), cancel, remainingBudget);
    request.open();
    const std::optional<std::uint64_t> declared = request.contentLength();
    if (declared) {
        if (*declared > limit)
            throw PatchError(kObjectTooLarge);
        // Announced once, reserved once: a large manifest is not grown piecemeal.
        if (*declared > out.capacity())
            out.reserve(static_cast<std::size_t>(*declared));
    }
    const DataSink append = [&out, limit](const unsigned char* data, unsigned int size,
                                          unsigned long long total) {
        if (total > limit)
            throw PatchError(kObjectTooLarge);
        out.insert(out.end(), data, data + size);
    };
    request.readBody(append, limit, productiveMs);
    request.close(kReceivedStage, record);
}

namespace {

// The SHA-256 of the file at `path` when it holds exactly `size` bytes (size > 0); nullopt when it
// is missing, unreadable, or of another length.
std::optional<Sha256Digest> digestOfWholeFile(const std::u16string& path, std::uint64_t size) {
    std::unique_ptr<platform::ReadHandle> file;
    if (size == 0 || platform::systemFileOps().openRead(path, file) != 0)
        return std::nullopt;
    Sha256Hasher hasher;
    std::vector<unsigned char> buffer(256 * 1024);
    std::uint64_t length = 0;
    for (;;) {
        std::size_t got = 0;
        if (file->read(buffer.data(), buffer.size(), got) != 0)
            return std::nullopt;
        if (got == 0)
            break;
        length += static_cast<std::uint64_t>(got);
        if (length > size)
            return std::nullopt;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
    }
    if (length != size)
        return std::nullopt;
    return hasher.finish();
}

}  // namespace

std::vector<unsigned char> RequestEngine::fetchToMemory(const std::u16string& url,
                                                        std::uint32_t limit, CancelFlag cancel) {
    std::vector<unsigned char> bytes;
    execute(url, cancel,
            [&](unsigned int attempt, unsigned long long& productiveMs, NetworkFailure& record) {
                memoryAttempt(*this, url, limit, bytes, cancel, attempt, productiveMs, record);
            });
    return bytes;
}

Sha256Digest RequestEngine::fetchToFile(const std::u16string& url,
                                        const std::u16string& stagingPath,
                                        std::uint64_t expectedSize, const ProgressSink& progress,
                                        CancelFlag cancel) {
    // A file of the full size left by an earlier run needs no request; its digest, like that of
    // any download, is what the caller checks.
    if (const std::optional<Sha256Digest> whole = digestOfWholeFile(stagingPath, expectedSize))
        return *whole;
    Sha256Digest digest{};
    execute(url, cancel,
            [&](unsigned int attempt, unsigned long long& productiveMs, NetworkFailure& record) {
                digest = stagingFileAttempt(*this, url, stagingPath, expectedSize, progress, cancel,
                                            attempt, productiveMs, record);
            });
    return digest;
}

}  // namespace dorevodar
