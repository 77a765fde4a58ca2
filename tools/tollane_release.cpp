// tollane-release: the publisher's tool. Makes release keys, signs manifests, checks manifests
// exactly as the updater will (the same library code), and publishes release trees as signed
// manifests with content-addressed objects, and publishes new updater executables on the updater's
// own channel. Exit status: 0 success,
// 1 refusal (the refusal's own message is the last line of standard error), 2 usage error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/updater_version.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "integrity/sha256.h"
#include "integrity/signature.h"
#include "manifest/manifest_path.h"
#include "manifest/release_manifest.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "net/request_engine.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/startup.h"
#include "release_keys.h"
#include "selfupdate/updater_manifest.h"
#include "selfupdate/version_gate.h"

namespace dorevodar {
namespace {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage:\n"
    "  tollane-release keygen --private KEY.pem --public KEY.blob\n"
    "  tollane-release sign --key KEY.pem --in FILE [--out SIG]\n"
    "  tollane-release verify --in FILE --sig SIG [--public KEY.blob]\n"
    "  tollane-release check-manifest FILE [--sig SIG] [--public KEY.blob] [--updater-version V]\n"
    "  tollane-release check-updater-manifest FILE [--sig SIG] [--public KEY.blob]\n"
    "  tollane-release publish --input DIR --release-id ID --key KEY.pem --out CDN_DIR\n"
    "                          [--minimum-updater-version V] [--delete PATH]...\n"
    "                          [--published-at TEXT]\n"
    "  tollane-release publish-updater --exe FILE --release-id ID --key KEY.pem --out CDN_DIR\n"
    "                                  [--sequence N] [--minimum-bootstrap-version V]\n"
    "                                  [--published-at TEXT]\n"
    "    (default sequence: one more than the channel's current one, else 1; default minimum\n"
    "     bootstrap version: 1.0.0)\n"
    "  tollane-release probe URL [--mode direct|system|auto|ipv4] [--limit BYTES] [--out FILE]\n"
    "                            [--ca PEM]\n"
    "    (with --out, BYTES is the exact size the file must have; without it the body is\n"
    "     fetched into memory, at most BYTES, default 16777216)\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one subcommand: "--name value" pairs (repeatable ones collected in order) and the
// positional arguments.
struct Arguments {
    std::map<std::string, std::string> options;
    std::map<std::string, std::vector<std::string>> lists;
    std::vector<std::string> positional;

    std::vector<std::string> all(const std::string& name) const {
        const auto it = lists.find(name);
        return it == lists.end() ? std::vector<std::string>() : it->second;
    }

    std::optional<std::string> get(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end())
            return std::nullopt;
        return it->second;
    }
    std::string require(const std::string& name) const {
        auto value = get(name);
        if (!value)
            throw UsageError("missing " + name);
        return *value;
    }
};

Arguments parseArguments(const std::vector<std::string>& words, std::size_t first,
                         std::initializer_list<std::string_view> known, std::size_t positionals,
                         std::initializer_list<std::string_view> repeatable = {}) {
    Arguments args;
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.starts_with("--")) {
            const bool repeats =
                std::find(repeatable.begin(), repeatable.end(), word) != repeatable.end();
            if (!repeats && std::find(known.begin(), known.end(), word) == known.end()) {
                throw UsageError("unknown option " + word);
            }
            if (i + 1 >= words.size())
                throw UsageError(word + " needs a value");
            if (repeats) {
                args.lists[word].push_back(words[++i]);
            } else if (!args.options.emplace(word, words[++i]).second) {
                throw UsageError(word + " given twice");
            }
        } else {
            args.positional.push_back(word);
        }
    }
    if (args.positional.size() != positionals)
        throw UsageError("wrong number of arguments");
    return args;
}

namespace fs = std::filesystem;

// A path given as UTF-8 text (an argument, a manifest path) as the file system's path; on Windows
// it is read as UTF-8, never in the ANSI code page.
fs::path pathFromUtf8(const std::string& text) {
    if (!utf8ToUtf16(text))
        throw PatchError("路径不是有效的 UTF-8：" + text);
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A path as UTF-8 text for messages and manifests. On POSIX these are the name's bytes as they
// are (a name that is not UTF-8 is refused where it matters, with its own message).
std::string pathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Reads a file, but never more than `limit` bytes of it: callers pass one byte more than they
// accept, so that a larger file is refused without being read (or held in memory) past that.
std::string readInput(const std::string& path, std::size_t limit) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in)
        throw PatchError("无法读取输入文件：" + path);
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit - bytes.size());
        in.read(buffer, static_cast<std::streamsize>(wanted));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (in.bad())
        throw PatchError("无法读取输入文件：" + path);
    return bytes;
}

