#include "install/install_transaction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/build_config.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "manifest/manifest_path.h"
#include "net/download_url.h"
#include "net/transports.h"
#include "platform/file_ops.h"

namespace dorevodar {
namespace {

using platform::FileKind;
using platform::FileOps;
using platform::FileStatus;
using platform::SystemError;

constexpr char16_t kTransactionDirName[] = u".zarn-update";
constexpr char16_t kStagingDirName[] = u"staging";
constexpr char16_t kBackupDirName[] = u"active-backup";
constexpr char16_t kJournalName[] = u"journal.txt";
constexpr char16_t kLastCommittedName[] = u"last-committed.txt";
// Working files beside the journal and the backups. Manifests cannot name anything below the
// transaction directory, so these names never meet a game file.
constexpr char16_t kJournalTempName[] = u"journal.txt.tmp";
constexpr char16_t kBackupTempName[] = u"active-backup.copying";
// A download is written beside its staged name as "<name>.part." and renamed to "<name>" once
// its digest is proven. The trailing dot makes it a name that the manifest path rule refuses,
// so no manifest path can ever name it: neither "x" and "x.part" nor "x" and "x.part/y" in one
// release make a download land on another entry's staged file or directory.
constexpr char16_t kDownloadSuffix[] = u".part.";

constexpr std::string_view kStateLine = "state=committing";

// How often a wait for the downloads looks at the user's cancellation.
constexpr unsigned kCancelPollMs = 50;

// Copy block of the backups: large enough that a multi-gigabyte file is not copied in tiny
// steps, small enough to stay out of the way of the rest of the process.
constexpr std::size_t kCopyBlockSize = 1 << 20;

// The most threads that hash local files at once: more only compete for the same disk.
constexpr unsigned kMaxHashWorkers = 4;

constexpr const char* kStatusUnreadable = "无法读取本地文件状态。";
constexpr const char* kAttributesUnreadable = "无法读取本地文件属性。";
constexpr const char* kTargetIsReparse = "更新目标不得是重解析点。";
constexpr const char* kTargetIsDirectory = "清单文件目标实际是目录。";
constexpr const char* kLengthUnreadable = "无法读取本地文件长度。";
constexpr const char* kCannotCreateTargetDir = "无法创建更新目标目录。";
constexpr const char* kCannotCheckRecoverPath = "无法检查待恢复路径。";
constexpr const char* kCannotRemoveUnfinished = "无法移除未完成事务文件。";
constexpr const char* kCannotCheckCleanup = "无法检查待清理目录。";
constexpr const char* kCleanupMeetsReparse = "拒绝清理包含重解析点的更新目录。";
constexpr const char* kCannotCleanDirectory = "无法清理更新暂存目录。";
constexpr const char* kCannotCleanFile = "无法清理更新暂存文件。";
constexpr const char* kTotalOverflow = "更新文件总长度超出 64 位范围。";
constexpr const char* kCancelled = "用户已取消更新。";
constexpr const char* kDigestMismatch = "下载文件的 SHA-256 与签名清单不一致，已阻止安装。";
constexpr const char* kCannotFinishStaged = "无法完成暂存文件。";
constexpr const char* kCannotCreateTransactionDir = "无法创建更新事务目录。";
constexpr const char* kBackupFailed = "备份原文件失败。";
constexpr const char* kDeleteFailed = "删除旧文件失败，文件可能仍在使用中。";
constexpr const char* kReplaceFailed = "替换客户端文件失败，文件可能仍在使用中。";
constexpr const char* kVerifyFailed = "替换后的客户端文件校验失败。";
constexpr const char* kCommitMarkFailed = "文件已安装，但无法写入事务完成标记。";
constexpr const char* kJournalCreateFailed = "无法创建更新事务日志。";
constexpr const char* kJournalPathUtf8 = "事务路径 UTF-8 转换失败。";
constexpr const char* kJournalWriteFailed = "写入更新事务日志失败。";
constexpr const char* kJournalOpenFailed = "无法打开未完成的事务日志。";
constexpr const char* kJournalStateInvalid = "事务日志状态无效，需要人工检查。";
constexpr const char* kJournalEntryInvalid = "事务日志项目无效。";
constexpr const char* kJournalEntryUtf8 = "事务日志 UTF-8 无效。";
constexpr const char* kRestoreFailed = "恢复原文件失败，需要人工处理备份目录。";
constexpr const char* kJournalRemoveFailed = "恢复成功，但无法删除旧事务日志。";
constexpr const char* kCannotOpenHashed = "无法打开待校验文件。";
constexpr const char* kBadReleaseId = "发布编号格式无效。";

constexpr char16_t kIntegrityCode[] = u"DL-I001";

constexpr char16_t kCheckingStage[] = u"正在检查本地文件";
constexpr char16_t kVerifyingStage[] = u"正在验证下载文件";
constexpr char16_t kInstallingStage[] = u"正在安装，不能中断";

std::u16string join(std::u16string_view directory, std::u16string_view name) {
    return platform::joinPath(directory, name);
}

std::u16string parentOf(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"/\\");
    if (separator == std::u16string_view::npos)
        return std::u16string();
    return std::u16string(path.substr(0, separator == 0 ? 1 : separator));
}

void report(const ProgressSink& progress, std::u16string_view stage, std::u16string_view item,
            std::uint64_t done, std::uint64_t total) {
    if (!progress)
        return;
    Progress line;
    line.stage = stage;
    line.item = item;
    line.done = done;
    line.total = total;
    progress(line);
}

// SHA-256 of an open file, read through the file layer.
Sha256Digest hashOpenFile(platform::ReadHandle& file) {
    return sha256OfStream([&file](void* buffer, std::size_t size) -> std::ptrdiff_t {
        std::size_t got = 0;
        if (file.read(buffer, size, got) != 0)
            return -1;
        return static_cast<std::ptrdiff_t>(got);
    });
}

Sha256Digest hashFile(FileOps& files, std::u16string_view path) {
    std::unique_ptr<platform::ReadHandle> file;
    if (files.openRead(path, file) != 0)
        throw PatchError(kCannotOpenHashed);
    return hashOpenFile(*file);
}

unsigned hashWorkerCount(const InstallOptions& options) {
    if (options.hashWorkers != 0)
        return options.hashWorkers;
    if (options.files != nullptr)
        return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashWorkers);
}

