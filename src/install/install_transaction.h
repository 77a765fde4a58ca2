// The install transaction: brings the install directory to the state a verified release manifest
// describes, or leaves it as it was. It plans (size first, then SHA-256), stages every needed
// object under ".zarn-update/staging/<release>", and commits under a journal that a later start
// rolls back when the process died half-way. What a run that stopped before its commit staged
// stays for the next run of the same release, which continues its downloads and proves every
// staged file again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "integrity/sha256.h"
#include "manifest/release_manifest.h"
#include "net/request_engine.h"

namespace dorevodar {

namespace platform {
class FileOps;
}

// What install() did: whether a transaction was committed, and how many files it replaced and
// deleted.
struct InstallResult {
    bool changed = false;
    std::uint32_t replaced = 0;
    std::uint32_t deleted = 0;
};

// One needed change, in manifest order.
struct PlanEntry {
    // The manifest entry (action, path, URL, size, digest). Null for an entry read back from a
    // journal, which knows only its path and whether the target existed.
    const ManifestFile* file = nullptr;
    std::u16string target;  // resolveInside(root, path)
    std::u16string staged;  // resolveInside(staging directory, path); empty when read back
    std::u16string backup;  // resolveInside(backup directory, path)
    bool existed = false;   // the target existed as a file when planned
};

// Downloads one object: (address, download path, exact size, progress, cancellation flag), as
// RequestEngine::fetchToFile does, and returns the SHA-256 of the bytes it wrote.
using ObjectFetch = std::function<Sha256Digest(const std::u16string&, const std::u16string&, std::uint64_t,
                                       const ProgressSink&, CancelFlag)>;

// Optional settings of a transaction; the defaults are what the program uses.
struct InstallOptions {
    // Every file operation of the transaction goes through this layer; null = the system's.
    platform::FileOps* files = nullptr;
    // "https://host[:port]" that object URLs are appended to (with a "/" between); empty = the
    // configured CDN host and port.
    std::u16string cdnOrigin;
    // Empty = the engine's fetchToFile. Lets a test that is about the local files stage objects
    // without a network. Called on the download threads, several at once.
    ObjectFetch fetch;
    // How many objects are downloaded at once, each thread over connections of its own that it
    // reuses from one object to the next; 0 is taken as 1.
    unsigned downloadWorkers = 4;
    // How many threads hash local files: the existing files of the right size while planning,
    // and the replaced files before the commit mark. 0 = up to four (the machine's hardware
    // threads) with the system's file layer, and 1 (this thread alone) with a layer given in
    // `files`, which is then never used from two threads at once.
    unsigned hashWorkers = 0;
};

class InstallTransaction {
  public:
    // installDirectory: made absolute at once (a failure is a std::filesystem::filesystem_error);
    // engine: the run's request engine, used for the downloads; must outlive the transaction.
    InstallTransaction(std::u16string_view installDirectory, RequestEngine& engine);
    InstallTransaction(std::u16string_view installDirectory, RequestEngine& engine,
                       InstallOptions options);

    // Rolls back an interrupted commit when ".zarn-update/journal.txt" exists; does nothing
    // otherwise. Throws PatchError when the journal cannot be read or the rollback fails; the
    // journal then stays for the next attempt.
    void recover();

    // manifest: verified and parsed; progress: may be empty; cancel: the run's flag or null,
    // looked at until the commit starts. Throws PatchError, or passes NetworkError through from
    // the downloads; every failure before the commit leaves the game's files untouched.
    InstallResult install(const ReleaseManifest& manifest, const ProgressSink& progress,
                          CancelFlag cancel);

    // The absolute install directory.
    const std::u16string& root() const { return root_; }

    // The directory name below ".zarn-update/staging" for `releaseId`. A release id made of dots
    // only would name the staging directory itself or its parent, so it gets a name of its own
    // that no release id can have ("~" followed by the number of dots).
    static std::u16string stagingDirectoryName(std::u16string_view releaseId);

  private:
    // Downloads every replace entry of `plan` into its staging file, checks its digest and moves
    // it to its staged name, on up to downloadWorkers threads.
    void stageDownloads(const std::vector<PlanEntry>& plan, std::uint64_t total,
                        const ProgressSink& progress, CancelFlag cancel);

    std::u16string root_;
    RequestEngine& engine_;
    platform::FileOps& files_;
    std::u16string cdnOrigin_;
    ObjectFetch fetch_;
    unsigned downloadWorkers_;
    unsigned hashWorkers_;
};

// The helpers below take the file layer every operation goes through.

// True when `path` is a plain file; false when nothing is there. Throws PatchError for a
// symbolic link, a directory, or when the question cannot be answered.
bool isExistingFile(platform::FileOps& files, std::u16string_view path);
// True when `path` is a plain file of `size` bytes whose SHA-256 is `digest`; a file of another
// size is not hashed.
bool fileMatches(platform::FileOps& files, std::u16string_view path, std::uint64_t size,
                 const Sha256Digest& digest);
// Creates the parent directory of `path` with all missing ancestors.
void createParentDirs(platform::FileOps& files, std::u16string_view path);
// Deletes the file at `path` when there is one.
void removeIfExists(platform::FileOps& files, std::u16string_view path);
// Deletes `path` and everything below it; a missing path is fine. Never follows and never
// deletes a symbolic link: meeting one stops the clean-up with a PatchError.
void cleanupTree(platform::FileOps& files, std::u16string_view path);
// Writes the journal of `plan` to `journalPath` and makes it durable (file and directory
// flushed) before returning, so that no original is touched before its record is on disk.
void writeJournal(platform::FileOps& files, std::u16string_view journalPath,
                  const std::vector<PlanEntry>& plan);
// Undoes `entries`, last to first: removes targets that did not exist before, moves backups of
// those that did back into place. A directory standing where an entry names a file was made by
// the commit for files it added below it, and is removed with them; anything else in it stops
// the rollback.
void rollback(platform::FileOps& files, const std::vector<PlanEntry>& entries);

}  // namespace dorevodar