// A document to be signed or checked: larger than the largest manifest the updater reads, it is
// refused with the release manifest's own size message.
std::string readManifestInput(const std::string& path) {
    std::string bytes = readInput(path, kReleaseManifestMaxBytes + 1);
    if (bytes.size() > kReleaseManifestMaxBytes)
        parseReleaseManifest(bytes);  // throws its size refusal
    return bytes;
}

// A release private key in PEM form; a 3072-bit RSA key takes about 2.5 KiB.
constexpr std::size_t kPrivateKeyMaxBytes = 65536;

std::string readPrivateKeyInput(const std::string& path) {
    std::string pem = readInput(path, kPrivateKeyMaxBytes + 1);
    if (pem.size() > kPrivateKeyMaxBytes)
        throw PatchError(publisher::kInvalidPrivateKey);
    return pem;
}

// Writes through a temporary file in the same directory, then renames it into place. A file for
// the owner only (a private key) is made so before any of its bytes are written.
void writeOutput(const std::string& path, std::string_view bytes, bool ownerOnly = false) {
    const fs::path target = pathFromUtf8(path);
    const fs::path temporary = pathFromUtf8(path + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out && ownerOnly) {
            std::error_code error;
            fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
            if (error)
                out.setstate(std::ios::failbit);
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code error;
            fs::remove(temporary, error);
            throw PatchError("无法写入输出文件：" + path);
        }
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) {
        fs::remove(temporary, error);
        throw PatchError("无法写入输出文件：" + path);
    }
}