// The threads of a pool of workers that watch `stop`: stopped and joined on every way out of
// the scope that owns them.
class WorkerThreads {
  public:
    explicit WorkerThreads(std::atomic<bool>& stop) : stop_(stop) {}
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { stopAndJoin(); }

    void start(std::size_t count, const std::function<void()>& body) {
        for (std::size_t i = 0; i < count; ++i)
            threads_.emplace_back(body);
    }
    void stopAndJoin() {
        stop_.store(true);
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

  private:
    std::atomic<bool>& stop_;
    std::vector<std::thread> threads_;
};

// One file that fileMatches is asked about.
struct FileCheck {
    const std::u16string* path;
    std::uint64_t size;
    const Sha256Digest* digest;
};

// Runs fileMatches for each of `checks` on up to `workers` threads, and hands the answers to
// `take` on this thread, in the order of `checks`; `before` (may be empty) is called on this
// thread with the index of each check before its answer is awaited. The first check in that
// order that threw rethrows its exception, and nothing after it is taken. Every way out joins
// the threads first; a thread stops taking new checks once a check failed or `take` threw. With
// one worker every check runs on this thread, after its `before`.
void checkFiles(FileOps& files, const std::vector<FileCheck>& checks, unsigned workers,
                const std::function<void(std::size_t)>& before,
                const std::function<void(std::size_t, bool)>& take) {
    const auto match = [&files](const FileCheck& check) {
        return fileMatches(files, *check.path, check.size, *check.digest);
    };
    const std::size_t threadCount = std::min<std::size_t>(workers, checks.size());
    if (threadCount <= 1) {
        for (std::size_t index = 0; index < checks.size(); ++index) {
            if (before)
                before(index);
            take(index, match(checks[index]));
        }
        return;
    }

    struct Answer {
        bool finished = false;
        bool matches = false;
        std::exception_ptr error;
    };
    std::vector<Answer> answers(checks.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};

    const auto worker = [&] {
        for (;;) {
            if (stop.load())
                return;
            const std::size_t index = next.fetch_add(1);
            if (index >= checks.size())
                return;
            Answer answer;
            try {
                answer.matches = match(checks[index]);
            } catch (...) {
                answer.error = std::current_exception();
                stop.store(true);
            }
            answer.finished = true;
            {
                const std::lock_guard<std::mutex> guard(mutex);
                answers[index] = std::move(answer);
            }
            changed.notify_all();
        }
    };

    WorkerThreads threads(stop);
    threads.start(threadCount, worker);

    for (std::size_t index = 0; index < checks.size(); ++index) {
        if (before)
            before(index);
        Answer answer;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return answers[index].finished; });
            answer = std::move(answers[index]);
        }
        if (answer.error)
            std::rethrow_exception(answer.error);
        take(index, answer.matches);
    }
}

