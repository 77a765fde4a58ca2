// Runs the publisher's tool as a real child process against files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "integrity/sha256.h"
#include "manifest/release_manifest.h"
#include "selfupdate/updater_manifest.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The result of one tool run. status is the exit code, or -1 when std::system's result shows no
// normal exit. out and err are read back from the files the shell redirected into.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    // The last line of standard error, where the tool puts a refusal's message.
    std::string lastErrorLine() const {
        // Trailing newlines are stripped first, so "a\nb\n\n" gives "b". An empty err gives "".
        std::string text = err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const auto newline = text.rfind('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    }
};

// A release manifest with one replace entry and one delete entry, so check-manifest reports
// "files: 2". Its minimumUpdaterVersion of 1.1.5 is what --updater-version 1.1.4 is refused
// against.
const char kManifest[] =
    R"({"schemaVersion":1,"releaseId":"r1","publishedAt":"2024-11-02T10:00:00Z",)"
    R"("keyId":"zarn-integrity-r2","minimumUpdaterVersion":"1.1.5","launchExecutable":"Zarn.exe",)"
    R"("files":[{"action":"replace","path":"Zarn.exe","url":"files/Zarn.exe","size":5,)"
    R"("sha256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855","role":"game"},)"
    R"({"action":"delete","path":"old.dat"}]})";

// An updater channel manifest with sequence 7 and version 1.2.0. A refusal case writes it as an
// existing channel whose version is above the one being published.
const char kUpdaterManifest[] =
    R"({"schemaVersion":1,"kind":"zarn-updater","keyId":"zarn-integrity-r2","releaseId":"u-7",)"
    R"("sequence":7,"version":"1.2.0","minimumBootstrapVersion":"1.0.0",)"
    R"("publishedAt":"2024-02-29T23:59:59Z","file":{"path":"Tollane.exe",)"
    R"("url":"releases/updater/u-7/Tollane.E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855.exe",)"
    R"("size":1024,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";

// keys_ is a directory shared by the whole suite. It holds the one key pair made by keygen and
// every run's output files. Each test also gets its own dir_ for inputs and outputs.
class ReleaseTool : public ::testing::Test {
  protected:
    // The key pair is generated once per suite, and every test signs or verifies with it.
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        const ToolRun run =
            tool("keygen --private " + key("release.pem") + " --public " + key("release.blob"));
        ASSERT_EQ(run.status, 0) << run.err;
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    // Static, so tool and the suite setup can name key files without a fixture object.
    static std::string key(const std::string& name) { return (keys_->path() / name).string(); }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

    // launcher: words put in front of the tool's path (an environment, a resource limit).
    static ToolRun tool(const std::string& arguments, const std::string& launcher = {}) {
        // The counter grows with each call, so every run gets its own out and err files. They stay
        // in keys_ until the suite is torn down.
        static int counter = 0;
        TempDir& scratch = *keys_;
        const std::string outPath = (scratch.path() / ("out" + std::to_string(counter))).string();
        const std::string errPath = (scratch.path() / ("err" + std::to_string(counter++))).string();
        // The command goes through the shell unquoted, so arguments are split at spaces and tests
        // quote anything special themselves, such as 'old\\gone.dat'. The launcher, when given,
        // goes first, for example "prlimit --as=268435456 ".
        const std::string command = launcher + std::string(TOLLANE_RELEASE_TOOL) + " " + arguments +
                                    " >" + outPath + " 2>" + errPath + " </dev/null";
        const int raw = std::system(command.c_str());
        ToolRun run;
        // The result of std::system is a wait status. WEXITSTATUS takes the exit code from it.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = readFile(outPath);
        run.err = readFile(errPath);
        return run;
    }

    static TempDir* keys_;
    TempDir dir_;
};

TempDir* ReleaseTool::keys_ = nullptr;

TEST_F(ReleaseTool, KeygenWritesTheEmbeddableBlob) {
    const std::string blob = readFile(key("release.blob"));
    // The same 411-byte size appears in verify's refusal of a --public file of any other size.
    ASSERT_EQ(blob.size(), 411u);
    EXPECT_EQ(blob.substr(0, 4), "RSA1");
    EXPECT_EQ(static_cast<unsigned char>(blob[5]), 0x0C);  // 3072 bits, little-endian
    EXPECT_EQ(static_cast<unsigned char>(blob[8]), 3);     // exponent length
    // The public key blob is checked by layout only: a four-byte tag, then single bytes at fixed
    // offsets.
    EXPECT_EQ(blob.substr(24, 3), std::string("\x01\x00\x01", 3));
    EXPECT_NE(readFile(key("release.pem")).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ReleaseTool, SignThenVerify) {
    writeFile(file("manifest.json"), kManifest);
    ToolRun run = tool("sign --key " + key("release.pem") + " --in " + file("manifest.json"));
    ASSERT_EQ(run.status, 0) << run.err;
    // Without --out, sign writes the signature next to the input as <in>.sig. 384 bytes is 3072 /
    // 8.
    EXPECT_EQ(readFile(file("manifest.json.sig")).size(), 384u);

    run = tool("verify --in " + file("manifest.json") + " --sig " + file("manifest.json.sig") +
               " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "OK\n");

    // One changed byte, and the built-in key (another key) both fail.
    writeFile(file("changed.json"), std::string(kManifest) + "\n");
    run = tool("verify --in " + file("changed.json") + " --sig " + file("manifest.json.sig") +
               " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "INVALID\n");
    // Without --public, verify checks against the key built into the tool. That key did not make
    // this signature, so the result is INVALID with exit 1, not a usage error.
    run = tool("verify --in " + file("manifest.json") + " --sig " + file("manifest.json.sig"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "INVALID\n");
}

TEST_F(ReleaseTool, CheckManifest) {
    writeFile(file("manifest.json"), kManifest);
    // Here --out names the signature file explicitly instead of the default .sig.
    ASSERT_EQ(tool("sign --key " + key("release.pem") + " --in " + file("manifest.json") +
                   " --out " + file("m.sig"))
                  .status,
              0);

    ToolRun run = tool("check-manifest " + file("manifest.json") + " --sig " + file("m.sig") +
                       " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\nrelease: r1\nfiles: 2\n");

    // Without --sig the manifest is checked unsigned. 1.1.4 is below the manifest's 1.1.5, so this
    // is a refusal with exit 1.
    run = tool("check-manifest " + file("manifest.json") + " --updater-version 1.1.4");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。");

    // replace with length 0 inserts "x":1, before "publishedAt", giving the parser one field it
    // does not know.
    writeFile(file("bad.json"), [] {
        std::string m = kManifest;
        return m.replace(m.find("\"publishedAt\""), 0, "\"x\":1,");
    }());
    run = tool("check-manifest " + file("bad.json"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "JSON 包含未知字段。");

    // --sig without --public again falls back to the built-in key, so the signature is refused.
    run = tool("check-manifest " + file("manifest.json") + " --sig " + file("m.sig"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "线上清单签名无效，或 CDN 正在切换版本。");
}

TEST_F(ReleaseTool, CheckUpdaterManifest) {
    writeFile(file("updater.json"), kUpdaterManifest);
    ASSERT_EQ(tool("sign --key " + key("release.pem") + " --in " + file("updater.json")).status, 0);
    ToolRun run = tool("check-updater-manifest " + file("updater.json") + " --sig " +
                       file("updater.json.sig") + " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\nrelease: u-7\nsequence: 7\nversion: 1.2.0\n");

    run = tool("check-updater-manifest " + file("updater.json") + " --sig " +
               file("updater.json.sig"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "自更新清单签名无效，已阻止使用。");
}

// Each of these exits with 2 and prints usage: no command, an unknown command, sign without a key,
// an unknown option, a missing path, an extra positional argument, and a two-part version.
TEST_F(ReleaseTool, UsageErrorsExitWithTwo) {
    for (const char* arguments :
         {"", "frobnicate", "sign --in x", "verify --in a --sig b --bogus c", "check-manifest",
          "check-manifest a b", "check-manifest a --updater-version 1.2"}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments;
    }
}

// A missing input file is a refusal with exit 1, not a usage error.
TEST_F(ReleaseTool, UnreadableInputIsARefusal) {
    const ToolRun run = tool("check-manifest " + file("missing.json"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.lastErrorLine().find("无法读取输入文件"), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__)
// Defined when GCC's sanitizer macro or Clang's __has_feature reports AddressSanitizer.
#define TOLLANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLANE_TEST_ASAN 1
#endif
#endif

// Caps the tool's memory far below the size of the file it is given, so that a tool that reads
// the whole file dies of it at once instead of taking the machine's memory. AddressSanitizer
// reserves its shadow memory up front and cannot start under an address-space limit; it gets a
// resident-memory limit instead.
std::string boundedMemory() {
#ifdef TOLLANE_TEST_ASAN
    // The shell expands any existing ASAN_OPTIONS inside the quotes and appends a 512 MiB resident
    // limit to them.
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS}:hard_rss_limit_mb=512\" ";
#else
    // 256u << 20 is 268435456 bytes, an address-space cap of 256 MiB set through prlimit.
    return "prlimit --as=" + std::to_string(256u << 20) + " ";
#endif
}

TEST_F(ReleaseTool, InputsLargerThanTheirLimitAreRefusedWithoutBeingRead) {
    // Sparse: 20 GiB on paper, nothing on disk.
    const std::string huge = file("huge");
    writeFile(huge, "");
    // 20 << 30 is 21474836480 bytes, far above both the 256 MiB cap and every limit the tool
    // applies.
    std::filesystem::resize_file(huge, std::uint64_t{20} << 30);
    writeFile(file("manifest.json"), kManifest);
    ASSERT_EQ(tool("sign --key " + key("release.pem") + " --in " + file("manifest.json")).status,
              0);
    const std::string sig = file("manifest.json.sig");
    // The tree gives the publish case a valid top-level Zarn.exe, so that the oversized key is
    // what gets refused.
    std::filesystem::create_directory(file("tree"));
    writeFile(file("tree") + "/Zarn.exe", "game");

    const std::string manifestTooLarge = "清单为空或超过 16 MiB 上限。";
    const std::string notAKey = "发布私钥不是有效的 RSA PEM 私钥。";
    const struct {
        std::string arguments;
        std::string refusal;
    } cases[] = {
        {"check-manifest " + huge, manifestTooLarge},
        // The size is judged before the signature.
        {"check-manifest " + huge + " --sig " + sig, manifestTooLarge},
        {"check-updater-manifest " + huge, "自更新清单为空或超过 64 KiB。"},
        // With a signature the updater's own order applies: the size is part of the signature
        // check there.
        {"check-updater-manifest " + huge + " --sig " + sig + " --public " + key("release.blob"),
         "自更新清单签名无效，已阻止使用。"},
        {"verify --in " + huge + " --sig " + sig, manifestTooLarge},
        {"sign --key " + key("release.pem") + " --in " + huge + " --out " + file("h.sig"),
         manifestTooLarge},
        {"sign --key " + huge + " --in " + file("manifest.json") + " --out " + file("k.sig"),
         notAKey},
        {"check-manifest " + file("manifest.json") + " --sig " + huge,
         "线上清单签名无效，或 CDN 正在切换版本。"},
        {"verify --in " + file("manifest.json") + " --sig " + sig + " --public " + huge,
         "公钥文件必须是 411 字节的 RSA 公钥 blob。"},
        // The extra CA file is read on the way to the server (port 1 never answers).
        {"probe https://localhost:1/x --mode ipv4 --ca " + huge, "无法配置 IPv4 安全请求。"},
        {"publish --input " + file("tree") + " --release-id r1 --key " + huge + " --out " +
             file("cdn"),
         notAKey},
    };
    // Reading any of these files whole would kill the capped tool, and its status would then not
    // be 1. Exit 1 with the exact refusal line and empty stdout shows that the size was judged
    // first.
    for (const auto& c : cases) {
        const ToolRun run = tool(c.arguments, boundedMemory());
        EXPECT_EQ(run.status, 1) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.lastErrorLine(), c.refusal) << c.arguments;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
    // Refused sign and publish runs leave no output file and no CDN directory.
    EXPECT_FALSE(std::filesystem::exists(file("h.sig")));
    EXPECT_FALSE(std::filesystem::exists(file("k.sig")));
    EXPECT_FALSE(std::filesystem::exists(file("cdn")));
}

TEST_F(ReleaseTool, ProbeFetchesAndPrintsEachReport) {
    auto& server = testing::TlsTestServer::shared();
    // The server is shared between tests, so reset clears any script left from earlier.
    server.reset();
    // Requests are answered in order: 503 first, then 200 with the 5-byte body "hello".
    server.script({testing::statusResponse(503), testing::okResponse("hello")});
    const std::string url = testing::utf8(server.url("/probe.bin"));
    // A short first failure, then success on the retry: two reports, each ending in CR LF CR LF.
    ToolRun run = tool("probe " + url + " --mode ipv4 --ca " + server.caFile());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("DL-H5XX"), std::string::npos) << run.out;
    // find and rfind differ only when "\r\n\r\n" occurs at least twice in the output.
    EXPECT_NE(run.out.find("\r\n\r\n"), run.out.rfind("\r\n\r\n")) << "two reports expected";
    EXPECT_NE(run.out.find("received: 5 bytes"), std::string::npos) << run.out;

    server.script({testing::okResponse("12345")});
    // The body is exactly the --limit of 5 bytes, and --out writes it to got.bin.
    run = tool("probe " + url + " --mode auto --limit 5 --out " + file("got.bin") + " --ca " +
               server.caFile());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(file("got.bin")), "12345");

    server.script({testing::statusResponse(404)});
    run = tool("probe " + url + " --mode ipv4 --ca " + server.caFile());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "DL-H404 下载文件不存在");
    // Resetting at the end leaves no script behind for later users of the shared server.
    server.reset();
}

TEST_F(ReleaseTool, ProbeWithoutTheTestCaFailsVerification) {
    auto& server = testing::TlsTestServer::shared();
    server.reset();
    // setDefault answers every request. Without --ca the certificate check is what must fail.
    server.setDefault(testing::okResponse("x"));
    const ToolRun run = tool("probe " + testing::utf8(server.url("/a")) + " --mode ipv4");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "DL-T003 无法验证服务器证书");
    server.reset();
}

// ---------------------------------------------------------------------------------------------
// publish

namespace fs = std::filesystem;

// Every object below `cdn`/objects, by its path relative to `cdn`.
std::map<std::string, std::string> objectsIn(const fs::path& cdn) {
    // The keys are relative to cdn, so each one reads "objects/<xx>/<digest>". A CDN directory
    // with no objects gives an empty map.
    std::map<std::string, std::string> objects;
    if (!fs::exists(cdn / "objects"))
        return objects;
    for (const auto& entry : fs::recursive_directory_iterator(cdn / "objects")) {
        if (entry.is_regular_file())
            objects[fs::relative(entry.path(), cdn).string()] = readFile(entry.path());
    }
    return objects;
}

// The SHA-256 of the bytes as text, used to predict object names and URLs.
std::string hexOf(std::string_view bytes) {
    return testing::utf8(digestToHex(sha256OfBuffer(bytes)));
}

class Publish : public ReleaseTool {
  public:  // the case table below arranges its trees through these
    // Every test starts with a tree holding a top-level Zarn.exe, which publish requires of any
    // tree.
    Publish() {
        fs::create_directories(tree());
        writeFile(tree() / "Zarn.exe", "#!/bin/sh\necho game\n");
    }
    fs::path tree() const { return dir_.path() / "tree"; }
    fs::path cdn() const { return dir_.path() / "cdn"; }
    // Creates any missing parent folders, so nested paths can be given directly.
    void put(const std::string& relative, std::string_view bytes) const {
        fs::create_directories((tree() / relative).parent_path());
        writeFile(tree() / relative, bytes);
    }
    // `extra` is appended after the required options and is split by the shell like every other
    // argument.
    ToolRun publish(const std::string& extra) const {
        return tool("publish --input " + tree().string() + " --key " + key("release.pem") +
                    " --out " + cdn().string() + " " + extra);
    }
};

TEST_F(Publish, StoresEachObjectOnceAndSignsAManifestTheUpdaterAccepts) {
    // 3 * 1048576 + 17 is 3145745 bytes. Each byte is i * 7 + i / 4096 cut to a char, so the
    // pattern shifts from one 4096-byte block to the next.
    std::string large(3 * 1048576 + 17, '\0');  // several copy blocks
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 4096);
    put("data/a.bin", "shared bytes");
    put("data/maps/b.bin", "shared bytes");
    put("data/maps/large.pak", large);
    // An empty file and non-ASCII names are both published like any other file.
    put("data/空文件.txt", "");
    put("说明.txt", "读我");

    ToolRun run = publish(
        "--release-id r-2024.11_a --published-at 2024-11-02T10:00:00Z --delete old/legacy.dat "
        "--delete 'old\\gone.dat'");
    ASSERT_EQ(run.status, 0) << run.err;
    // There are five distinct contents: the game script, "shared bytes" (used by two files), the
    // large file, the empty file and "读我". Hence five objects.
    EXPECT_NE(run.out.find("objects written: 5\n"), std::string::npos) << run.out;

    // One object per distinct content, each named by its own digest.
    const auto objects = objectsIn(cdn());
    std::map<std::string, std::string> expected;
    for (const std::string& bytes :
         {std::string("#!/bin/sh\necho game\n"), std::string("shared bytes"), large, std::string(),
          std::string("读我")}) {
        const std::string hex = hexOf(bytes);
        // Each object lives at objects/<first two hex digits>/<full hex digest>.
        expected["objects/" + hex.substr(0, 2) + "/" + hex] = bytes;
    }
    EXPECT_EQ(objects.size(), expected.size());
    EXPECT_TRUE(objects == expected);

    // The updater's parser reads back exactly the tree, with "/" separators in the document.
    const std::string manifest = readFile(cdn() / "manifest.json");
    EXPECT_NE(manifest.find("\"path\": \"data/maps/b.bin\""), std::string::npos);
    // The parser reads paths back with backslash separators, so lookups below use keys like
    // u"data\\maps\\b.bin".
    const ReleaseManifest parsed = parseReleaseManifest(manifest);
    EXPECT_EQ(parsed.releaseId, u"r-2024.11_a");
    EXPECT_EQ(parsed.publishedAt, u"2024-11-02T10:00:00Z");
    EXPECT_EQ(parsed.keyId, u"zarn-integrity-r2");
    EXPECT_EQ(parsed.minimumUpdaterVersion, u"1.1.5");
    EXPECT_EQ(parsed.launchExecutable, u"Zarn.exe");
    std::map<std::u16string, const ManifestFile*> byPath;
    for (const ManifestFile& file : parsed.files)
        byPath[file.path] = &file;
    // Eight entries: six files (Zarn.exe, a.bin, b.bin, large.pak and the two non-ASCII names)
    // plus two deletes.
    ASSERT_EQ(byPath.size(), 8u);
    const ManifestFile& b = *byPath.at(u"data\\maps\\b.bin");
    EXPECT_EQ(b.action, FileAction::Replace);
    EXPECT_EQ(b.size, 12u);
    EXPECT_EQ(b.role, u"game");
    // Identical contents share one object, so both files point to the same URL.
    EXPECT_EQ(b.url, byPath.at(u"data\\a.bin")->url);
    EXPECT_EQ(testing::utf8(b.url),
              "objects/" + hexOf("shared bytes").substr(0, 2) + "/" + hexOf("shared bytes"));
    EXPECT_EQ(byPath.at(u"data\\maps\\large.pak")->size, large.size());
    EXPECT_EQ(byPath.at(u"old\\legacy.dat")->action, FileAction::Delete);
    EXPECT_EQ(byPath.at(u"old\\gone.dat")->action, FileAction::Delete);

    run = tool("check-manifest " + (cdn() / "manifest.json").string() + " --sig " +
               (cdn() / "manifest.json.sig").string() + " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\nrelease: r-2024.11_a\nfiles: 8\n");
}

TEST_F(Publish, NextReleaseAddsOnlyNewObjects) {
    put("data/a.bin", "version one");
    ASSERT_EQ(publish("--release-id r1").status, 0);
    const auto first = objectsIn(cdn());

    put("data/a.bin", "version two");
    const ToolRun run = publish("--release-id r2 --minimum-updater-version 1.0.0");
    ASSERT_EQ(run.status, 0) << run.err;
    // Only "version two" is new content. The game script's object is already present, so exactly
    // one object is written.
    EXPECT_NE(run.out.find("objects written: 1\nobjects already present: 1\n"), std::string::npos)
        << run.out;
    const auto second = objectsIn(cdn());
    EXPECT_EQ(second.size(), first.size() + 1);
    for (const auto& [path, bytes] : first)
        EXPECT_EQ(second.at(path), bytes) << "objects of the earlier release stay";
    for (const auto& [path, bytes] : second)
        EXPECT_FALSE(path.find(".tmp") != std::string::npos) << path;

    const ReleaseManifest parsed = parseReleaseManifest(readFile(cdn() / "manifest.json"));
    EXPECT_EQ(parsed.releaseId, u"r2");
    EXPECT_EQ(parsed.minimumUpdaterVersion, u"1.0.0");
    // Now, in UTC: "9999-99-99T99:99:99Z" with 9 for any digit.
    const std::string publishedAt = testing::utf8(parsed.publishedAt);
    const std::string shape = "9999-99-99T99:99:99Z";
    ASSERT_EQ(publishedAt.size(), shape.size()) << publishedAt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(publishedAt[i]))
                                    : publishedAt[i] == shape[i])
            << publishedAt;
    }
}

TEST_F(Publish, RefusesATreeTheUpdaterWouldRefuseAndNamesTheFile) {
    struct Case {
        void (*arrange)(const Publish& t);
        std::string extra;
        std::string message;
    };
    // 5 * (210 + 1) + 1 = 1056 units, over the 1024 limit, while each folder name stays at 210
    // letters.
    std::string tooLong;  // 1056 units: five folders of 210 letters and the file "f"
    for (int i = 0; i < 5; ++i)
        tooLong += std::string(210, 'd') + "/";
    tooLong += "f";
    // arrange is null for cases that differ only in their extra arguments.
    const Case cases[] = {
        {[](const Publish& t) { t.put("data/con.txt", "x"); }, "",
         "data/con.txt: 清单路径包含 Windows 保留名称或尾随点/空格。"},
        {[](const Publish& t) { t.put("data/name.", "x"); }, "",
         "data/name.: 清单路径包含 Windows 保留名称或尾随点/空格。"},
        {[](const Publish& t) { t.put("data/a<b", "x"); }, "",
         "data/a<b: 清单路径包含 Windows 非法字符。"},
        {[](const Publish& t) { t.put("a:b", "x"); }, "",
         "a:b: 清单路径不得是绝对路径、UNC 路径或 ADS。"},
        {[](const Publish& t) { t.put("a\\b", "x"); }, "", "a\\b: 文件名不得包含反斜杠。"},
        {[](const Publish& t) { t.put("tollane.exe", "x"); }, "",
         "tollane.exe: 当前清单不得更新更新器本身或内部事务目录。"},
        {[](const Publish& t) { t.put(".zarn-update/journal.txt", "x"); }, "",
         ".zarn-update/journal.txt: 当前清单不得更新更新器本身或内部事务目录。"},
        {[](const Publish& t) {
             t.put("real.bin", "x");
             // The link target is relative, so the link points at real.bin inside the tree.
             fs::create_symlink("real.bin", t.tree() / "link.bin");
         },
         "", "link.bin: 发布目录不得包含符号链接，更新器不会跟随它。"},
        {[](const Publish& t) {
             // The two paths differ only in letter case, so the refusal names the second one and
             // the path it collides with.
             t.put("Data/x.bin", "1");
             t.put("data/X.bin", "2");
         },
         "", "data/X.bin（与 Data/x.bin 冲突）: 清单包含重复目标路径。"},
        {[](const Publish& t) {
             // A lower-case zarn.exe does not satisfy the required name, because the check is
             // case-sensitive.
             fs::remove(t.tree() / "Zarn.exe");
             t.put("zarn.exe", "lower case");
         },
         "", "Zarn.exe: 发布目录顶层缺少游戏程序 Zarn.exe（名称区分大小写）。"},
        {nullptr, "--delete Tollane.Helper.exe",
         "--delete Tollane.Helper.exe: 当前清单不得更新更新器本身或内部事务目录。"},
        {nullptr, "--delete old.dat --delete zarn.EXE",
         "--delete zarn.EXE（与 Zarn.exe 冲突）: 清单包含重复目标路径。"},
        {nullptr, "--delete ../up.dat", "--delete ../up.dat: 清单路径包含空段、点段或上级目录。"},
        {nullptr, "--minimum-updater-version 1.2",
         "--minimum-updater-version: 最低更新器版本不是有效的三段版本号。"},
        {nullptr, "--published-at ''", "发布时间格式无效。"},
    };
    // Each case rebuilds the tree from nothing with the required Zarn.exe, so no case sees files
    // left by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(tree());
        fs::create_directories(tree());
        writeFile(tree() / "Zarn.exe", "game");
        if (c.arrange)
            c.arrange(*this);
        const ToolRun run =
            publish("--release-id " + std::string(c.extra.empty() ? "r1" : "r1 " + c.extra));
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.lastErrorLine(), c.message);
        // Refusals must happen before any output, so the CDN directory must not even exist.
        EXPECT_FALSE(fs::exists(cdn())) << "nothing may be written for a refused tree";
    }

    // A path over the updater's 1024-unit limit.
    fs::remove_all(tree());
    fs::create_directories(tree());
    writeFile(tree() / "Zarn.exe", "game");
    // This case runs outside the table because the path is built at run time.
    put(tooLong, "deep");
    const ToolRun run = publish("--release-id r1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), tooLong + ": 清单路径为空或过长。");
    EXPECT_FALSE(fs::exists(cdn()));
}