std::vector<std::uint8_t> readPublicKey(const std::string& path) {
    const std::string blob = readInput(path, kReleasePublicKeyBlobSize + 1);
    if (blob.size() != kReleasePublicKeyBlobSize) {
        throw PatchError("公钥文件必须是 411 字节的 RSA 公钥 blob。");
    }
    return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

// Checks a signature with the key given by --public, or the built-in key.
bool signatureValid(const Arguments& args, std::string_view bytes, std::string_view signature) {
    if (const auto keyPath = args.get("--public")) {
        return verifyManifestSignature(bytes, signature, readPublicKey(*keyPath));
    }
    return verifyManifestSignature(bytes, signature);
}

std::string utf8(std::u16string_view text) {
    return logTextToUtf8(text);
}

std::string versionText(const UpdaterVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

int keygen(const Arguments& args) {
    const std::string privatePath = args.require("--private");
    const std::string publicPath = args.require("--public");
    const auto pair = publisher::generateReleaseKeyPair();
    writeOutput(privatePath, pair.privatePem, true);
    writeOutput(publicPath, std::string(pair.publicBlob.begin(), pair.publicBlob.end()));
    std::cout << "OK\n";
    return kOk;
}

int sign(const Arguments& args) {
    const std::string keyPath = args.require("--key");
    const std::string input = args.require("--in");
    const std::string output = args.get("--out").value_or(input + ".sig");
    const std::string privateKey = readPrivateKeyInput(keyPath);
    const std::string signature = publisher::signDetached(privateKey, readManifestInput(input));
    writeOutput(output, signature);
    std::cout << "OK\n";
    return kOk;
}

int verify(const Arguments& args) {
    const std::string inputPath = args.require("--in");
    const std::string sigPath = args.require("--sig");
    const std::string bytes = readManifestInput(inputPath);
    const std::string signature = readInput(sigPath, kManifestSignatureSize + 1);
    const bool valid = signatureValid(args, bytes, signature);
    std::cout << (valid ? "OK" : "INVALID") << "\n";
    return valid ? kOk : kRefused;
}

int checkManifest(const Arguments& args) {
    const UpdaterVersion running = [&] {
        try {
            return parseUpdaterVersion(
                asciiToUtf16(args.get("--updater-version").value_or(utf8(build::kUpdaterVersion))));
        } catch (const PatchError& error) {
            throw UsageError(std::string("--updater-version: ") + error.what());
        }
    }();
    const std::string bytes = readManifestInput(args.positional[0]);
    if (const auto sigPath = args.get("--sig")) {
        if (!signatureValid(args, bytes, readInput(*sigPath, kManifestSignatureSize + 1))) {
            throw PatchError("线上清单签名无效，或 CDN 正在切换版本。", u"DL-I001");
        }
    }
    const ReleaseManifest manifest = parseReleaseManifest(bytes);
    requireUpdaterVersion(running, parseMinimumUpdaterVersion(manifest.minimumUpdaterVersion));
    std::cout << "OK\nrelease: " << utf8(manifest.releaseId) << "\nfiles: " << manifest.files.size()
              << "\n";
    return kOk;
}

int checkUpdaterManifest(const Arguments& args) {
    const std::string bytes = readInput(args.positional[0], kUpdaterManifestMaxBytes + 1);
    UpdaterManifest manifest;
    if (const auto sigPath = args.get("--sig")) {
        const std::string signature = readInput(*sigPath, kManifestSignatureSize + 1);
        if (const auto keyPath = args.get("--public")) {
            manifest = verifyAndParseUpdaterManifest(bytes, signature, readPublicKey(*keyPath));
        } else {
            manifest = verifyAndParseUpdaterManifest(bytes, signature);
        }
    } else {
        manifest = parseUpdaterManifest(bytes);
    }
    std::cout << "OK\nrelease: " << utf8(manifest.releaseId) << "\nsequence: " << manifest.sequence
              << "\nversion: " << versionText(manifest.version) << "\n";
    return kOk;
}

std::uint64_t parseByteCount(const std::string& text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 20)
        throw UsageError("--limit needs a byte count");
    for (char c : text) {
        if (c < '0' || c > '9')
            throw UsageError("--limit needs a byte count");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            throw UsageError("--limit is too large");
        value = value * 10 + digit;
    }
    return value;
}

// Runs the real request engine against one address, printing every diagnostic report as the
// network log holds it, so that support staff can reproduce a player's network failure.
int probe(const Arguments& args) {
    const auto url = utf8ToUtf16(args.positional[0]);
    if (!url)
        throw UsageError("the URL is not valid UTF-8");
    const auto mode = connectionModeFromName(asciiToUtf16(args.get("--mode").value_or("direct")));
    if (!mode)
        throw UsageError("--mode must be direct, system, auto or ipv4");
    const auto out = args.get("--out");
    const auto limitText = args.get("--limit");
    if (out && !limitText)
        throw UsageError("--out needs --limit, the exact size of the file");
    const std::uint64_t limit = limitText ? parseByteCount(*limitText) : kReleaseManifestMaxBytes;
    if (!out && limit > UINT32_MAX)
        throw UsageError("--limit above 4294967295 needs --out");

    RequestEngineConfig config;
    config.allowedHosts = {crackDownloadUrl(*url).host};
    config.mode = *mode;
    if (const auto ca = args.get("--ca"))
        config.extraCaFile = *ca;
    config.diagnosticSink = [](const std::u16string& report) {
        std::cout << logTextToUtf8(report) << "\r\n\r\n" << std::flush;
    };
    RequestEngine engine(std::move(config));
    try {
        std::uint64_t received = 0;
        if (out) {
            const auto path = utf8ToUtf16(*out);
            if (!path)
                throw UsageError("the output path is not valid UTF-8");
            engine.fetchToFile(*url, *path, limit, {}, nullptr);
            received = limit;
        } else {
            received =
                engine.fetchToMemory(*url, static_cast<std::uint32_t>(limit), nullptr).size();
        }
        std::cout << "received: " << received << " bytes\n";
        return kOk;
    } catch (const NetworkError& error) {
        const DiagnosticCode code = classifyFailure(error.failure);
        std::cerr << utf8(code.code) << " " << utf8(code.title) << "\n";
        return kRefused;
    }
}

// ---------------------------------------------------------------------------------------------
// publish: a release tree turned into a signed manifest and content-addressed CDN objects.

// The updater's own refusals, quoted so that a publisher sees the text a player would get.
constexpr const char* kUpdaterItself = "当前清单不得更新更新器本身或内部事务目录。";
constexpr const char* kDuplicateTarget = "清单包含重复目标路径。";
constexpr std::size_t kMaxManifestEntries = 200000;
constexpr std::size_t kCopyBlockSize = 1 << 20;

// A refusal naming the file (or --delete path) it is about, in front of the reason.
[[noreturn]] void refuseFile(const std::string& name, const std::string& reason) {
    throw PatchError(name + ": " + reason);
}

struct TreeFile {
    std::string path;  // relative to the input directory, "/" separators, as the manifest has it
    fs::path source;
    std::uint64_t size = 0;
    Sha256Digest digest{};
    std::string url;
};

// Collects the regular files below `directory` in name order, refusing what no manifest entry
// can carry: symbolic links (the updater never follows one), devices, pipes and sockets.
void collectTree(const fs::path& directory, const std::string& prefix,
                 std::vector<TreeFile>& files) {
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return pathText(a.path().filename()) < pathText(b.path().filename());
    });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = pathText(entry.path().filename());
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            refuseFile(relative, "发布目录不得包含符号链接，更新器不会跟随它。");
        } else if (fs::is_directory(status)) {
            collectTree(entry.path(), relative, files);
        } else if (fs::is_regular_file(status)) {
            files.push_back(TreeFile{relative, entry.path(), 0, {}, {}});
        } else {
            refuseFile(relative, "发布目录只能包含普通文件和目录。");
        }
    }
}