// Copies `from` to `temp`, flushes it and renames it to `to`: a backup either exists complete
// or not at all. A half-written backup must never exist under its own name, because a rollback
// moves whatever stands there over the original.
void copyDurably(FileOps& files, std::u16string_view from, std::u16string_view temp,
                 std::u16string_view to) {
    bool copied = false;
    {
        std::unique_ptr<platform::ReadHandle> source;
        std::unique_ptr<platform::WriteHandle> copy;
        if (files.openRead(from, source) == 0 && files.create(temp, copy) == 0) {
            const auto block = std::make_unique<unsigned char[]>(kCopyBlockSize);
            for (;;) {
                std::size_t got = 0;
                if (source->read(block.get(), kCopyBlockSize, got) != 0)
                    break;
                if (got == 0) {
                    copied = copy->sync() == 0 && copy->close() == 0;
                    break;
                }
                if (copy->write(block.get(), got) != 0)
                    break;
            }
        }
    }
    if (copied && files.rename(temp, to) == 0)
        return;
    files.removeFile(temp);
    throw PatchError(kBackupFailed);
}

// Keeps the original `target` at `backup`: as a second name of the same file where the file
// system allows it, else as a durable copy. The link is safe because the commit never writes
// into a target: it replaces it by a rename or deletes its name, so the file under the backup
// name keeps the original bytes. A link either exists complete or not at all, like the copy's
// rename. A link that fails for any reason (no hard links here, a leftover name) falls back to
// the copy, which replaces whatever stands at `backup`.
void backUp(FileOps& files, std::u16string_view target, std::u16string_view temp,
            std::u16string_view backup) {
    if (files.hardLink(target, backup) == 0)
        return;
    copyDurably(files, target, temp, backup);
}

// The journal's bytes for `plan`.
std::string journalText(const std::vector<PlanEntry>& plan) {
    std::string text(kStateLine);
    text += '\n';
    for (const PlanEntry& entry : plan) {
        std::u16string path = entry.file->path;
        for (char16_t& unit : path) {
            if (unit == u'\\')
                unit = u'/';
        }
        const auto utf8 = utf16ToUtf8(path);
        if (!utf8)
            throw PatchError(kJournalPathUtf8);
        text += entry.existed ? '1' : '0';
        text += '|';
        text += *utf8;
        text += '\n';
    }
    return text;
}

std::string readWholeFile(FileOps& files, std::u16string_view path) {
    std::unique_ptr<platform::ReadHandle> file;
    if (files.openRead(path, file) != 0)
        throw PatchError(kJournalOpenFailed);
    std::string bytes;
    char block[65536];
    for (;;) {
        std::size_t got = 0;
        if (file->read(block, sizeof block, got) != 0)
            throw PatchError(kJournalOpenFailed);
        if (got == 0)
            return bytes;
        bytes.append(block, got);
    }
}

std::u16string absoluteRoot(std::u16string_view installDirectory) {
    const auto absolute = platform::absolutePath(installDirectory);
    if (installDirectory.empty() || !absolute) {
        throw std::filesystem::filesystem_error("absolute",
                                                std::make_error_code(std::errc::invalid_argument));
    }
    return fullNormalPath(*absolute);
}

// True when `target` (the target of manifest path `path`) is a directory and `manifest` names
// a path below it.
bool holdsPathsOfRelease(FileOps& files, std::u16string_view target, std::u16string_view path,
                         const ReleaseManifest& manifest) {
    FileStatus status;
    if (files.status(target, status) != 0 || status.kind != FileKind::Directory)
        return false;
    for (const ManifestFile& other : manifest.files) {
        if (other.path.size() > path.size() && other.path.starts_with(path) &&
            other.path[path.size()] == u'\\')
            return true;
    }
    return false;
}

}  // namespace

// --- helpers --------------------------------------------------------------------------------

bool isExistingFile(FileOps& files, std::u16string_view path) {
    FileStatus status;
    const SystemError error = files.status(path, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return false;
        throw PatchError(kStatusUnreadable);
    }
    switch (status.kind) {
        case FileKind::Regular:
            return true;
        case FileKind::SymbolicLink:
            throw PatchError(kTargetIsReparse);
        case FileKind::Directory:
            throw PatchError(kTargetIsDirectory);
        case FileKind::Other:
            break;
    }
    // A device, pipe or socket has no attributes that make it a file the updater may read,
    // back up or replace (reading a pipe would block the run for good).
    throw PatchError(kAttributesUnreadable);
}

