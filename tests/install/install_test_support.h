// Shared pieces of the install transaction tests: manifests built from contents, a request
// engine that trusts the loopback TLS server, and snapshots of an install directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "install/install_transaction.h"
#include "integrity/sha256.h"
#include "manifest/manifest_path.h"
#include "manifest/release_manifest.h"
#include "net/request_engine.h"
#include "platform/file_ops.h"
#include "support/test_support.h"
#include "support/test_support_os.h"
#include "support/tls_test_server.h"

namespace dorevodar::testing {

namespace fs = std::filesystem;

inline std::u16string u16(std::string_view text) {
    return utf8ToUtf16(text).value();
}
inline std::u16string u16(const char* text) {
    return u16(std::string_view(text));
}
inline std::u16string u16(const std::string& text) {
    return u16(std::string_view(text));
}
inline std::u16string u16(const fs::path& path) {
    return u16(std::string_view(path.string()));
}

// A replace entry whose object is `content`; path with "/" separators, url CDN-relative.
inline ManifestFile replaceOf(std::string_view path, std::string_view url,
                              std::string_view content) {
    ManifestFile file;
    file.action = FileAction::Replace;
    file.path = normalizeManifestPath(u16(path));
    file.url = u16(url);
    file.size = content.size();
    file.sha256 = sha256OfBuffer(content);
    file.role = u"data";
    return file;
}

inline ManifestFile deleteOf(std::string_view path) {
    ManifestFile file;
    file.action = FileAction::Delete;
    file.path = normalizeManifestPath(u16(path));
    return file;
}

inline ReleaseManifest manifestOf(std::string_view releaseId, std::vector<ManifestFile> files) {
    ReleaseManifest manifest;
    manifest.schemaVersion = 1;
    manifest.releaseId = u16(releaseId);
    manifest.publishedAt = u"2024-05-01T00:00:00Z";
    manifest.keyId = u"zarn-integrity-r2";
    manifest.minimumUpdaterVersion = u"1.0.0";
    manifest.launchExecutable = u"Zarn.exe";
    manifest.files = std::move(files);
    return manifest;
}

// The test CA for the engine's extra CA file. The Windows build takes no extra CA file (it
// trusts the system's Root store, where the test run's Wine prefix holds the test CA).
inline std::string testCaFile(const TlsTestServer& server) {
#ifdef _WIN32
    (void)server;
    return {};
#else
    return server.caFile();
#endif
}

// Why a test of symbolic links did not run.
inline constexpr char kNoSymbolicLinks[] =
    "this system makes no symbolic links for us (Wine: CreateSymbolicLinkW makes nothing; "
    "Windows: no privilege or developer mode)";

// Thrown by symlinkOrThrow where the system makes no symbolic link.
struct NoSymbolicLinks {};

// Makes `link` a symbolic link to `target`, or throws NoSymbolicLinks: for cases of a table that
// need a link, which the test then leaves out.
inline void symlinkOrThrow(const fs::path& target, const fs::path& link, bool directory = false) {
    if (!createSymbolicLink(target, link, directory))
        throw NoSymbolicLinks{};
}

// Short limits, so that a failing download fails in a moment; mode 3 (IPv4 only).
inline RequestEngineConfig engineConfig(const TlsTestServer& server) {
    RequestEngineConfig config;
    config.allowedHosts = {u"localhost"};
    config.mode = ConnectionMode::Ipv4;
    config.gate = std::make_shared<NetworkGate>();
    config.extraCaFile = testCaFile(server);
    config.resolveTimeoutMs = 3000;
    config.connectTimeoutMs = 3000;
    config.sendTimeoutMs = 5000;
    config.receiveTimeoutMs = 5000;
    config.headerLimitMs = 5000;
    config.firstBackoffMs = 10;
    config.laterBackoffMs = 10;
    config.recoveryBudgetMs = 20000;
    return config;
}

inline std::u16string cdnOrigin(const TlsTestServer& server) {
    return u"https://localhost:" + u16(std::to_string(server.port()));
}

// A 200 response carrying `block` repeated `count` times, sent without building the whole body.
inline ScriptedResponse repeatedResponse(std::string_view block, std::uint32_t count) {
    ScriptedResponse response;
    response.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(block.size() * count) +
                  "\r\nContent-Type: application/octet-stream\r\n\r\n");
    response.trickle(block, count, 0);
    return response;
}

// The whole file in one read (the files of the crash tests are megabytes long).
inline std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// Regular files (content) and symbolic links ("-> target") below `root`, keyed by their path
// relative to it; the transaction directory is left out.
inline std::map<std::string, std::string> snapshotFiles(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (relative == ".zarn-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            files[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[relative] = readWhole(it->path());
    }
    return files;
}

inline std::set<std::string> snapshotDirectories(const fs::path& root) {
    std::set<std::string> directories;
    if (!fs::exists(root))
        return directories;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (relative == ".zarn-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_symlink() && it->is_directory())
            directories.insert(relative);
    }
    return directories;
}

// Writes every file of `files` (relative path -> content) below `root`.
inline void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [relative, content] : files) {
        fs::create_directories((root / relative).parent_path());
        writeFile(root / relative, content);
    }
}