// Tracks the targets of a manifest and applies, per path, the rules the updater applies to every
// entry, so that a refusal can name the file.
class TargetChecker {
  public:
    // path: as the manifest will hold it ("/" separators).
    void add(const std::string& path) {
        const auto wide = utf8ToUtf16(path);
        if (!wide)
            refuseFile(path, "文件名不是有效的 UTF-8。");
        // The updater reads a backslash as a separator, so such a name would land in another
        // place than the one it has here.
        if (wide->find(u'\\') != std::u16string::npos)
            refuseFile(path, "文件名不得包含反斜杠。");
        std::u16string normal;
        try {
            normal = normalizeManifestPath(*wide);
        } catch (const PatchError& error) {
            refuseFile(path, error.what());
        }
        const std::u16string upper = upperAscii(normal);
        if (upper == u"TOLLANE.EXE" || upper == u"TOLLANE.HELPER.EXE" || upper == u".ZARN-UPDATE" ||
            upper.starts_with(u".ZARN-UPDATE\\")) {
            refuseFile(path, kUpdaterItself);
        }
        const auto [it, inserted] = seen_.emplace(upper, path);
        if (!inserted)
            refuseFile(path + "（与 " + it->second + " 冲突）", kDuplicateTarget);
    }

  private:
    std::map<std::u16string, std::string> seen_;
};

void appendJsonString(std::string& json, std::string_view text) {
    json += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 0xF];
        } else {
            json += c;
        }
    }
    json += '"';
}

struct ManifestHeader {
    std::string releaseId;
    std::string publishedAt;
    std::string minimumUpdaterVersion;
};

std::string manifestJson(const ManifestHeader& header, const std::vector<TreeFile>& files,
                         const std::vector<std::string>& deletes) {
    std::string json = "{\n  \"schemaVersion\": 1,\n  \"releaseId\": ";
    appendJsonString(json, header.releaseId);
    json += ",\n  \"publishedAt\": ";
    appendJsonString(json, header.publishedAt);
    json += ",\n  \"keyId\": \"zarn-integrity-r2\",\n  \"minimumUpdaterVersion\": ";
    appendJsonString(json, header.minimumUpdaterVersion);
    json += ",\n  \"launchExecutable\": \"Zarn.exe\",\n  \"files\": [";
    const char* separator = "\n    ";
    for (const TreeFile& file : files) {
        json += separator;
        json += "{\"action\": \"replace\", \"path\": ";
        appendJsonString(json, file.path);
        json += ", \"url\": ";
        appendJsonString(json, file.url);
        json += ", \"size\": " + std::to_string(file.size) + ", \"sha256\": \"" +
                utf8(digestToHex(file.digest)) + "\", \"role\": \"game\"}";
        separator = ",\n    ";
    }
    for (const std::string& path : deletes) {
        json += separator;
        json += "{\"action\": \"delete\", \"path\": ";
        appendJsonString(json, path);
        json += "}";
        separator = ",\n    ";
    }
    json += "\n  ]\n}\n";
    return json;
}

std::string utcNowText() {
    const platform::UtcTime now = platform::utcNow();
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    return text;
}

std::u16string widePath(const fs::path& path) {
    auto wide = utf8ToUtf16(pathText(path));
    if (!wide)
        throw PatchError("路径不是有效的 UTF-8：" + pathText(path));
    return std::move(*wide);
}

// Removes a temporary file unless it was moved into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::u16string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty())
            platform::systemFileOps().removeFile(path_);
    }
    const std::u16string& path() const { return path_; }
    void release() { path_.clear(); }

  private:
    std::u16string path_;
};