bool fileMatches(FileOps& files, std::u16string_view path, std::uint64_t size,
                 const Sha256Digest& digest) {
    if (!isExistingFile(files, path))
        return false;
    // The length comes from the file's metadata, without opening it: a file that cannot be
    // opened but has another length is simply replaced. Only a file of the right length is
    // opened, and the digest covers its length too, so a file that changes in between cannot
    // pass for the expected one.
    FileStatus status;
    if (files.status(path, status) != 0 || status.kind != FileKind::Regular)
        throw PatchError(kLengthUnreadable);
    if (status.size != size)
        return false;
    return hashFile(files, path) == digest;
}

void createParentDirs(FileOps& files, std::u16string_view path) {
    const std::u16string parent = parentOf(path);
    if (parent.empty() || files.createDirectories(parent) != 0)
        throw PatchError(kCannotCreateTargetDir);
}

void removeIfExists(FileOps& files, std::u16string_view path) {
    FileStatus status;
    const SystemError error = files.status(path, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return;
        throw PatchError(kCannotCheckRecoverPath);
    }
    if (files.removeFile(path) != 0)
        throw PatchError(kCannotRemoveUnfinished);
}

// What walkTree does with what it finds.
enum class TreeWalk {
    // Everything goes, directories included.
    remove,
    // The staging area of a release before a new run of it: downloads in progress
    // ("<name>.part.") stay to be continued, finished staged files are renamed back to their
    // download name so that they are proven again before use, anything else goes; directories
    // stay.
    keepStagedDownloads,
};

// Walks the tree at `path` depth first. Links stop the walk, and so does a name that holds a
// separator (a file named "..\x" is legal here, and the joined path would point elsewhere).
void walkTree(FileOps& files, std::u16string_view path, TreeWalk walk) {
    FileStatus status;
    const SystemError error = files.status(path, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return;
        throw PatchError(kCannotCheckCleanup);
    }
    switch (status.kind) {
        case FileKind::SymbolicLink:
            throw PatchError(kCleanupMeetsReparse);
        case FileKind::Directory: {
            std::vector<std::u16string> names;
            if (files.list(path, names) != 0)
                throw PatchError(kCannotCheckCleanup);
            for (const std::u16string& name : names) {
                if (name.find_first_of(u"/\\") != std::u16string::npos)
                    throw PatchError(kCannotCheckCleanup);
                walkTree(files, join(path, name), walk);
            }
            if (walk == TreeWalk::remove && files.removeDirectory(path) != 0)
                throw PatchError(kCannotCleanDirectory);
            return;
        }
        case FileKind::Regular:
            if (walk == TreeWalk::keepStagedDownloads) {
                if (path.ends_with(kDownloadSuffix))
                    return;
                if (files.rename(path, std::u16string(path) + kDownloadSuffix) == 0)
                    return;
            }
            [[fallthrough]];
        case FileKind::Other:
            if (files.removeFile(path) != 0)
                throw PatchError(kCannotCleanFile);
            return;
    }
}

void cleanupTree(FileOps& files, std::u16string_view path) {
    walkTree(files, path, TreeWalk::remove);
}

// Removes the directory `path` that the commit made where the journal records a file (a release
// that deletes "data" and adds "data/x.pak" turns the file into a directory). Only what the
// commit can have put there goes: directories, and the files it added (`created`). Anything
// else cannot be told apart from the player's own data and stops the rollback; a symbolic link
// is never followed.
void removeCreatedDirectory(FileOps& files, const std::u16string& path,
                            const std::set<std::u16string>& created) {
    std::vector<std::u16string> names;
    if (files.list(path, names) != 0)
        throw PatchError(kCannotCheckRecoverPath);
    for (const std::u16string& name : names) {
        if (name.find_first_of(u"/\\") != std::u16string::npos)
            throw PatchError(kCannotCheckRecoverPath);
        const std::u16string child = join(path, name);
        FileStatus status;
        const SystemError error = files.status(child, status);
        if (error != 0) {
            if (platform::isNotFound(error))
                continue;
            throw PatchError(kCannotCheckRecoverPath);
        }
        switch (status.kind) {
            case FileKind::SymbolicLink:
                throw PatchError(kCleanupMeetsReparse);
            case FileKind::Directory:
                removeCreatedDirectory(files, child, created);
                break;
            case FileKind::Regular:
            case FileKind::Other:
                if (created.count(child) == 0 || files.removeFile(child) != 0)
                    throw PatchError(kCannotRemoveUnfinished);
                break;
        }
    }
    if (files.removeDirectory(path) != 0)
        throw PatchError(kCannotRemoveUnfinished);
}

