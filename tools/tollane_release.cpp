// tollane-release: the publisher's tool. Makes release keys, signs manifests, and checks
// manifests exactly as the updater will (the same library code). Exit status: 0 success,
// 1 refusal (the refusal's own message is the last line of standard error), 2 usage error.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/patch_error.h"
#include "core/text.h"
#include "integrity/signature.h"
#include "manifest/release_manifest.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "net/request_engine.h"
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
    "  tollane-release probe URL [--mode direct|system|auto|ipv4] [--limit BYTES] [--out FILE]\n"
    "                            [--ca PEM]\n"
    "    (with --out, BYTES is the exact size the file must have; without it the body is\n"
    "     fetched into memory, at most BYTES, default 16777216)\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one subcommand: "--name value" pairs and at most one positional argument.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;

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

Arguments parseArguments(int argc, char** argv, int first,
                         std::initializer_list<std::string_view> known, std::size_t positionals) {
    Arguments args;
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("--")) {
            if (std::find(known.begin(), known.end(), word) == known.end()) {
                throw UsageError("unknown option " + word);
            }
            if (i + 1 >= argc)
                throw UsageError(word + " needs a value");
            if (!args.options.emplace(word, argv[++i]).second) {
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

// Reads a whole file; `limit` bounds what is read (one byte more is enough to refuse it later).
std::string readInput(const std::string& path, std::size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw PatchError("无法读取输入文件：" + path);
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit && in.read(buffer, sizeof buffer), in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw PatchError("无法读取输入文件：" + path);
    if (bytes.size() > limit)
        bytes.resize(limit);
    return bytes;
}

// Writes through a temporary file in the same directory, then renames it into place.
void writeOutput(const std::string& path, std::string_view bytes) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out)
            throw PatchError("无法写入输出文件：" + path);
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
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
    writeOutput(privatePath, pair.privatePem);
    std::filesystem::permissions(
        privatePath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    writeOutput(publicPath, std::string(pair.publicBlob.begin(), pair.publicBlob.end()));
    std::cout << "OK\n";
    return kOk;
}

int sign(const Arguments& args) {
    const std::string keyPath = args.require("--key");
    const std::string input = args.require("--in");
    const std::string output = args.get("--out").value_or(input + ".sig");
    const std::string privateKey = readInput(keyPath);
    const std::string signature = publisher::signDetached(privateKey, readInput(input));
    writeOutput(output, signature);
    std::cout << "OK\n";
    return kOk;
}

int verify(const Arguments& args) {
    const std::string inputPath = args.require("--in");
    const std::string sigPath = args.require("--sig");
    const std::string bytes = readInput(inputPath);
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
    const std::string bytes = readInput(args.positional[0], kReleaseManifestMaxBytes + 1);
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

int run(int argc, char** argv) {
    if (argc < 2)
        throw UsageError("no command");
    const std::string command = argv[1];
    if (command == "keygen")
        return keygen(parseArguments(argc, argv, 2, {"--private", "--public"}, 0));
    if (command == "sign")
        return sign(parseArguments(argc, argv, 2, {"--key", "--in", "--out"}, 0));
    if (command == "verify") {
        return verify(parseArguments(argc, argv, 2, {"--in", "--sig", "--public"}, 0));
    }
    if (command == "check-manifest") {
        return checkManifest(
            parseArguments(argc, argv, 2, {"--sig", "--public", "--updater-version"}, 1));
    }
    if (command == "check-updater-manifest") {
        return checkUpdaterManifest(parseArguments(argc, argv, 2, {"--sig", "--public"}, 1));
    }
    if (command == "probe") {
        return probe(parseArguments(argc, argv, 2, {"--mode", "--limit", "--out", "--ca"}, 1));
    }
    throw UsageError("unknown command " + command);
}

}  // namespace
}  // namespace dorevodar

int main(int argc, char** argv) {
    try {
        return dorevodar::run(argc, argv);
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