// Copies `file` to `object` in blocks through a temporary file beside it, proves that the copy
// is what the manifest says (the source may have changed since it was hashed) and renames it
// into place.
void storeObject(const TreeFile& file, const fs::path& object) {
    const std::string failure = "无法写入对象文件：" + pathText(object);
    platform::FileOps& files = platform::systemFileOps();
    if (files.createDirectories(widePath(object.parent_path())) != 0)
        throw PatchError(failure);
    std::unique_ptr<platform::ReadHandle> in;
    if (files.openRead(widePath(file.source), in) != 0)
        refuseFile(file.path, "无法读取输入文件。");

    fs::path temporaryPath = object;
    temporaryPath += ".tmp-" + std::to_string(platform::processId());
    TemporaryFile temporary(widePath(temporaryPath));
    files.removeFile(temporary.path());  // left over from an earlier run of this process id
    std::unique_ptr<platform::WriteHandle> out;
    if (files.openWrite(temporary.path(), platform::WriteMode::CreateNew, false, out) != 0)
        throw PatchError(failure);
    std::vector<char> block(kCopyBlockSize);
    for (;;) {
        std::size_t got = 0;
        if (in->read(block.data(), block.size(), got) != 0)
            refuseFile(file.path, "无法读取输入文件。");
        if (got == 0)
            break;
        if (out->write(block.data(), got) != 0)
            throw PatchError(failure);
    }
    if (out->sync() != 0 || out->close() != 0)
        throw PatchError(failure);

    std::error_code error;
    const std::uintmax_t copied = fs::file_size(temporaryPath, error);
    if (error || copied != file.size || sha256OfFile(temporary.path()) != file.digest)
        refuseFile(file.path, "文件在发布过程中被修改，请重新发布。");
    if (files.rename(temporary.path(), widePath(object)) != 0)
        throw PatchError(failure);
    temporary.release();
}