// removeIfExists for a rollback: where the journal records a file and a directory stands, the
// commit made that directory for files it added below it, and it goes with them.
void removeCreated(FileOps& files, const std::u16string& target,
                   const std::set<std::u16string>& created) {
    FileStatus status;
    const SystemError error = files.status(target, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return;
        throw PatchError(kCannotCheckRecoverPath);
    }
    if (status.kind == FileKind::Directory) {
        removeCreatedDirectory(files, target, created);
        return;
    }
    if (files.removeFile(target) != 0)
        throw PatchError(kCannotRemoveUnfinished);
}

// Refuses a symbolic link at `path`, as isExistingFile does, and accepts anything else.
void refuseLink(FileOps& files, std::u16string_view path) {
    FileStatus status;
    const SystemError error = files.status(path, status);
    if (error != 0) {
        if (platform::isNotFound(error))
            return;
        throw PatchError(kStatusUnreadable);
    }
    if (status.kind == FileKind::SymbolicLink)
        throw PatchError(kTargetIsReparse);
}

void writeJournal(FileOps& files, std::u16string_view journalPath,
                  const std::vector<PlanEntry>& plan) {
    const std::string text = journalText(plan);

    // Written beside the journal and renamed into place: a crash while writing leaves no
    // journal at all (nothing has been touched yet), never a cut one, which would either stop
    // every later run or name a path that was never part of the plan.
    const std::u16string temp = join(parentOf(journalPath), kJournalTempName);
    std::unique_ptr<platform::WriteHandle> file;
    if (files.create(temp, file) != 0)
        throw PatchError(kJournalCreateFailed);
    // The journal must be on the disk, file and directory entry, before the first original is
    // backed up: the rename flushes the file's data first and the directory after.
    const bool written = file->write(text.data(), text.size()) == 0 && file->sync() == 0 &&
                         file->close() == 0 && files.rename(temp, journalPath) == 0;
    if (!written) {
        file.reset();
        files.removeFile(temp);
        throw PatchError(kJournalWriteFailed);
    }
}

void rollback(FileOps& files, const std::vector<PlanEntry>& entries) {
    std::set<std::u16string> created;
    for (const PlanEntry& entry : entries) {
        if (!entry.existed)
            created.insert(entry.target);
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!entry->existed) {
            removeCreated(files, entry->target, created);
            continue;
        }
        if (!isExistingFile(files, entry->backup))
            continue;  // never backed up, so the original was never touched
        removeCreated(files, entry->target, created);
        createParentDirs(files, entry->target);
        if (files.rename(entry->backup, entry->target) != 0)
            throw PatchError(kRestoreFailed);
    }
}

// --- InstallTransaction -----------------------------------------------------------------------

InstallTransaction::InstallTransaction(std::u16string_view installDirectory, RequestEngine& engine)
    : InstallTransaction(installDirectory, engine, InstallOptions{}) {}

InstallTransaction::InstallTransaction(std::u16string_view installDirectory, RequestEngine& engine,
                                       InstallOptions options)
    : root_(absoluteRoot(installDirectory)),
      engine_(engine),
      files_(options.files != nullptr ? *options.files : platform::systemFileOps()),
      cdnOrigin_(options.cdnOrigin.empty() ? cdnOrigin(build::kCdnHost, build::kCdnPort)
                                           : std::move(options.cdnOrigin)),
      fetch_(std::move(options.fetch)),
      downloadWorkers_(options.downloadWorkers == 0 ? 1 : options.downloadWorkers),
      hashWorkers_(hashWorkerCount(options)) {}

std::u16string InstallTransaction::stagingDirectoryName(std::u16string_view releaseId) {
    if (releaseId.find_first_not_of(u'.') != std::u16string_view::npos)
        return std::u16string(releaseId);
    // "." and ".." would make the staging directory the staging root or the transaction
    // directory itself, and their clean-up would wipe every release's staging area or the
    // journal and the self-update records. "~" is not allowed in a release id, so this name
    // cannot be another release's.
    return u"~" + asciiToUtf16(std::to_string(releaseId.size()));
}