// The three cases are: the required options missing, --out inside the input tree, and --release-id
// given twice. Each must exit 2 with usage and write nothing.
TEST_F(Publish, UsageErrors) {
    for (const std::string& arguments :
         {"publish --input " + tree().string(),
          "publish --input " + tree().string() + " --release-id r1 --key " + key("release.pem") +
              " --out " + (tree() / "cdn").string(),
          "publish --input " + tree().string() + " --release-id r1 --release-id r2 --key " +
              key("release.pem") + " --out " + cdn().string()}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments;
    }
    EXPECT_FALSE(fs::exists(cdn()));
    EXPECT_FALSE(fs::exists(tree() / "cdn"));
}

// --- publish-updater ------------------------------------------------------------------------

class PublishUpdater : public ReleaseTool {
  protected:
    fs::path cdn() const { return dir_.path() / "cdn"; }
    // The channel's manifest and signature live under updater/ in the CDN directory.
    fs::path channelManifest() const { return cdn() / "updater" / "manifest.json"; }
    fs::path channelSignature() const { return cdn() / "updater" / "manifest.json.sig"; }
    ToolRun publishUpdater(const std::string& exe, const std::string& extra) const {
        return tool("publish-updater --exe " + exe + " --key " + key("release.pem") + " --out " +
                    cdn().string() + " " + extra);
    }
    // The channel's manifest as an updater reads it: its signature checked against the key the
    // tool signed with, then parsed.
    UpdaterManifest channel() const {
        // This checks the channel with the public blob from keygen, the same pair whose private
        // key signed it.
        const std::string blob = readFile(key("release.blob"));
        return verifyAndParseUpdaterManifest(
            readFile(channelManifest()), readFile(channelSignature()),
            std::vector<std::uint8_t>(blob.begin(), blob.end()));
    }
    // Every file below the CDN directory with its content.
    std::map<std::string, std::string> cdnFiles() const {
        std::map<std::string, std::string> files;
        if (!fs::exists(cdn()))
            return files;
        // Keys are relative to the CDN directory. A missing directory gives an empty map.
        for (const auto& entry : fs::recursive_directory_iterator(cdn())) {
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), cdn()).string()] = readFile(entry.path());
        }
        return files;
    }
};