int publish(const Arguments& args) {
    const fs::path input = pathFromUtf8(args.require("--input"));
    const ManifestHeader header{
        args.require("--release-id"), args.get("--published-at").value_or(utcNowText()),
        args.get("--minimum-updater-version").value_or(utf8(build::kUpdaterVersion))};
    const std::string keyPath = args.require("--key");
    const fs::path out = pathFromUtf8(args.require("--out"));
    const std::vector<std::string> deletes = args.all("--delete");

    if (!fs::is_directory(input))
        throw PatchError("输入目录不存在或不是目录：" + pathText(input));
    {
        const fs::path inputFull = fs::weakly_canonical(input);
        const fs::path outFull = fs::weakly_canonical(out);
        const auto [end, rest] =
            std::mismatch(inputFull.begin(), inputFull.end(), outFull.begin(), outFull.end());
        if (end == inputFull.end())
            throw UsageError("--out must not lie inside --input");
    }
    // A bad key should stop the run before a large tree is hashed, not after.
    const std::string privateKey = readPrivateKeyInput(keyPath);
    publisher::publicBlobFromPrivatePem(privateKey);

    // The release-wide fields first, with the updater's own messages: a manifest with one
    // placeholder entry fails exactly where the real one would.
    parseReleaseManifest(manifestJson(header, {}, {"placeholder"}));
    try {
        parseMinimumUpdaterVersion(utf8ToUtf16(header.minimumUpdaterVersion).value_or(u""));
    } catch (const PatchError& error) {
        throw PatchError(std::string("--minimum-updater-version: ") + error.what());
    }

    std::vector<TreeFile> files;
    collectTree(input, "", files);
    TargetChecker targets;
    for (const TreeFile& file : files)
        targets.add(file.path);
    std::vector<std::string> deletePaths;
    for (const std::string& path : deletes) {
        std::string slashed = path;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        deletePaths.push_back(slashed);
        try {
            targets.add(slashed);
        } catch (const PatchError& error) {
            throw PatchError(std::string("--delete ") + error.what());
        }
    }
    // On Linux the game is started by this exact name, so no other letter case will do.
    if (std::none_of(files.begin(), files.end(),
                     [](const TreeFile& file) { return file.path == "Zarn.exe"; })) {
        refuseFile("Zarn.exe", "发布目录顶层缺少游戏程序 Zarn.exe（名称区分大小写）。");
    }
    if (files.size() + deletePaths.size() > kMaxManifestEntries)
        throw PatchError("清单文件数量无效。");

    for (TreeFile& file : files) {
        std::error_code error;
        file.size = fs::file_size(file.source, error);
        if (error)
            refuseFile(file.path, "无法读取输入文件。");
        try {
            file.digest = sha256OfFile(widePath(file.source));
        } catch (const PatchError& failure) {
            refuseFile(file.path, failure.what());
        }
        const std::string hex = utf8(digestToHex(file.digest));
        file.url = "objects/" + hex.substr(0, 2) + "/" + hex;
        checkFileUrl(asciiToUtf16(file.url));
    }

    // The document is checked by the updater's own parser before anything is signed or
    // written; whatever slipped past the checks above stops here.
    const std::string manifest = manifestJson(header, files, deletePaths);
    const ReleaseManifest parsed = parseReleaseManifest(manifest);
    if (parsed.files.size() != files.size() + deletePaths.size())
        throw PatchError("清单文件数量无效。");
    const std::string signature = publisher::signDetached(privateKey, manifest);

    // Objects first: by the time the new manifest is served, everything it names is there.
    std::size_t written = 0;
    std::size_t present = 0;
    std::set<Sha256Digest> stored;
    for (const TreeFile& file : files) {
        if (!stored.insert(file.digest).second)
            continue;  // identical content, one object
        const fs::path object = out / pathFromUtf8(file.url);
        std::error_code error;
        const fs::file_status status = fs::symlink_status(object, error);
        if (fs::is_regular_file(status) && fs::file_size(object, error) == file.size && !error) {
            ++present;
            continue;
        }
        storeObject(file, object);
        ++written;
        std::cout << "wrote " << file.url << " (" << file.size << " bytes, " << file.path << ")\n";
    }
    fs::create_directories(out);
    writeOutput(pathText(out / "manifest.json"), manifest);
    std::cout << "wrote manifest.json\n";
    writeOutput(pathText(out / "manifest.json.sig"), signature);
    std::cout << "wrote manifest.json.sig\n";
    std::cout << "OK\nrelease: " << header.releaseId << "\nfiles: " << files.size()
              << "\ndeleted: " << deletePaths.size() << "\nobjects written: " << written
              << "\nobjects already present: " << present << "\n";
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// publish-updater: a built Tollane.exe put on the updater's own channel, with its signed
// manifest.

// Any updater with a self-update may install a release automatically unless the publisher says
// otherwise.
constexpr char kDefaultMinimumBootstrapVersion[] = "1.0.0";
// The largest updater executable a manifest may name (64 MiB).
constexpr std::size_t kMaxUpdaterExecutableBytes = 67108864;
// The largest sequence number a manifest may carry (2^53 - 1).
constexpr std::uint64_t kMaxUpdaterSequence = 9007199254740991ULL;
// The build metadata line (resource 302) as the build writes it: it opens with its kind.
constexpr std::string_view kBuildMetadataOpening = R"({"kind":"zarn-updater-build")";
// Longer than any metadata line the build writes; a longer one is not ours.
constexpr std::size_t kBuildMetadataMaxBytes = 4096;

// The JSON object that starts at `begin`: up to its closing brace, with strings and nesting
// taken into account. Empty when the object does not close on the same line.
std::string_view jsonObjectAt(std::string_view bytes, std::size_t begin) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    const std::size_t end = std::min(bytes.size(), begin + kBuildMetadataMaxBytes);
    for (std::size_t i = begin; i < end; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20)
            return {};  // a line end, a NUL: the line stopped before the object closed
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return bytes.substr(begin, i + 1 - begin);
        }
    }
    return {};
}

// The updater version named by the build metadata embedded in `executable`.
std::string embeddedUpdaterVersion(std::string_view executable, const std::string& path) {
    const std::size_t first = executable.find(kBuildMetadataOpening);
    if (first == std::string_view::npos)
        throw PatchError(path + ": 文件中没有更新器构建元数据，不是可发布的 Tollane.exe。");
    if (executable.find(kBuildMetadataOpening, first + 1) != std::string_view::npos)
        throw PatchError(path + ": 文件中有多份更新器构建元数据，无法确定它的版本。");
    const std::string_view line = jsonObjectAt(executable, first);
    if (line.empty())
        throw PatchError(path + ": 更新器构建元数据不完整。");
    try {
        const JsonDocument document = parseJson(line);
        const JsonObject members = asObject(document.root());
        const std::u16string_view version = asString(requiredField(members, u"version"));
        const std::string text = utf8(version);
        parseUpdaterVersion(version);
        return text;
    } catch (const PatchError& error) {
        throw PatchError(path + ": 更新器构建元数据无效：" + error.what());
    }
}

