// The self-update record store: the only memory that the old updater, the helper and the new
// updater share. It lives in <install>/.zarn-update/self/ and holds a few small records with
// exact formats, one directory per transaction, and a write discipline under which every record
// is either wholly old or wholly new after a crash.
//
// The store trusts nothing about its directory: every file it reads or replaces must be a
// regular file with exactly one link, no directory of its path may be a link, and the open
// directory handles are held for as long as the store works in them. Every file operation is
// made relative to an open directory, through one FileOps seam (tests put a fault layer there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "selfupdate/updater_manifest.h"

namespace dorevodar {

// A signature record in memory: the manifest and its signature exactly as fetched, and the
// manifest they verify to. Two records are the same record when both byte strings are equal.
struct SignedUpdaterRecord {
    std::string manifestBytes;
    std::string signature;  // 384 bytes
    UpdaterManifest manifest;
};
bool sameRecord(const SignedUpdaterRecord& a, const SignedUpdaterRecord& b);

// Byte limits of readLimitedFile's callers.
inline constexpr std::uint32_t kTextRecordLimit = 128;
inline constexpr std::uint32_t kFailureLogLimit = 16384;
inline constexpr std::uint32_t kSignatureRecordLimit = 65928;
inline constexpr std::uint32_t kReplaceCheckLimit = 131072;
inline constexpr std::uint32_t kExecutableLimit = 67108864;

// The open directories of one path, from the first component below the root down to the path
// itself; every one of them stays open (and so checked) while the chain lives.
class DirectoryChain {
  public:
    DirectoryChain() = default;
    DirectoryChain(std::u16string path, std::vector<std::unique_ptr<platform::DirectoryHandle>> handles)
        : path_(std::move(path)), handles_(std::move(handles)) {}
    DirectoryChain(DirectoryChain&&) = default;
    DirectoryChain& operator=(DirectoryChain&&) = default;

    // The absolute, normal path the chain was opened for.
    const std::u16string& path() const { return path_; }
    // The directory itself.
    platform::DirectoryHandle& directory() const { return *handles_.back(); }
    // levelsUp: 0 for the directory itself, 1 for its parent, ...; within the chain.
    platform::DirectoryHandle& ancestor(std::size_t levelsUp) const {
        return *handles_.at(handles_.size() - 1 - levelsUp);
    }
    std::size_t depth() const { return handles_.size(); }
    // Closes every handle.
    void close() { handles_.clear(); }

  private:
    std::u16string path_;
    std::vector<std::unique_ptr<platform::DirectoryHandle>> handles_;
};

// The self-update code joins its paths with the platform's rule.
using platform::joinPath;
// installDirectory: where Tollane.exe lives. Returns install + ".zarn-update" + "self".
std::u16string selfDirectory(std::u16string_view installDirectory);
// 32 upper-case hexadecimal characters from 16 cryptographically random bytes.
std::u16string newTransactionId();
// True for exactly 32 characters 0-9 or A-F.
bool isTransactionId(std::u16string_view text);
// The full path of the running executable.
std::u16string currentProgramPath();
// lock: an inherited session lock; expectedLockPath: <self>/session.lock. Proves the handle is a
// single-link regular file at exactly that path.
void verifyLockHandle(const platform::OwnedHandle& lock, std::u16string_view expectedLockPath);

// Every operation of the store. Directories are passed as open handles (from openDirectoryChain)
// and files as single names inside them. Failures are PatchError with the store's sentences.
class SelfUpdateStore {
  public:
    explicit SelfUpdateStore(platform::FileOps& ops = platform::systemFileOps()) : ops_(ops) {}

    // path: a local directory; create: make missing directories of the path.
    DirectoryChain openDirectoryChain(std::u16string_view path, bool create);
    // Takes the session lock <self>/session.lock: exclusive, created when missing.
    platform::OwnedHandle openSessionLock(const DirectoryChain& self);

    bool statePathExists(platform::DirectoryHandle& dir, std::u16string_view name);
    // tooLarge: when given, a file over `limit` sets it and yields no bytes instead of failing.
    std::string readLimitedFile(platform::DirectoryHandle& dir, std::u16string_view name,
                                std::uint32_t limit, bool* tooLarge = nullptr);
    void writeNewFile(platform::DirectoryHandle& dir, std::u16string_view name,
                      std::string_view bytes);
    void commitFile(platform::DirectoryHandle& dir, std::u16string_view name,
                    std::string_view bytes);
    void writeStateText(platform::DirectoryHandle& dir, std::u16string_view name,
                        std::u16string_view text);
    std::u16string readStateText(platform::DirectoryHandle& dir, std::u16string_view name);
    void deleteStatePointer(platform::DirectoryHandle& dir, std::u16string_view name);
    void writeSignedRecord(platform::DirectoryHandle& dir, std::u16string_view name,
                           std::string_view manifestBytes, std::string_view signature);
    SignedUpdaterRecord readSignedRecord(platform::DirectoryHandle& dir, std::u16string_view name);
    // A corrupt or oversized record is quarantined as <name>.invalid and reads as absent.
    bool readSignedRecordIfPresent(platform::DirectoryHandle& dir, std::u16string_view name,
                                   SignedUpdaterRecord& out);
    // Appends text + CR LF to <dir>/failure.log while the log stays within 16 KiB.
    void appendFailureLog(platform::DirectoryHandle& dir, std::string_view text);
    void copyStagedFile(platform::DirectoryHandle& fromDir, std::u16string_view from,
                        platform::DirectoryHandle& toDir, std::u16string_view to);
    bool fileMatchesRelease(platform::DirectoryHandle& dir, std::u16string_view name,
                            const UpdaterManifest& release);
    bool sameFileContents(platform::DirectoryHandle& dirA, std::u16string_view a,
                          platform::DirectoryHandle& dirB, std::u16string_view b);
    // txdir: a transaction directory; next: its next.record. Fills `old` from old.record and
    // returns true, or returns false for a transaction whose old updater was not trusted.
    bool loadOldRelease(platform::DirectoryHandle& txdir, const SignedUpdaterRecord& next,
                        SignedUpdaterRecord& old);
    // Refuses `record` when it replays or contradicts committed.record or failed.record.
    void checkAgainstRecordedReleases(platform::DirectoryHandle& self,
                                      const SignedUpdaterRecord& record);

    platform::FileOps& fileOps() const { return ops_; }

  private:
    platform::FileOps& ops_;
};

}  // namespace dorevodar
