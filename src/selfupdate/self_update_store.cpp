/*
 * Reads, writes and checks the state files kept in an updater's self directory, and opens that
 * directory and its session lock. Every read goes through readLimitedFile, which takes only a
 * single-link regular file within a size limit, and every replacement goes through commitFile,
 * which writes a temporary file and renames it over the old one. A signed record is an 8-byte
 * header, a 384-byte signature and the manifest. decodeRecord verifies that signature before a
 * record is returned, and readSignedRecordIfPresent moves a record that fails aside and reports it
 * absent. Each failure is raised as PatchError.
 */
#include "selfupdate/self_update_store.h"

#include <array>
#include <cstring>
#include <optional>

#include "core/patch_error.h"
#include "integrity/sha256.h"
#include "manifest/manifest_path.h"
#include "platform/crypto.h"
#include "platform/executable.h"

namespace dorevodar {
namespace {

constexpr char kNotSingleLink[] = "自更新文件不是单链接普通文件。";
constexpr char kRecordSizeInvalid[] = "自更新记录大小无效。";
// writeSignedRecord accepts only a signature of exactly this length, and decodeRecord always takes
// this many bytes after the header as the signature.
constexpr std::size_t kSignatureBytes = 384;
constexpr std::size_t kRecordHeaderBytes = 8;
// "ZRSU" and the format version 1, little-endian.
constexpr char kRecordHeader[kRecordHeaderBytes] = {'Z', 'R', 'S', 'U', 1, 0, 0, 0};
// Longest self directory path accepted, in UTF-16 units; with the names below it, every store
// path stays within the classic Windows path length.
constexpr std::size_t kDirectoryPathLimit = 239;
// One failure-log line, CRLF included, is cut to this many bytes.
constexpr std::size_t kFailureLineLimit = 8192;
// A final path at or above this length is refused, so an overlong answer from the platform never
// reaches the comparison.
constexpr std::size_t kFinalPathLimit = 32768;

// The comparison is case-sensitive: "tool.exe" matches but "TOOL.EXE" does not, so only the first
// is created with the program flag.
bool isProgramName(std::u16string_view name) {
    return name.ends_with(u".exe");
}

// The single-link check: a regular file with exactly one name, which no link can stand in for.
void requireSingleLinkFile(platform::SystemError error, const platform::FileStatus& status) {
    // A nonzero error covers both a failed open and a failed status, and a file with a second hard
    // link (links 2) is refused like a directory.
    if (error != 0 || status.kind != platform::FileKind::Regular || status.links != 1)
        throw PatchError(kNotSingleLink);
}

// Layout: header, signature, manifest. The size must exceed 392, so the manifest has at least one
// byte; a 500-byte file gives the signature bytes 8 to 391 and a 108-byte manifest.
SignedUpdaterRecord decodeRecord(std::string bytes) {
    if (bytes.size() <= kRecordHeaderBytes + kSignatureBytes ||
        std::memcmp(bytes.data(), kRecordHeader, kRecordHeaderBytes) != 0)
        throw PatchError("自更新签名记录格式无效。");
    SignedUpdaterRecord record;
    record.signature = bytes.substr(kRecordHeaderBytes, kSignatureBytes);
    record.manifestBytes = bytes.substr(kRecordHeaderBytes + kSignatureBytes);
    // A failed verification propagates, so a record is only ever returned with its signature
    // checked.
    record.manifest = verifyAndParseUpdaterManifest(record.manifestBytes, record.signature);
    return record;
}

// Splits on either separator and drops empty parts: "a//b\\" gives {"a", "b"}. Looping while start
// <= size takes a last part without a trailing separator; then start becomes size + 1 and the loop
// ends.
std::vector<std::u16string_view> pathComponents(std::u16string_view path) {
    std::vector<std::u16string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(u"/\\", start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

}  // namespace

// Compares the stored bytes, not the parsed manifests, so two records are the same only when both
// their manifest bytes and their signature are identical.
bool sameRecord(const SignedUpdaterRecord& a, const SignedUpdaterRecord& b) {
    return a.manifestBytes == b.manifestBytes && a.signature == b.signature;
}

// The self directory is always the "self" directory inside ".zarn-update" under the install
// directory.
std::u16string selfDirectory(std::u16string_view installDirectory) {
    return joinPath(joinPath(installDirectory, u".zarn-update"), u"self");
}

// 16 random bytes become 32 uppercase hex digits, high nibble first: the byte 0x3C gives "3C".
// There is no fallback when random bytes cannot be had.
std::u16string newTransactionId() {
    std::array<std::uint8_t, 16> random{};
    if (!platform::secureRandomBytes(random))
        throw PatchError("无法生成事务随机数。");
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string id;
    id.reserve(32);
    for (const std::uint8_t byte : random) {
        id += kDigits[byte >> 4];
        id += kDigits[byte & 0x0F];
    }
    return id;
}

// Accepts exactly the form newTransactionId produces: 32 characters of 0-9 and A-F; lowercase hex
// is refused.
bool isTransactionId(std::u16string_view text) {
    if (text.size() != 32)
        return false;
    for (const char16_t c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// An empty path is treated as a failed read.
std::u16string currentProgramPath() {
    std::optional<std::u16string> path = platform::executablePath();
    if (!path || path->empty())
        throw PatchError("无法读取当前程序路径。");
    return std::move(*path);
}

// An invalid handle yields the current I/O error, so requireSingleLinkFile throws before the path
// is asked for.
void verifyLockHandle(const platform::OwnedHandle& lock, std::u16string_view expectedLockPath) {
    platform::FileStatus status;
    const platform::SystemError error =
        lock.valid() ? platform::handleFileStatus(lock.number(), status) : platform::ioErrorCode();
    requireSingleLinkFile(error, status);
    std::u16string finalPath;
    if (platform::handleFinalPath(lock.number(), finalPath) != 0 ||
        finalPath.size() >= kFinalPathLimit)
        throw PatchError("无法验证事务锁位置。");
    // The platform knows the form of a final path and how its file names compare.
    if (!platform::isFinalPathOf(finalPath, expectedLockPath))
        throw PatchError("继承事务锁不属于当前安装目录。");
}

// Each level is opened relative to the handle of the level above, and every handle is kept in the
// chain. With create, missing levels are made on the way down.
DirectoryChain SelfUpdateStore::openDirectoryChain(std::u16string_view path, bool create) {
    constexpr char kNotLocal[] = "自更新目录必须是长度受限的本地磁盘路径。";
    // Two separators at the start name a network share or a device, never a local disk.
    if (path.size() >= 2 && (path[0] == u'/' || path[0] == u'\\') &&
        (path[1] == u'/' || path[1] == u'\\'))
        throw PatchError(kNotLocal);
    std::u16string full;
    // Any failure to normalize is reported as a path that is not local.
    try {
        full = fullNormalPath(path);
    } catch (const PatchError&) {
        throw PatchError(kNotLocal);
    }
    // The limit applies to the normalized path, so "." and ".." parts in the input cost nothing
    // once resolved.
    if (full.size() > kDirectoryPathLimit || !platform::isLocalDiskRoot(full))
        throw PatchError(kNotLocal);
    const std::size_t rootLength = platform::pathRootLength(full);

    constexpr char kMissingOrLink[] = "自更新目录不存在或含有重解析点。";
    // The root ("/", "C:\") is only the starting point: it is never checked or kept.
    std::unique_ptr<platform::DirectoryHandle> root;
    if (ops_.openDirectory(std::u16string_view(full).substr(0, rootLength), root) != 0)
        throw PatchError(kMissingOrLink);
    std::vector<std::unique_ptr<platform::DirectoryHandle>> handles;
    // For "C:\Game\.zarn-update\self" the root is "C:\" and the parts are Game, .zarn-update and
    // self, opened in that order.
    for (const std::u16string_view name : pathComponents(std::u16string_view(full).substr(rootLength))) {
        platform::DirectoryHandle& parent = handles.empty() ? *root : *handles.back();
        if (create) {
            // Something already there counts as created unless it is a file; whether it is a
            // directory and no link is what the open below checks.
            const platform::SystemError error = parent.createDirectory(name);
            platform::FileStatus existing;
            // Refused: any error other than already-exists, a status call that fails, or a regular
            // file or other non-directory kind already under that name.
            if (error != 0 &&
                (error != platform::alreadyExistsCode() || parent.status(name, existing) != 0 ||
                 existing.kind == platform::FileKind::Regular ||
                 existing.kind == platform::FileKind::Other))
                throw PatchError("无法创建自更新目录。");
        }
        std::unique_ptr<platform::DirectoryHandle> directory;
        if (parent.openDirectory(name, directory) != 0)
            throw PatchError(kMissingOrLink);
        handles.push_back(std::move(directory));
    }
    // A path that is only a root has no parts, so it is refused and the chain never ends at a
    // root.
    if (handles.empty())
        throw PatchError(kNotLocal);
    return DirectoryChain(std::move(full), std::move(handles));
}

platform::OwnedHandle SelfUpdateStore::openSessionLock(const DirectoryChain& self) {
    platform::OwnedHandle lock;
    // The lock file lives in the last directory of the chain; failing to get it exclusively
    // throws, and the locked file must then pass the single-link check.
    if (self.directory().openExclusiveLock(u"session.lock", lock) != 0)
        throw PatchError("此安装目录已有更新事务，或没有写入权限。");
    platform::FileStatus status;
    requireSingleLinkFile(platform::handleFileStatus(lock.number(), status), status);
    return lock;
}

// Not found gives false and any other error throws. A directory or symbolic link also throws, so
// true means only that something non-directory is there; readLimitedFile checks that it is a
// regular file.
bool SelfUpdateStore::statePathExists(platform::DirectoryHandle& dir, std::u16string_view name) {
    platform::FileStatus status;
    const platform::SystemError error = dir.status(name, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return false;
        throw PatchError("无法检查自更新状态。");
    }
    if (status.kind == platform::FileKind::Directory ||
        status.kind == platform::FileKind::SymbolicLink)
        throw PatchError("自更新状态路径类型无效。");
    return true;
}

// Without tooLarge an oversized file throws; with it the flag is set and an empty string is
// returned. A short read throws.
std::string SelfUpdateStore::readLimitedFile(platform::DirectoryHandle& dir,
                                             std::u16string_view name, std::uint32_t limit,
                                             bool* tooLarge) {
    if (tooLarge != nullptr)
        *tooLarge = false;
    std::unique_ptr<platform::ReadHandle> file;
    platform::FileStatus status;
    platform::SystemError error = dir.openRead(name, file);
    if (error == 0)
        error = file->status(status);
    // The check runs on the open handle, so the size and bytes read come from the very file that
    // was checked.
    requireSingleLinkFile(error, status);

    std::uint64_t size = 0;
    if (file->size(size) != 0)
        throw PatchError("无法读取自更新文件大小。");
    if (size > limit) {
        if (tooLarge == nullptr)
            throw PatchError(kRecordSizeInvalid);
        *tooLarge = true;
        return {};
    }
    // size is at most limit, a 32-bit value, so the cast cannot truncate.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    if (size > 0 && (file->read(bytes.data(), bytes.size(), got) != 0 || got != bytes.size()))
        throw PatchError("读取自更新记录失败。");
    return bytes;
}

void SelfUpdateStore::writeNewFile(platform::DirectoryHandle& dir, std::u16string_view name,
                                   std::string_view bytes) {
    std::unique_ptr<platform::WriteHandle> file;
    platform::FileStatus status;
    platform::SystemError error = dir.createNew(name, isProgramName(name), file);
    if (error == 0)
        error = file->status(status);
    requireSingleLinkFile(error, status);
    // Empty content skips the write but is still synced and closed; any failure throws.
    if ((!bytes.empty() && file->write(bytes.data(), bytes.size()) != 0) || file->sync() != 0 ||
        file->close() != 0)
        throw PatchError("自更新文件写入或刷盘失败。");
}

void SelfUpdateStore::commitFile(platform::DirectoryHandle& dir, std::u16string_view name,
                                 std::string_view bytes) {
    // Only a small single-link regular file may be replaced: never a link, never a directory,
    // never something that is not ours.
    if (statePathExists(dir, name))
        readLimitedFile(dir, name, kReplaceCheckLimit);
    // The new content is written whole under a name no reader looks at; the rename then swaps
    // it in at once, so a reader finds the old file or the new one, never a part.
    std::u16string temporary(name);
    // For "mode" the temporary name is "mode." plus a fresh transaction id plus ".tmp".
    temporary += u".";
    temporary += newTransactionId();
    temporary += u".tmp";
    writeNewFile(dir, temporary, bytes);
    if (dir.moveTo(temporary, dir, name) != 0) {
        // The temporary file is removed before the throw; whether that removal succeeds is not
        // checked.
        dir.removeFile(temporary);
        throw PatchError("无法提交自更新状态。");
    }
}

void SelfUpdateStore::writeStateText(platform::DirectoryHandle& dir, std::u16string_view name,
                                     std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // Each unit 1 to 127 becomes one byte: u"v2-unverified" gives 13 bytes. NUL and non-ASCII
    // throw.
    for (const char16_t unit : text) {
        if (unit < 1 || unit > 127)
            throw PatchError("事务状态不是 ASCII。");
        bytes += static_cast<char>(unit);
    }
    commitFile(dir, name, bytes);
}

std::u16string SelfUpdateStore::readStateText(platform::DirectoryHandle& dir,
                                              std::u16string_view name) {
    const std::string bytes = readLimitedFile(dir, name, kTextRecordLimit);
    std::u16string text;
    text.reserve(bytes.size());
    // Each byte is widened as unsigned, so bytes above 127 become units 128 to 255 rather than
    // being refused.
    for (const char byte : bytes)
        text += static_cast<char16_t>(static_cast<unsigned char>(byte));
    return text;
}

void SelfUpdateStore::deleteStatePointer(platform::DirectoryHandle& dir,
                                         std::u16string_view name) {
    if (!statePathExists(dir, name))
        return;
    // A pointer that is not a small single-link regular file throws here instead of being removed.
    readLimitedFile(dir, name, kReplaceCheckLimit);
    if (dir.removeFile(name) != 0)
        throw PatchError("无法清理事务指针。");
}

void SelfUpdateStore::writeSignedRecord(platform::DirectoryHandle& dir, std::u16string_view name,
                                        std::string_view manifestBytes,
                                        std::string_view signature) {
    if (manifestBytes.empty() || manifestBytes.size() > kUpdaterManifestMaxBytes ||
        signature.size() != kSignatureBytes)
        throw PatchError("签名记录长度无效。");
    // The same layout decodeRecord expects, written through commitFile.
    std::string bytes(kRecordHeader, kRecordHeaderBytes);
    bytes += signature;
    bytes += manifestBytes;
    commitFile(dir, name, bytes);
}

SignedUpdaterRecord SelfUpdateStore::readSignedRecord(platform::DirectoryHandle& dir,
                                                      std::u16string_view name) {
    return decodeRecord(readLimitedFile(dir, name, kSignatureRecordLimit));
}

bool SelfUpdateStore::readSignedRecordIfPresent(platform::DirectoryHandle& dir,
                                                std::u16string_view name,
                                                SignedUpdaterRecord& out) {
    if (!statePathExists(dir, name))
        return false;
    bool tooLarge = false;
    // A file that is not single-link regular still throws here; only an oversized one goes on to
    // quarantine.
    std::string bytes = readLimitedFile(dir, name, kSignatureRecordLimit, &tooLarge);
    try {
        if (tooLarge)
            throw PatchError("自更新记录过大。");
        out = decodeRecord(std::move(bytes));
        return true;
    } catch (const PatchError&) {
        // The record cannot be trusted: it is set aside under its quarantine name (replacing an
        // earlier one there) and the call answers as if there were none, so the release is
        // verified afresh from the CDN.
    }
    std::u16string quarantine(name);
    quarantine += u".invalid";
    // An earlier quarantined file must pass the single-link check before the move replaces it; its
    // size does not matter.
    if (statePathExists(dir, quarantine)) {
        bool ignored = false;
        readLimitedFile(dir, quarantine, kSignatureRecordLimit, &ignored);
    }
    if (dir.moveTo(name, dir, quarantine) != 0)
        throw PatchError("无法保存损坏的更新记录，请检查目录写入权限。");
    // The log line is written only after the move succeeded.
    appendFailureLog(dir, "已隔离损坏的本地记录，重新验证 CDN 发布。");
    return false;
}

void SelfUpdateStore::appendFailureLog(platform::DirectoryHandle& dir, std::string_view text) {
    constexpr char16_t kLog[] = u"failure.log";
    std::string content;
    if (statePathExists(dir, kLog))
        content = readLimitedFile(dir, kLog, kFailureLogLimit);
    std::string line(text);
    line += "\r\n";
    // A 9000-byte text gives a 9002-byte line cut to 8192 bytes, which loses its CRLF.
    if (line.size() > kFailureLineLimit)
        line.resize(kFailureLineLimit);
    // When the line would push the log past kFailureLogLimit it is dropped, yet the unchanged log
    // is still rewritten.
    if (content.size() + line.size() <= kFailureLogLimit)
        content += line;
    commitFile(dir, kLog, content);
}

void SelfUpdateStore::copyStagedFile(platform::DirectoryHandle& fromDir, std::u16string_view from,
                                     platform::DirectoryHandle& toDir, std::u16string_view to) {
    // The whole file is read into memory within kExecutableLimit and written as a new file,
    // synced.
    writeNewFile(toDir, to, readLimitedFile(fromDir, from, kExecutableLimit));
}

bool SelfUpdateStore::fileMatchesRelease(platform::DirectoryHandle& dir, std::u16string_view name,
                                         const UpdaterManifest& release) {
    if (!statePathExists(dir, name))
        return false;
    const std::string bytes = readLimitedFile(dir, name, kExecutableLimit);
    // The size is compared first, so a file of the wrong length is never hashed.
    return bytes.size() == release.size && sha256OfBuffer(bytes) == release.sha256;
}

bool SelfUpdateStore::sameFileContents(platform::DirectoryHandle& dirA, std::u16string_view a,
                                       platform::DirectoryHandle& dirB, std::u16string_view b) {
    // Both files are read whole; a missing or oversized file throws rather than counting as
    // different.
    return readLimitedFile(dirA, a, kExecutableLimit) == readLimitedFile(dirB, b, kExecutableLimit);
}

bool SelfUpdateStore::loadOldRelease(platform::DirectoryHandle& txdir,
                                     const SignedUpdaterRecord& next, SignedUpdaterRecord& old) {
    // A mode file allows only one case: "v2-unverified", no old.record, and a next version of at
    // least 1.1.5, giving false with old untouched. Any other content throws.
    if (statePathExists(txdir, u"mode")) {
        // 1.1.5 is the oldest updater that settles a transaction without a trusted old release
        // by itself.
        constexpr UpdaterVersion kOldestSelfSettling{1, 1, 5};
        if (readStateText(txdir, u"mode") == u"v2-unverified" &&
            !statePathExists(txdir, u"old.record") && next.manifest.version >= kOldestSelfSettling)
            return false;
        throw PatchError("自更新事务模式或目标版本不支持。");
    }
    // Without a mode file old.record must exist and verify, or this throws.
    old = readSignedRecord(txdir, u"old.record");
    return true;
}

void SelfUpdateStore::checkAgainstRecordedReleases(platform::DirectoryHandle& self,
                                                   const SignedUpdaterRecord& record) {
    SignedUpdaterRecord committed;
    SignedUpdaterRecord failed;
    std::optional<UpdaterManifest> committedRelease;
    std::optional<UpdaterManifest> failedRelease;
    // Records that fail verification are quarantined and count as absent, so the checks below run
    // as if the release had never been recorded.
    if (readSignedRecordIfPresent(self, u"committed.record", committed))
        committedRelease = committed.manifest;
    if (readSignedRecordIfPresent(self, u"failed.record", failed))
        failedRelease = failed.manifest;
    // The record's own version, size and digest stand in for the running file: only the replay
    // rules can refuse it here.
    decideUpdaterRelease(record.manifest, committedRelease, failedRelease, record.manifest.version,
                         record.manifest.size, record.manifest.sha256);
}

}  // namespace dorevodar