// A release that replaces two files (one of the same size), adds one in new nested directories,
// deletes one, skips a delete of a missing file and keeps a file that already matches.
struct Scenario {
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    ReleaseManifest manifest;
    // The objects in the order the install downloads them.
    std::vector<std::string> downloads;
    // Every object of the manifest by its URL.
    std::map<std::string, std::string> objects;
    // The journal of the plan, as committed.
    std::string journal;
};

inline Scenario standardScenario(std::string_view releaseId = "r2") {
    Scenario s;
    s.before = {
        {"Zarn.exe", "old game executable"},   {"readme.txt", "not in the manifest"},
        {"data/a.pak", "AAAA-old-content"},    {"data/keep.pak", "kept as it is"},
        {"data/old/obsolete.bin", "obsolete"},
    };
    const std::string zarn = "new game executable, longer than before";
    const std::string pak = "AAAA-new-content";  // same size as the old one
    const std::string level = "level one";
    s.manifest =
        manifestOf(releaseId, {
                                  replaceOf("Zarn.exe", "objects/zarn-2", zarn),
                                  replaceOf("data/a.pak", "objects/a-2", pak),
                                  replaceOf("data/keep.pak", "objects/keep", "kept as it is"),
                                  deleteOf("data/old/obsolete.bin"),
                                  deleteOf("data/missing.bin"),
                                  replaceOf("data/maps/new/level1.map", "objects/level1", level),
                              });
    s.downloads = {zarn, pak, level};
    s.objects = {{"objects/zarn-2", zarn},
                 {"objects/a-2", pak},
                 {"objects/keep", "kept as it is"},
                 {"objects/level1", level}};
    s.after = s.before;
    s.after["Zarn.exe"] = zarn;
    s.after["data/a.pak"] = pak;
    s.after.erase("data/old/obsolete.bin");
    s.after["data/maps/new/level1.map"] = level;
    s.journal =
        "state=committing\n1|Zarn.exe\n1|data/a.pak\n1|data/old/obsolete.bin\n"
        "0|data/maps/new/level1.map\n";
    return s;
}

// A release that turns the file "data" into a directory: it deletes "data" and adds two files
// below it, one in a further new directory.
inline Scenario fileToDirectoryScenario() {
    Scenario s;
    s.before = {
        {"Zarn.exe", "old game executable"},
        {"data", "a plain file named data"},
        {"readme.txt", "not in the manifest"},
    };
    const std::string zarn = "new game executable";
    const std::string pak = "x pak";
    const std::string sub = "y pak in a sub-directory";
    s.manifest = manifestOf("r3", {
                                      replaceOf("Zarn.exe", "objects/zarn-3", zarn),
                                      deleteOf("data"),
                                      replaceOf("data/x.pak", "objects/x", pak),
                                      replaceOf("data/sub/y.pak", "objects/y", sub),
                                  });
    s.downloads = {zarn, pak, sub};
    s.objects = {{"objects/zarn-3", zarn}, {"objects/x", pak}, {"objects/y", sub}};
    s.after = {{"Zarn.exe", zarn},
               {"data/x.pak", pak},
               {"data/sub/y.pak", sub},
               {"readme.txt", "not in the manifest"}};
    s.journal = "state=committing\n1|Zarn.exe\n1|data\n0|data/x.pak\n0|data/sub/y.pak\n";
    return s;
}

// Stages objects of `s` straight from memory: for the tests that are about the local files, not
// the network. Writes the download file as the engine would (parent directories created).
inline ObjectFetch localFetch(const Scenario& s, std::u16string_view origin) {
    return [&s, origin = std::u16string(origin)](const std::u16string& address,
                                                 const std::u16string& path, std::uint64_t size,
                                                 const ProgressSink&, CancelFlag) {
        EXPECT_TRUE(address.starts_with(origin + u"/"));
        const std::string url = utf8(std::u16string_view(address).substr(origin.size() + 1));
        const auto object = s.objects.find(url);
        if (object == s.objects.end()) {
            ADD_FAILURE() << url;
            throw std::runtime_error("no such object");
        }
        EXPECT_EQ(object->second.size(), size);
        // Written through the file layer, as the engine writes its staging files: the name
        // ends in a dot, which the Windows layer keeps and a plain Win32 path would drop.
        platform::FileOps& files = platform::systemFileOps();
        const std::size_t separator = path.find_last_of(u"/\\");
        if (separator != std::u16string::npos && separator > 0) {
            EXPECT_EQ(files.createDirectories(path.substr(0, separator)), 0u);
        }
        std::unique_ptr<platform::WriteHandle> file;
        if (files.openWrite(path, platform::WriteMode::Truncate, false, file) != 0 ||
            file->write(object->second.data(), object->second.size()) != 0 || file->close() != 0)
            throw std::runtime_error("cannot write the staged object");
        // What the engine reports: the digest of the bytes written.
        return sha256OfBuffer(object->second);
    };
}

inline void serveDownloads(TlsTestServer& server, const std::vector<std::string>& bodies) {
    std::vector<ScriptedResponse> responses;
    for (const std::string& body : bodies)
        responses.push_back(okResponse(body));
    server.script(responses);
}

}  // namespace dorevodar::testing