TEST_F(PublishUpdater, PublishesTheExecutableAndASignedManifestTheUpdaterAccepts) {
    const std::string exe = readFile(TOLLANE_WINDOW_PROGRAM);
    ASSERT_FALSE(exe.empty());
    ToolRun run = publishUpdater(TOLLANE_WINDOW_PROGRAM,
                                 "--release-id u-1 --published-at 2024-11-02T10:00:00Z");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string hex = hexOf(exe);
    // The executable is published at releases/updater/<release id>/Tollane.<hex digest>.exe.
    const std::string url = "releases/updater/u-1/Tollane." + hex + ".exe";
    EXPECT_EQ(run.out, "wrote " + url + " (" + std::to_string(exe.size()) +
                           " bytes)\nwrote updater/manifest.json\nwrote updater/manifest.json.sig\n"
                           "OK\nrelease: u-1\nsequence: 1\nversion: " TOLLANE_UPDATER_VERSION_TEXT
                           "\nminimum bootstrap version: 1.0.0\n");

    // The executable byte for byte at the address the URL rule gives, and nothing else.
    const auto files = cdnFiles();
    // Three files: the executable, the channel manifest and its signature.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(files.at(url) == exe);
    EXPECT_EQ(readFile(channelSignature()).size(), 384u);

    const UpdaterManifest first = channel();
    EXPECT_EQ(first.releaseId, u"u-1");
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.version, parseUpdaterVersion(u"" TOLLANE_UPDATER_VERSION_TEXT));
    EXPECT_EQ(first.minimumBootstrapVersion, (UpdaterVersion{1, 0, 0}));
    EXPECT_EQ(first.publishedAt, u"2024-11-02T10:00:00Z");
    EXPECT_EQ(testing::utf8(first.url), url);
    EXPECT_EQ(first.size, exe.size());
    EXPECT_EQ(first.sha256, sha256OfBuffer(exe));

    run = tool("check-updater-manifest " + channelManifest().string() + " --sig " +
               channelSignature().string() + " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\nrelease: u-1\nsequence: 1\nversion: " TOLLANE_UPDATER_VERSION_TEXT "\n");

    // The next build, with the default sequence and time: one more than the channel's, and an
    // update the running updater installs over the first release.
    const std::string next = readFile(TOLLANE_NEXT_WINDOW_PROGRAM);
    // Without --sequence, the new sequence is one more than the channel's current one: 1 becomes
    // 2.
    run = publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, "--release-id u-2");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("sequence: 2\nversion: " TOLLANE_NEXT_UPDATER_VERSION_TEXT "\n"),
              std::string::npos)
        << run.out;
    const UpdaterManifest second = channel();
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(second.version, parseUpdaterVersion(u"" TOLLANE_NEXT_UPDATER_VERSION_TEXT));
    EXPECT_EQ(testing::utf8(second.url), "releases/updater/u-2/Tollane." + hexOf(next) + ".exe");
    EXPECT_TRUE(cdnFiles().at(testing::utf8(second.url)) == next);
    EXPECT_TRUE(cdnFiles().at(url) == exe) << "the earlier release's file stays";
    // With the first release as the installed one, the second release's manifest must lead to
    // Install.
    EXPECT_EQ(decideUpdaterRelease(second, first, std::nullopt, first.version, first.size,
                                   first.sha256),
              ReleaseDecision::Install);
}

