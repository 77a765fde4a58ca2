// Runs the publisher's tool as a real child process against files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "core/text.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace dorevodar {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    // The last line of standard error, where the tool puts a refusal's message.
    std::string lastErrorLine() const {
        std::string text = err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        const auto newline = text.rfind('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    }
};

const char kManifest[] =
    R"({"schemaVersion":1,"releaseId":"r1","publishedAt":"2024-11-02T10:00:00Z",)"
    R"("keyId":"zarn-integrity-r2","minimumUpdaterVersion":"1.1.5","launchExecutable":"Zarn.exe",)"
    R"("files":[{"action":"replace","path":"Zarn.exe","url":"files/Zarn.exe","size":5,)"
    R"("sha256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855","role":"game"},)"
    R"({"action":"delete","path":"old.dat"}]})";

const char kUpdaterManifest[] =
    R"({"schemaVersion":1,"kind":"zarn-updater","keyId":"zarn-integrity-r2","releaseId":"u-7",)"
    R"("sequence":7,"version":"1.2.0","minimumBootstrapVersion":"1.0.0",)"
    R"("publishedAt":"2024-02-29T23:59:59Z","file":{"path":"Tollane.exe",)"
    R"("url":"releases/updater/u-7/Tollane.E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855.exe",)"
    R"("size":1024,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";

class ReleaseTool : public ::testing::Test {
  protected:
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

    static std::string key(const std::string& name) { return (keys_->path() / name).string(); }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

    static ToolRun tool(const std::string& arguments) {
        static int counter = 0;
        TempDir& scratch = *keys_;
        const std::string outPath = (scratch.path() / ("out" + std::to_string(counter))).string();
        const std::string errPath = (scratch.path() / ("err" + std::to_string(counter++))).string();
        const std::string command = std::string(TOLLANE_RELEASE_TOOL) + " " + arguments + " >" +
                                    outPath + " 2>" + errPath + " </dev/null";
        const int raw = std::system(command.c_str());
        ToolRun run;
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
    ASSERT_EQ(blob.size(), 411u);
    EXPECT_EQ(blob.substr(0, 4), "RSA1");
    EXPECT_EQ(static_cast<unsigned char>(blob[5]), 0x0C);  // 3072 bits, little-endian
    EXPECT_EQ(static_cast<unsigned char>(blob[8]), 3);     // exponent length
    EXPECT_EQ(blob.substr(24, 3), std::string("\x01\x00\x01", 3));
    EXPECT_NE(readFile(key("release.pem")).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ReleaseTool, SignThenVerify) {
    writeFile(file("manifest.json"), kManifest);
    ToolRun run = tool("sign --key " + key("release.pem") + " --in " + file("manifest.json"));
    ASSERT_EQ(run.status, 0) << run.err;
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
    run = tool("verify --in " + file("manifest.json") + " --sig " + file("manifest.json.sig"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "INVALID\n");
}

TEST_F(ReleaseTool, CheckManifest) {
    writeFile(file("manifest.json"), kManifest);
    ASSERT_EQ(tool("sign --key " + key("release.pem") + " --in " + file("manifest.json") +
                   " --out " + file("m.sig"))
                  .status,
              0);

    ToolRun run = tool("check-manifest " + file("manifest.json") + " --sig " + file("m.sig") +
                       " --public " + key("release.blob"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\nrelease: r1\nfiles: 2\n");

    run = tool("check-manifest " + file("manifest.json") + " --updater-version 1.1.4");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。");

    writeFile(file("bad.json"), [] {
        std::string m = kManifest;
        return m.replace(m.find("\"publishedAt\""), 0, "\"x\":1,");
    }());
    run = tool("check-manifest " + file("bad.json"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "JSON 包含未知字段。");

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

TEST_F(ReleaseTool, UsageErrorsExitWithTwo) {
    for (const char* arguments :
         {"", "frobnicate", "sign --in x", "verify --in a --sig b --bogus c", "check-manifest",
          "check-manifest a b", "check-manifest a --updater-version 1.2"}) {
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << arguments;
    }
}

TEST_F(ReleaseTool, UnreadableInputIsARefusal) {
    const ToolRun run = tool("check-manifest " + file("missing.json"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.lastErrorLine().find("无法读取输入文件"), std::string::npos);
}

TEST_F(ReleaseTool, ProbeFetchesAndPrintsEachReport) {
    auto& server = testing::TlsTestServer::shared();
    server.reset();
    server.script({testing::statusResponse(503), testing::okResponse("hello")});
    const std::string url = testing::utf8(server.url("/probe.bin"));
    // A short first failure, then success on the retry: two reports, each ending in CR LF CR LF.
    ToolRun run = tool("probe " + url + " --mode ipv4 --ca " + server.caFile());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("DL-H5XX"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\r\n\r\n"), run.out.rfind("\r\n\r\n")) << "two reports expected";
    EXPECT_NE(run.out.find("received: 5 bytes"), std::string::npos) << run.out;

    server.script({testing::okResponse("12345")});
    run = tool("probe " + url + " --mode auto --limit 5 --out " + file("got.bin") + " --ca " +
               server.caFile());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(file("got.bin")), "12345");

    server.script({testing::statusResponse(404)});
    run = tool("probe " + url + " --mode ipv4 --ca " + server.caFile());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "DL-H404 下载文件不存在");
    server.reset();
}

TEST_F(ReleaseTool, ProbeWithoutTheTestCaFailsVerification) {
    auto& server = testing::TlsTestServer::shared();
    server.reset();
    server.setDefault(testing::okResponse("x"));
    const ToolRun run = tool("probe " + testing::utf8(server.url("/a")) + " --mode ipv4");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lastErrorLine(), "DL-T003 无法验证服务器证书");
    server.reset();
}

}  // namespace
}  // namespace dorevodar