void InstallTransaction::recover() {
    const std::u16string transaction = join(root_, kTransactionDirName);
    const std::u16string journal = join(transaction, kJournalName);
    checkParentsNotReparse(root_, u".zarn-update\\guard");
    if (!isExistingFile(files_, journal))
        return;

    const std::string bytes = readWholeFile(files_, journal);
    const std::size_t firstEnd = bytes.find('\n');
    const std::string_view first =
        std::string_view(bytes).substr(0, firstEnd == std::string::npos ? bytes.size() : firstEnd);
    if (first != kStateLine)
        throw PatchError(kJournalStateInvalid);
    checkParentsNotReparse(root_, u".zarn-update\\active-backup\\guard");

    const std::u16string backupDir = join(transaction, kBackupDirName);
    std::vector<PlanEntry> entries;
    std::size_t start = firstEnd == std::string::npos ? bytes.size() : firstEnd + 1;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string_view line = std::string_view(bytes).substr(start, end - start);
        start = end + 1;
        if (line.size() <= 2 || line[1] != '|')
            throw PatchError(kJournalEntryInvalid);
        const auto decoded = utf8ToUtf16(line.substr(2));
        if (!decoded)
            throw PatchError(kJournalEntryUtf8);
        const std::u16string path = normalizeManifestPath(*decoded);
        PlanEntry entry;
        entry.existed = line[0] == '1';
        entry.target = resolveInside(root_, path);
        entry.backup = resolveInside(backupDir, path);
        // The same checks as the install's, for every entry before anything is changed: a
        // directory swapped for a link since the crash must not lead the rollback outside.
        checkParentsNotReparse(root_, path);
        checkParentsNotReparse(root_, u".zarn-update\\active-backup\\" + path);
        refuseLink(files_, entry.target);
        refuseLink(files_, entry.backup);
        entries.push_back(std::move(entry));
    }

    rollback(files_, entries);
    const SystemError removed = files_.removeFile(journal);
    if (removed != 0 && !platform::isNotFound(removed))
        throw PatchError(kJournalRemoveFailed);
}

namespace {

// What one download thread reports about one object.
struct DownloadSlot {
    bool finished = false;
    std::uint64_t reported = 0;  // bytes of this object counted in the overall figure
};

}  // namespace