TEST_F(PublishUpdater, RefusesASequenceNotAboveTheChannelsOwn) {
    ASSERT_EQ(publishUpdater(TOLLANE_WINDOW_PROGRAM, "--release-id u-5 --sequence 5").status, 0);
    ASSERT_EQ(channel().sequence, 5u);
    const auto before = cdnFiles();
    // Both a sequence equal to the channel's 5 and a lower one are refused, and the CDN must stay
    // byte-for-byte unchanged.
    for (const char* sequence : {"5", "3"}) {
        SCOPED_TRACE(sequence);
        const ToolRun run = publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM,
                                           std::string("--release-id u-x --sequence ") + sequence);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.lastErrorLine(), "更新器发布序号必须大于渠道当前的序号 5：见过该序号的更新器会"
                                       "把更小或相同的序号当作回放拒绝。");
        EXPECT_TRUE(cdnFiles() == before);
    }
    // A sequence above 5 is accepted, even though it skips numbers.
    const ToolRun run = publishUpdater(TOLLANE_NEXT_WINDOW_PROGRAM, "--release-id u-9 --sequence 9");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(channel().sequence, 9u);
}

TEST_F(PublishUpdater, RefusesAnExecutableWithoutExactlyOneBuildMetadataLine) {
    // One complete metadata line. The cases below repeat it, cut it short, give it a two-part
    // version or drop its version field.
    const std::string line = R"({"kind":"zarn-updater-build","version":"1.2.0"})";
    const struct {
        std::string content;
        std::string message;  // after "<file>: "
    } cases[] = {
        {"#!/bin/sh\necho not an updater\n", "文件中没有更新器构建元数据，不是可发布的 Tollane.exe。"},
        {line + '\0' + line + '\0',
         "文件中有多份更新器构建元数据，无法确定它的版本。"},
        {std::string("\x7f" "ELF") + R"({"kind":"zarn-updater-build","version":"1.2.0")" + "\n",
         "更新器构建元数据不完整。"},
        {std::string("\x7f" "ELF") + R"({"kind":"zarn-updater-build","version":"1.2"})" +
             std::string(3, '\0'),
         "更新器构建元数据无效：更新器版本必须包含三段。"},
        {R"({"kind":"zarn-updater-build","production":true})", "更新器构建元数据无效：JSON 缺少必需字段。"},
        {"", "自更新 EXE 超过允许大小或为空。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        writeFile(file("Tollane.exe"), c.content);
        const ToolRun run = publishUpdater(file("Tollane.exe"), "--release-id u-1");
        EXPECT_EQ(run.status, 1) << run.out;
        // Every refusal is prefixed with the executable's path and ": ".
        EXPECT_EQ(run.lastErrorLine(), file("Tollane.exe") + ": " + c.message);
        EXPECT_FALSE(fs::exists(cdn()));
    }
}

TEST_F(PublishUpdater, RefusesWhatTheUpdaterWouldRefuseOrCouldNeverInstall) {
    struct Case {
        std::string existingChannel;  // written as the channel's manifest first, when not empty
        std::string extra;
        std::string message;
    };
    const Case cases[] = {
        {"", "--release-id a.b", "自更新发布编号仅允许字母、数字、连字符和下划线。"},
        {"", "--release-id CON", "清单路径包含 Windows 保留名称或尾随点/空格。"},
        {"", "--release-id u-1 --published-at 2023-02-29T00:00:00Z", "自更新日期或时间超出范围。"},
        {"", "--release-id u-1 --published-at 2024-11-02", "自更新发布时间必须为 UTC 秒精度格式。"},
        {"", "--release-id u-1 --minimum-bootstrap-version 1.2",
         "--minimum-bootstrap-version: 更新器版本必须包含三段。"},
        {"", "--release-id u-1 --minimum-bootstrap-version 9.0.0",
         "--minimum-bootstrap-version 9.0.0 高于发布的版本 " TOLLANE_UPDATER_VERSION_TEXT
         "，没有更新器能安装它。"},
        // The channel already publishes a later version: every updater that installed it would
        // refuse this one as a downgrade.
        {std::string(kUpdaterManifest), "--release-id u-8",
         "更新器版本 " TOLLANE_UPDATER_VERSION_TEXT " 低于渠道当前的版本 1.2.0，已安装新版的更新器会拒绝它。"},
        {"{\"schemaVersion\":1}", "--release-id u-8",
         "现有更新器渠道清单无法解析，不能确定下一个发布序号：" + channelManifest().string() +
             ": 自更新清单字段缺失或多余。"},
    };
    // Each case starts from a missing CDN directory, or from one holding only the given channel
    // manifest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(cdn());
        if (!c.existingChannel.empty()) {
            fs::create_directories(channelManifest().parent_path());
            writeFile(channelManifest(), c.existingChannel);
        }
        const auto before = cdnFiles();
        const ToolRun run = publishUpdater(TOLLANE_WINDOW_PROGRAM, c.extra);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(run.lastErrorLine(), c.message);
        // The files compared include any existing channel manifest, which must also be left
        // untouched.
        EXPECT_TRUE(cdnFiles() == before) << "nothing may be written for a refused release";
    }
}

TEST_F(PublishUpdater, UsageErrors) {
    // Each of these exits with 2: no release id, a sequence of 0, 9007199254740992 (that is 2^53),
    // a negative sequence, and a sequence with trailing characters.
    for (const std::string& extra :
         {std::string("--sequence 1"), std::string("--release-id u-1 --sequence 0"),
          std::string("--release-id u-1 --sequence 9007199254740992"),
          std::string("--release-id u-1 --sequence -1"),
          std::string("--release-id u-1 --sequence 1x")}) {
        const ToolRun run = publishUpdater(TOLLANE_WINDOW_PROGRAM, extra);
        EXPECT_EQ(run.status, 2) << extra;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << extra;
    }
    EXPECT_FALSE(fs::exists(cdn()));
}

}  // namespace
}  // namespace dorevodar
