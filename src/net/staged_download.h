// Staged downloads: the two attempt callables behind RequestEngine::fetchToFile and
// RequestEngine::fetchToMemory. Each attempt picks the transport, enforces the size the signed
// manifest or the caller fixed, writes and flushes, and turns a local write failure into a coded
// PatchError that the engine does not retry. A staged file's content is not trusted here; its
// digest is checked by the install transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/progress.h"
#include "integrity/sha256.h"
#include "net/network_error.h"
#include "net/request_engine.h"
#include "platform/file_ops.h"

namespace dorevodar {

// What one staging-file attempt shares with its data sink; lives for the attempt.
struct StagingTarget {
    // The exact length the object must have (the caller's value).
    const std::uint64_t& expectedSize;
    // The open staging file; empty until openStagingFile.
    std::unique_ptr<platform::WriteHandle> file;
    // The caller's progress callback; may be empty.
    ProgressSink progress;
    // Full path of the staging file; its last component names the file in progress reports.
    std::u16string stagingPath;
    // SHA-256 of the bytes in the file so far: bytes kept from an earlier attempt or run are read
    // back once when the file is opened, new ones are hashed as they are written.
    Sha256Hasher digest{};
    // Bytes in the file so far (kept ones included): where the next block must start.
    std::uint64_t position = 0;
    // The file layer the staging file is written through.
    platform::FileOps& files = platform::systemFileOps();
};

// True when the attempt goes through the IPv4-only transport: mode "ipv4", or mode "direct"
// while the shared gate has not recorded an IPv4 failure.
bool usesIpv4Transport(const RequestEngine& engine);

// Creates the staging file's parent directories and opens the file, creating it when missing. A
// file left by an earlier attempt or run keeps its bytes when it is shorter than the expected
// size: they are read back into the digest and the download can go on after them (`position`).
// A file as long as the expected size or longer is cut to nothing.
void openStagingFile(StagingTarget& target);
// The data sink of a staging-file attempt: data/size is one block, total the running count of
// the object's bytes including it. Refuses the block before writing when total passes the
// expected size. A block that starts the object afresh (total == size) while bytes are kept
// empties the file and the digest first: the server sent the whole object.
void writeToStaging(StagingTarget& target, const unsigned char* data, unsigned int size,
                    unsigned long long total);
// Flushes the staging file and checks that `received` is exactly the expected size. Returns the
// SHA-256 of the bytes written.
Sha256Digest finishStagingFile(StagingTarget& target, std::uint64_t received);
// Turns a failed create, write or flush into its PatchError: DL-D001 when the disk is full,
// DL-D002 otherwise.
[[noreturn]] void throwWriteFailure(platform::SystemError error);

// One attempt of fetchToFile: downloads `url` into `stagingPath`, exactly `expectedSize` bytes,
// and returns the SHA-256 of the file. Bytes already in the file are kept and only the rest is
// asked for ("Range: bytes=N-"); a server that sends the whole object instead, or a part that
// does not continue them, makes the attempt start the file over. attempt, productiveMs, record: the AttemptFn
// arguments.
Sha256Digest stagingFileAttempt(const RequestEngine& engine, const std::u16string& url,
                        const std::u16string& stagingPath, const std::uint64_t& expectedSize,
                        const ProgressSink& progress, CancelFlag cancel, unsigned int attempt,
                        unsigned long long& productiveMs, NetworkFailure& record);

// One attempt of fetchToMemory: downloads at most `limit` bytes of `url` into `out` (emptied
// first, capacity kept).
void memoryAttempt(const RequestEngine& engine, const std::u16string& url, std::uint32_t limit,
                   std::vector<unsigned char>& out, CancelFlag cancel, unsigned int attempt,
                   unsigned long long& productiveMs, NetworkFailure& record);

}  // namespace dorevodar