void InstallTransaction::stageDownloads(const std::vector<PlanEntry>& plan, std::uint64_t total,
                                        const ProgressSink& progress, CancelFlag cancel) {
    std::vector<const PlanEntry*> downloads;
    for (const PlanEntry& entry : plan) {
        if (entry.file->action == FileAction::Replace)
            downloads.push_back(&entry);
    }
    if (cancel != nullptr && cancel->load())
        throw PatchError(kCancelled);

    // The download threads take the objects in plan order; this thread finishes each staged
    // file in plan order as soon as its download is proven, so that every file operation of the
    // transaction stays on this thread and in a fixed order. `stop` is what the downloads poll
    // for cancellation: set when the user cancels and when any download failed, so that the
    // first failure ends the others at once and is the one reported.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DownloadSlot> slots(downloads.size());
    std::exception_ptr firstFailure;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> nextObject{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex progressMutex;

    const auto fail = [&](std::exception_ptr error) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            if (!firstFailure)
                firstFailure = std::move(error);
        }
        stop.store(true);
        changed.notify_all();
    };

    const auto download = [&](std::size_t index) {
        const PlanEntry& entry = *downloads[index];
        const ManifestFile& file = *entry.file;
        DownloadSlot& slot = slots[index];
        ProgressSink forward;
        if (progress) {
            // The overall figure: every finished object plus what the running ones have so far
            // (an attempt that starts over takes its bytes back).
            forward = [&, &file = file, &slot = slot](const Progress& line) {
                if (line.done >= slot.reported)
                    done.fetch_add(line.done - slot.reported);
                else
                    done.fetch_sub(slot.reported - line.done);
                slot.reported = line.done;
                const std::lock_guard<std::mutex> guard(progressMutex);
                report(progress, line.stage, file.path, done.load(), total);
            };
        }
        const std::u16string address = cdnOrigin_ + u"/" + file.url;
        const std::u16string path = entry.staged + kDownloadSuffix;
        // The digest is computed from the bytes as they were written to the download file,
        // which nothing else writes to (it is opened without sharing).
        const Sha256Digest digest = fetch_ ? fetch_(address, path, file.size, forward, &stop)
                                           : engine_.fetchToFile(address, path, file.size,
                                                                 forward, &stop);
        if (progress) {
            // Shown with the bytes of the other objects, as before this one arrived.
            {
                const std::lock_guard<std::mutex> guard(progressMutex);
                report(progress, kVerifyingStage, file.path, done.load() - slot.reported, total);
            }
            if (file.size >= slot.reported)
                done.fetch_add(file.size - slot.reported);
            slot.reported = file.size;
        }
        if (digest != file.sha256) {
            // Bytes that do not make the signed file are never continued by a later run: the
            // next run fetches the object from its first byte. The download file is the
            // download's own (written outside the transaction's file layer, on this thread), and
            // a failure to remove it leaves it to the digest check of the next run.
            platform::systemFileOps().removeFile(path);
            throw PatchError(kDigestMismatch, kIntegrityCode);
        }
    };

    const auto worker = [&] {
        // Connections to the CDN stay open from one object of this thread to the next.
        const ConnectionReuse reuse;
        for (;;) {
            if (stop.load())
                return;
            const std::size_t index = nextObject.fetch_add(1);
            if (index >= downloads.size())
                return;
            try {
                if (cancel != nullptr && cancel->load())
                    throw PatchError(kCancelled);
                download(index);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            {
                const std::lock_guard<std::mutex> guard(mutex);
                slots[index].finished = true;
            }
            changed.notify_all();
        }
    };

    // Every way out of here stops and joins the downloads first.
    WorkerThreads threads(stop);
    threads.start(std::min<std::size_t>(downloadWorkers_, downloads.size()), worker);

    for (std::size_t index = 0; index < downloads.size(); ++index) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!slots[index].finished && !firstFailure) {
                // The user's cancellation reaches the downloads through `stop`.
                if (cancel != nullptr && cancel->load())
                    stop.store(true);
                changed.wait_for(lock, std::chrono::milliseconds(kCancelPollMs));
            }
            if (firstFailure) {
                const std::exception_ptr failure = firstFailure;
                lock.unlock();
                threads.stopAndJoin();
                std::rethrow_exception(failure);
            }
        }
        if (cancel != nullptr && cancel->load())
            throw PatchError(kCancelled);
        const PlanEntry& entry = *downloads[index];
        try {
            createParentDirs(files_, entry.staged);
            if (files_.rename(entry.staged + kDownloadSuffix, entry.staged) != 0)
                throw PatchError(kCannotFinishStaged);
        } catch (...) {
            stop.store(true);
            throw;
        }
    }
    // The last chance to cancel before the commit.
    if (cancel != nullptr && cancel->load())
        throw PatchError(kCancelled);
}