// The channel's current manifest under CDN_DIR, if there is one.
std::optional<UpdaterManifest> publishedUpdaterManifest(const fs::path& out) {
    const fs::path path = out / "updater" / "manifest.json";
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    try {
        return parseUpdaterManifest(readInput(pathText(path), kUpdaterManifestMaxBytes + 1));
    } catch (const PatchError& failure) {
        throw PatchError("现有更新器渠道清单无法解析，不能确定下一个发布序号：" + pathText(path) +
                         ": " + failure.what());
    }
}

std::uint64_t parseSequence(const std::string& text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 16)
        throw UsageError("--sequence needs a number from 1 to 9007199254740991");
    for (const char c : text) {
        if (c < '0' || c > '9')
            throw UsageError("--sequence needs a number from 1 to 9007199254740991");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > kMaxUpdaterSequence)
        throw UsageError("--sequence needs a number from 1 to 9007199254740991");
    return value;
}

struct UpdaterRelease {
    std::string releaseId;
    std::uint64_t sequence = 0;
    std::string version;
    std::string minimumBootstrapVersion;
    std::string publishedAt;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // upper-case hexadecimal
};

std::string updaterManifestJson(const UpdaterRelease& release) {
    std::string json = "{\n  \"schemaVersion\": 1,\n  \"kind\": \"zarn-updater\",\n"
                       "  \"keyId\": \"zarn-integrity-r2\",\n  \"releaseId\": ";
    appendJsonString(json, release.releaseId);
    json += ",\n  \"sequence\": " + std::to_string(release.sequence) + ",\n  \"version\": ";
    appendJsonString(json, release.version);
    json += ",\n  \"minimumBootstrapVersion\": ";
    appendJsonString(json, release.minimumBootstrapVersion);
    json += ",\n  \"publishedAt\": ";
    appendJsonString(json, release.publishedAt);
    json += ",\n  \"file\": {\"path\": \"Tollane.exe\", \"url\": ";
    appendJsonString(json, release.url);
    json += ", \"size\": " + std::to_string(release.size) + ", \"sha256\": \"" + release.sha256 +
            "\"}\n}\n";
    return json;
}