InstallResult InstallTransaction::install(const ReleaseManifest& manifest,
                                          const ProgressSink& progress, CancelFlag cancel) {
    recover();

    const std::u16string stagingName = stagingDirectoryName(manifest.releaseId);
    if (stagingName.find_first_of(u"/\\") != std::u16string::npos)
        throw PatchError(kBadReleaseId);
    const std::u16string transaction = join(root_, kTransactionDirName);
    const std::u16string stagingRoot = join(transaction, kStagingDirName);
    const std::u16string staging = resolveInside(stagingRoot, stagingName);
    const std::u16string backupDir = join(transaction, kBackupDirName);
    const std::u16string journal = join(transaction, kJournalName);
    const std::u16string backupTemp = join(transaction, kBackupTempName);

    checkParentsNotReparse(root_, u".zarn-update\\staging\\" + stagingName + u"\\guard");
    checkParentsNotReparse(root_, u".zarn-update\\active-backup\\guard");

    // Downloads of an earlier run of this release are continued rather than fetched again.
    walkTree(files_, staging, TreeWalk::keepStagedDownloads);
    cleanupTree(files_, backupDir);
    cleanupTree(files_, backupTemp);

    // Plan. Every question about the files is asked here in manifest order, except the size and
    // digest comparison of the existing files of replace entries, which is left to checkFiles and
    // may run on several threads. A failure of one entry's questions is thrown after the
    // comparisons of the entries before it, so that the first entry in manifest order that fails
    // is the one reported.
    struct Candidate {
        const ManifestFile* file;
        std::u16string target;
        bool existed;
        bool needed;
    };
    std::vector<Candidate> candidates;
    std::exception_ptr stoppedPlanning;
    try {
        for (const ManifestFile& file : manifest.files) {
            checkParentsNotReparse(root_, file.path);
            std::u16string target = resolveInside(root_, file.path);
            // A release that deletes the file "data" and adds "data/x.pak" leaves a directory
            // where the deleted file stood: when that directory holds paths of this release, the
            // file is gone already (the release was installed before), and there is nothing to
            // delete.
            if (file.action == FileAction::Delete &&
                holdsPathsOfRelease(files_, target, file.path, manifest)) {
                continue;
            }
            const bool existed = isExistingFile(files_, target);
            if (file.action == FileAction::Delete && !existed)
                continue;
            // A replace entry whose file exists is needed unless its check below matches.
            candidates.push_back(Candidate{&file, std::move(target), existed, true});
        }
    } catch (...) {
        stoppedPlanning = std::current_exception();
    }
    std::vector<FileCheck> checks;
    std::vector<Candidate*> checked;
    for (Candidate& candidate : candidates) {
        if (candidate.file->action == FileAction::Replace && candidate.existed) {
            checks.push_back(
                FileCheck{&candidate.target, candidate.file->size, &candidate.file->sha256});
            checked.push_back(&candidate);
        }
    }
    checkFiles(
        files_, checks, hashWorkers_,
        [&](std::size_t index) { report(progress, kCheckingStage, checked[index]->file->path, 0, 0); },
        [&](std::size_t index, bool matches) { checked[index]->needed = !matches; });
    if (stoppedPlanning)
        std::rethrow_exception(stoppedPlanning);

    std::vector<PlanEntry> plan;
    std::uint64_t total = 0;
    for (Candidate& candidate : candidates) {
        if (!candidate.needed)
            continue;
        const ManifestFile& file = *candidate.file;
        PlanEntry entry;
        entry.file = &file;
        entry.target = std::move(candidate.target);
        entry.staged = resolveInside(staging, file.path);
        entry.backup = resolveInside(backupDir, file.path);
        entry.existed = candidate.existed;
        plan.push_back(std::move(entry));
        if (file.action == FileAction::Replace) {
            if (file.size > std::numeric_limits<std::uint64_t>::max() - total)
                throw PatchError(kTotalOverflow);
            total += file.size;
        }
    }
    if (plan.empty())
        return InstallResult{};

    // Stage: the game's files stay untouched, and the user may still cancel.
    stageDownloads(plan, total, progress, cancel);

    if (files_.createDirectories(transaction) != 0)
        throw PatchError(kCannotCreateTransactionDir);
    writeJournal(files_, journal, plan);

    // Commit: from here on every failure is undone at once, and a crash by the next recover().
    InstallResult result;
    std::vector<FileCheck> replaced;
    try {
        for (const PlanEntry& entry : plan) {
            report(progress, kInstallingStage, entry.file->path, 0, 0);
            if (entry.existed) {
                createParentDirs(files_, entry.backup);
                backUp(files_, entry.target, backupTemp, entry.backup);
            }
            if (entry.file->action == FileAction::Delete) {
                // The deletion must be on the disk before the commit mark is: after a power
                // cut the old file must not come back under a committed transaction.
                if (files_.removeFile(entry.target) != 0 ||
                    files_.syncDirectory(parentOf(entry.target)) != 0) {
                    throw PatchError(kDeleteFailed);
                }
                ++result.deleted;
            } else {
                createParentDirs(files_, entry.target);
                if (files_.rename(entry.staged, entry.target) != 0)
                    throw PatchError(kReplaceFailed);
                replaced.push_back(FileCheck{&entry.target, entry.file->size, &entry.file->sha256});
                ++result.replaced;
            }
        }
        // Every replaced file is verified again where it now stands, before the commit mark;
        // the first one in plan order that does not match fails the commit.
        checkFiles(files_, replaced, hashWorkers_, {}, [](std::size_t, bool matches) {
            if (!matches)
                throw PatchError(kVerifyFailed);
        });
    } catch (...) {
        rollback(files_, plan);
        files_.removeFile(journal);
        throw;
    }

    // Mark committed. A failure here is not rolled back: the journal stays, and the next
    // recover() restores the originals.
    const std::u16string lastCommitted = join(transaction, kLastCommittedName);
    files_.removeFile(lastCommitted);
    if (files_.rename(journal, lastCommitted) != 0)
        throw PatchError(kCommitMarkFailed);

    // The release is installed; a staging area that cannot be cleaned now is cleaned by the next
    // install of this release, and must not turn a committed install into a reported failure.
    try {
        cleanupTree(files_, staging);
    } catch (const PatchError&) {
    }
    result.changed = true;
    return result;
}

}  // namespace dorevodar