int publishUpdater(const Arguments& args) {
    const std::string exePath = args.require("--exe");
    const std::string keyPath = args.require("--key");
    const fs::path out = pathFromUtf8(args.require("--out"));
    UpdaterRelease release;
    release.releaseId = args.require("--release-id");
    release.publishedAt = args.get("--published-at").value_or(utcNowText());
    release.minimumBootstrapVersion =
        args.get("--minimum-bootstrap-version").value_or(kDefaultMinimumBootstrapVersion);
    // 0: none given (a sequence is never 0).
    const std::uint64_t requestedSequence =
        args.get("--sequence") ? parseSequence(*args.get("--sequence")) : 0;

    try {
        parseUpdaterVersion(asciiToUtf16(release.minimumBootstrapVersion));
    } catch (const PatchError& error) {
        throw PatchError(std::string("--minimum-bootstrap-version: ") + error.what());
    }

    const std::string privateKey = readPrivateKeyInput(keyPath);
    const std::vector<std::uint8_t> publicBlob = publisher::publicBlobFromPrivatePem(privateKey);

    // The executable as the updater will check it: at most 64 MiB, not empty.
    const std::string executable = readInput(exePath, kMaxUpdaterExecutableBytes + 1);
    if (executable.empty() || executable.size() > kMaxUpdaterExecutableBytes)
        throw PatchError(exePath + ": 自更新 EXE 超过允许大小或为空。");
    release.version = embeddedUpdaterVersion(executable, exePath);
    release.size = executable.size();
    const Sha256Digest digest = sha256OfBuffer(executable);
    release.sha256 = utf8(digestToHex(digest));
    release.url = "releases/updater/" + release.releaseId + "/Tollane." + release.sha256 + ".exe";

    // An updater that has seen the channel's sequence refuses every lower one as a replay, and
    // an equal one with other content as a contradiction.
    const std::optional<UpdaterManifest> current = publishedUpdaterManifest(out);
    if (requestedSequence != 0) {
        release.sequence = requestedSequence;
        if (current && release.sequence <= current->sequence) {
            throw PatchError("更新器发布序号必须大于渠道当前的序号 " +
                             std::to_string(current->sequence) +
                             "：见过该序号的更新器会把更小或相同的序号当作回放拒绝。");
        }
    } else {
        release.sequence = current ? current->sequence + 1 : 1;
    }

    // The document is checked by the updater's own parser (release id, time, versions, size, URL)
    // before anything is signed.
    const std::string manifest = updaterManifestJson(release);
    const UpdaterManifest parsed = parseUpdaterManifest(manifest);
    // A release that no updater could install: those below its minimum may not, and those at or
    // above it refuse it as a downgrade.
    if (parsed.minimumBootstrapVersion > parsed.version) {
        throw PatchError("--minimum-bootstrap-version " + release.minimumBootstrapVersion +
                         " 高于发布的版本 " + release.version + "，没有更新器能安装它。");
    }
    // Every updater already at the channel's version would refuse a lower one as a downgrade on
    // each run.
    if (current && parsed.version < current->version) {
        throw PatchError("更新器版本 " + release.version + " 低于渠道当前的版本 " +
                         versionText(current->version) + "，已安装新版的更新器会拒绝它。");
    }

    const std::string signature = publisher::signDetached(privateKey, manifest);
    // The pair as an updater will receive it, checked against the key it was signed with.
    verifyAndParseUpdaterManifest(manifest, signature, publicBlob);

    // The executable first: by the time the new manifest is served, the file it names is there.
    const fs::path exeTarget = out / pathFromUtf8(release.url);
    const fs::path channel = out / "updater";
    std::error_code error;
    fs::create_directories(exeTarget.parent_path(), error);
    if (error)
        throw PatchError("无法写入输出文件：" + pathText(exeTarget));
    fs::create_directories(channel, error);
    if (error)
        throw PatchError("无法写入输出文件：" + pathText(channel));
    writeOutput(pathText(exeTarget), executable);
    std::cout << "wrote " << release.url << " (" << release.size << " bytes)\n";
    writeOutput(pathText(channel / "manifest.json"), manifest);
    std::cout << "wrote updater/manifest.json\n";
    writeOutput(pathText(channel / "manifest.json.sig"), signature);
    std::cout << "wrote updater/manifest.json.sig\n";
    std::cout << "OK\nrelease: " << release.releaseId << "\nsequence: " << release.sequence
              << "\nversion: " << release.version
              << "\nminimum bootstrap version: " << release.minimumBootstrapVersion << "\n";
    return kOk;
}

int run(const std::vector<std::string>& argv) {
    if (argv.size() < 2)
        throw UsageError("no command");
    const std::string command = argv[1];
    if (command == "keygen")
        return keygen(parseArguments(argv, 2, {"--private", "--public"}, 0));
    if (command == "sign")
        return sign(parseArguments(argv, 2, {"--key", "--in", "--out"}, 0));
    if (command == "verify") {
        return verify(parseArguments(argv, 2, {"--in", "--sig", "--public"}, 0));
    }
    if (command == "check-manifest") {
        return checkManifest(
            parseArguments(argv, 2, {"--sig", "--public", "--updater-version"}, 1));
    }
    if (command == "check-updater-manifest") {
        return checkUpdaterManifest(parseArguments(argv, 2, {"--sig", "--public"}, 1));
    }
    if (command == "publish") {
        return publish(parseArguments(argv, 2,
                                      {"--input", "--release-id", "--key", "--out",
                                       "--minimum-updater-version", "--published-at"},
                                      0, {"--delete"}));
    }
    if (command == "publish-updater") {
        return publishUpdater(parseArguments(argv, 2,
                                             {"--exe", "--release-id", "--key", "--out",
                                              "--sequence", "--minimum-bootstrap-version",
                                              "--published-at"},
                                             0));
    }
    if (command == "probe") {
        return probe(parseArguments(argv, 2, {"--mode", "--limit", "--out", "--ca"}, 1));
    }
    throw UsageError("unknown command " + command);
}

}  // namespace
}  // namespace dorevodar

int main(int argc, char** argv) {
    dorevodar::platform::prepareProcess();
    try {
        return dorevodar::run(dorevodar::platform::commandLineArguments(argc, argv));
    } catch (const dorevodar::UsageError& error) {
        std::cerr << "tollane-release: " << error.what() << "\n" << dorevodar::kUsageText;
        return dorevodar::kUsage;
    } catch (const dorevodar::PatchError& error) {
        std::cerr << error.what() << "\n";
        return dorevodar::kRefused;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return dorevodar::kRefused;
    }
}
