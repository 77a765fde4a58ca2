// Whole update runs against a real CDN: nginx on loopback serving release trees made by the
// publisher's tool (signed with this build's throwaway release key), the update session with
// its real request engine, install transaction and logs, and real install directories.
#include "session/update_session.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "net/connection_mode.h"
#include "net/diagnostics.h"
#include "net/download_url.h"
#include "selfupdate/self_update_context.h"
#include "support/release_cdn.h"
#include "support/test_support.h"
#include "support/test_support_os.h"

namespace dorevodar {
namespace {

namespace fs = std::filesystem;
using testing::fileIdentity;
using testing::readFile;
using testing::NginxOptions;
using testing::ReleaseCdn;
using testing::ReleaseTree;
using testing::snapshotTree;
using testing::TempDir;
using testing::utf8;
using testing::writeFile;

constexpr char kDigestMismatch[] = "下载文件的 SHA-256 与签名清单不一致，已阻止安装。";
constexpr char kBadPairs[] = "线上清单签名无效，或 CDN 正在切换版本。";
constexpr char kNeedsNewerUpdater[] = "此发布需要更高版本的 Zarn 自动更新器，请先人工升级更新器。";
constexpr char kNoResources[] = "更新器窗口资源初始化失败。";
constexpr char kBadJournal[] = "事务日志状态无效，需要人工检查。";


std::u16string u16(const fs::path& path) {
    return utf8ToUtf16(path.string()).value();
}

// Everything the session posted, in order. Runs on the test thread, which plays the worker.
class RecordingSink : public SessionMessageSink {
  public:
    bool postProgress(std::unique_ptr<Progress>& record) override {
        if (refuse)
            return false;
        order.push_back(MSG_PROGRESS);
        progress.push_back(*record);
        if (onProgress)
            onProgress(*record);
        record.reset();
        return true;
    }
    bool postSucceeded(std::unique_ptr<SessionSuccess>& record) override {
        if (refuse)
            return false;
        order.push_back(MSG_SUCCEEDED);
        success = std::move(record);
        return true;
    }
    bool postFailed(std::unique_ptr<SessionFailure>& record) override {
        if (refuse)
            return false;
        order.push_back(MSG_FAILED);
        failure = std::move(record);
        return true;
    }
    bool postHandedOff() override {
        order.push_back(MSG_HANDED_OFF);
        return !refuse;
    }
    bool postNetworkLog(std::unique_ptr<std::u16string>& line) override {
        if (refuse)
            return false;
        order.push_back(MSG_NETWORK_LOG);
        networkLines.push_back(std::move(*line));
        line.reset();
        return true;
    }
    bool resourcesReady() const override { return resources; }

    // Exactly one outcome, and it came last.
    void expectOneOutcome() const {
        ASSERT_FALSE(order.empty());
        int outcomes = 0;
        for (const std::uint32_t id : order) {
            outcomes += id == MSG_SUCCEEDED || id == MSG_FAILED || id == MSG_HANDED_OFF;
        }
        EXPECT_EQ(outcomes, 1);
        EXPECT_TRUE(order.back() == MSG_SUCCEEDED || order.back() == MSG_FAILED ||
                    order.back() == MSG_HANDED_OFF);
    }

    bool refuse = false;
    bool resources = true;
    // Called for every progress record, as the window's thread could act on it.
    std::function<void(const Progress&)> onProgress;
    std::vector<std::uint32_t> order;
    std::vector<Progress> progress;
    std::vector<std::u16string> networkLines;
    std::unique_ptr<SessionSuccess> success;
    std::unique_ptr<SessionFailure> failure;
};

std::string utf8Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The manifest fetches ("?pair=" suffix) and object fetches nginx saw.
struct Requests {
    std::vector<std::string> manifests;  // "/manifest.json?pair=..." and ".sig" targets
    std::vector<std::string> objects;    // "/objects/..." targets
};

Requests requestsOf(const std::string& accessLog) {
    Requests requests;
    for (const std::string& line : splitLines(accessLog)) {
        const std::string target = line.substr(0, line.find(' '));
        if (target.rfind("/manifest.json", 0) == 0)
            requests.manifests.push_back(target);
        else if (target.rfind("/objects/", 0) == 0)
            requests.objects.push_back(target);
    }
    return requests;
}

class UpdateSessionTest : public ::testing::Test {
  protected:
    explicit UpdateSessionTest(NginxOptions nginx = {})
        : install_(work_.path() / "install"),
          data_(work_.path() / "data"),
          localAppData_(data_),
          cdn_(TOLLANE_RELEASE_TOOL, TOLLANE_DEV_PRIVATE_KEY, std::move(nginx)) {
        fs::create_directories(install_);
        fs::create_directories(data_);
    }

    SessionConfig config() const {
        SessionConfig config;
        config.cdnHost = u"localhost";
        config.cdnPort = cdn_.port();
#ifndef _WIN32
        // The Windows build trusts no CA file: the test run puts the CDN's CA in the Root store.
        config.extraCaFile = cdn_.caFile();
#endif
        config.installDirectory = u16(install_);
        config.resolveTimeoutMs = 5000;
        config.connectTimeoutMs = 5000;
        config.sendTimeoutMs = 5000;
        config.receiveTimeoutMs = 5000;
        config.headerLimitMs = 5000;
        config.firstBackoffMs = 20;
        config.laterBackoffMs = 20;
        config.recoveryBudgetMs = 20000;
        return config;
    }

    void publish(const std::string& releaseId, const ReleaseTree& files,
                 const std::vector<std::string>& deletes = {},
                 const std::string& minimumUpdaterVersion = "1.1.5") {
        cdn_.publish(releaseId, files, deletes, minimumUpdaterVersion);
    }

    // Runs one session with the test thread as its worker.
    void runSession(RecordingSink& sink, std::atomic<bool>* cancel = nullptr,
                    SelfUpdateContext* self = nullptr, bool* settled = nullptr,
                    ConnectionMode mode = ConnectionMode::Direct, std::optional<SessionConfig> custom = std::nullopt) {
        std::atomic<bool> ownCancel{false};
        bool ownSettled = false;
        RunRequest request;
        request.window = &sink;
        request.cancelRequested = cancel != nullptr ? cancel : &ownCancel;
        request.gate = gate_;
        request.selfUpdateSettled = settled != nullptr ? settled : &ownSettled;
        request.mode = mode;
        request.userStarted = false;
        UpdateSession session(custom ? *custom : config(), self);
        session.run(request);
        sink.expectOneOutcome();
    }

    fs::path mainLogPath() const { return data_ / "Kelvory" / "Tollane" / "Tollane.log"; }
    std::string mainLog() const {
        return fs::exists(mainLogPath()) ? readFile(mainLogPath()) : std::string();
    }
    fs::path networkLogPath() const {
        return fs::path(utf8(settingsDirectory(u16(install_)))) / "network.log";
    }
    fs::path transactionFile(const char* name) const { return install_ / ".zarn-update" / name; }

    TempDir work_;
    fs::path install_;
    fs::path data_;
    // The program log goes below the local application data folder.
    testing::ScopedLocalAppData localAppData_;
    ReleaseCdn cdn_{TOLLANE_RELEASE_TOOL, TOLLANE_DEV_PRIVATE_KEY};
    std::shared_ptr<NetworkGate> gate_ = std::make_shared<NetworkGate>();
};

const ReleaseTree kFirstRelease = {
    {"Zarn.exe", "game program, release 1"},
    {"data/a.pak", "alpha content, release 1"},
    {"data/b.pak", "bravo content, never changes"},
    {"data/old.pak", "an old file that release 2 deletes"},
};

TEST_F(UpdateSessionTest, EmptyDirectoryBecomesTheReleaseAndASecondRunChangesNothing) {
    publish("R1", kFirstRelease);

    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success) << (first.failure ? utf8(first.failure->report) : "");
    EXPECT_TRUE(first.success->result.changed);
    EXPECT_EQ(first.success->result.replaced, 4u);
    EXPECT_EQ(first.success->result.deleted, 0u);
    EXPECT_EQ(utf8(first.success->installDirectory), install_.string());
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
    // The plan in manifest order (the publisher lists files by name), none of them existed.
    EXPECT_EQ(readFile(transactionFile("last-committed.txt")),
              utf8Lines({"state=committing", "0|Zarn.exe", "0|data/a.pak", "0|data/b.pak",
                         "0|data/old.pak"}));
    ASSERT_FALSE(first.progress.empty());
    EXPECT_EQ(utf8(first.progress.front().stage), "正在验证线上清单");
    EXPECT_EQ(utf8(first.progress.front().item), "manifest.json");
    EXPECT_EQ(requestsOf(cdn_.accessLog()).objects.size(), 4u);

    const std::string committed = readFile(transactionFile("last-committed.txt"));
    const auto committedTime = fs::last_write_time(transactionFile("last-committed.txt"));
    const std::size_t requestsBefore = splitLines(cdn_.accessLog()).size();

    RecordingSink second;
    runSession(second);
    ASSERT_TRUE(second.success) << (second.failure ? utf8(second.failure->report) : "");
    EXPECT_FALSE(second.success->result.changed);
    EXPECT_EQ(second.success->result.replaced, 0u);
    EXPECT_EQ(second.success->result.deleted, 0u);
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
    EXPECT_EQ(readFile(transactionFile("last-committed.txt")), committed);
    EXPECT_EQ(fs::last_write_time(transactionFile("last-committed.txt")), committedTime);
    // Only the manifest pair was fetched the second time.
    const std::vector<std::string> all = splitLines(cdn_.accessLog());
    ASSERT_EQ(all.size(), requestsBefore + 2);
    EXPECT_EQ(requestsOf(all[requestsBefore] + "\n" + all[requestsBefore + 1]).manifests.size(),
              2u);
}

TEST_F(UpdateSessionTest, NewReleaseUpdatesExactlyTheChangedAddedAndDeletedFiles) {
    publish("R1", kFirstRelease);
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);
    writeFile(install_ / "user.cfg", "the player's own settings");

    const testing::FileIdentity zarnBefore = fileIdentity(install_ / "Zarn.exe");
    const testing::FileIdentity bravoBefore = fileIdentity(install_ / "data/b.pak");

    ReleaseTree second = kFirstRelease;
    second.erase("data/old.pak");
    // Same length as before, so only the digest tells the change.
    second["data/a.pak"] = "alpha content, release 2";
    second["data/new.pak"] = "a file release 2 adds";
    ASSERT_EQ(second["data/a.pak"].size(), kFirstRelease.at("data/a.pak").size());
    publish("R2", second, {"data/old.pak"});
    const std::size_t requestsBefore = splitLines(cdn_.accessLog()).size();

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success) << (run.failure ? utf8(run.failure->report) : "");
    EXPECT_TRUE(run.success->result.changed);
    EXPECT_EQ(run.success->result.replaced, 2u);
    EXPECT_EQ(run.success->result.deleted, 1u);

    ReleaseTree expected = second;
    expected["user.cfg"] = "the player's own settings";
    EXPECT_EQ(snapshotTree(install_), expected);
    EXPECT_EQ(readFile(transactionFile("last-committed.txt")),
              utf8Lines({"state=committing", "1|data/a.pak", "0|data/new.pak", "1|data/old.pak"}));
    // The originals stay in the backup until the next install.
    EXPECT_EQ(readFile(install_ / ".zarn-update/active-backup/data/a.pak"),
              kFirstRelease.at("data/a.pak"));
    EXPECT_EQ(readFile(install_ / ".zarn-update/active-backup/data/old.pak"),
              kFirstRelease.at("data/old.pak"));

    // Unchanged files were neither downloaded nor rewritten.
    EXPECT_EQ(fileIdentity(install_ / "Zarn.exe"), zarnBefore);
    EXPECT_EQ(fileIdentity(install_ / "data/b.pak"), bravoBefore);
    const std::vector<std::string> all = splitLines(cdn_.accessLog());
    std::string secondRun;
    for (std::size_t i = requestsBefore; i < all.size(); ++i)
        secondRun += all[i] + "\n";
    const Requests requests = requestsOf(secondRun);
    // The objects are fetched side by side: the order of the requests is not fixed.
    std::vector<std::string> fetched = requests.objects;
    std::vector<std::string> wanted = {cdn_.objectTarget(second["data/a.pak"]),
                                       cdn_.objectTarget(second["data/new.pak"])};
    std::sort(fetched.begin(), fetched.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(fetched, wanted);
}

TEST_F(UpdateSessionTest, TamperedObjectFailsWithIntegrityCodeAndChangesNothing) {
    publish("R1", kFirstRelease);
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);
    const std::string committed = readFile(transactionFile("last-committed.txt"));

    ReleaseTree second = kFirstRelease;
    second["data/a.pak"] = "alpha content, release 2";
    publish("R2", second);
    // Same length, one byte changed: only the digest can tell.
    std::string tampered = second["data/a.pak"];
    tampered[0] = 'A';
    cdn_.replaceObject(second["data/a.pak"], tampered);

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.failure);
    EXPECT_FALSE(run.failure->network);
    EXPECT_FALSE(run.failure->cancelled);
    EXPECT_EQ(utf8(run.failure->message), kDigestMismatch);
    EXPECT_EQ(utf8(run.failure->report), std::string("诊断编号：DL-I001\r\n") + kDigestMismatch +
                                             "\r\n系统：" +
                                             utf8(describeWindows(queryOsVersion())));
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
    EXPECT_EQ(readFile(transactionFile("last-committed.txt")), committed);
    // A failure that is not a cancellation leaves its report in the program log.
    EXPECT_NE(mainLog().find(utf8(run.failure->report)), std::string::npos) << mainLog();
}

// The manifest pair: both requests of a pair share one "?pair=<tick>-<attempt>" value, each pair
// gets a new one, and pairs follow each other no sooner than the designed 750 ms.
struct PairSuffix {
    unsigned long long tick = 0;
    unsigned attempt = 0;
};

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "/manifest.json?pair=<tick>-<attempt>" (or ".sig") split into its parts.
std::vector<std::pair<std::string, PairSuffix>> pairRequests(const std::string& accessLog) {
    std::vector<std::pair<std::string, PairSuffix>> pairs;
    for (const std::string& target : requestsOf(accessLog).manifests) {
        const std::size_t query = target.find("?pair=");
        const std::size_t dash = target.find('-', query);
        const std::string path = target.substr(0, query);
        if (query == std::string::npos || dash == std::string::npos ||
            (path != "/manifest.json" && path != "/manifest.json.sig") ||
            !allDigits(std::string_view(target).substr(query + 6, dash - query - 6)) ||
            !allDigits(std::string_view(target).substr(dash + 1))) {
            ADD_FAILURE() << "unexpected manifest request " << target;
            continue;
        }
        pairs.push_back({path,
                         {std::stoull(target.substr(query + 6)),
                          static_cast<unsigned>(std::stoul(target.substr(dash + 1)))}});
    }
    return pairs;
}

TEST_F(UpdateSessionTest, ManifestSignatureFailingTwiceVerifiesOnTheThirdPair) {
    publish("R1", kFirstRelease);
    // A CDN in the middle of switching: the first two pairs carry signatures that do not
    // verify (one of another document, one of the wrong length).
    cdn_.pairFile(0, "manifest.json", readFile(cdn_.root() / "manifest.json") + " ");
    cdn_.pairFile(1, "manifest.json.sig", std::string(100, '\x5a'));

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success) << (run.failure ? utf8(run.failure->report) : "");
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);

    const auto pairs = pairRequests(cdn_.accessLog());
    ASSERT_EQ(pairs.size(), 6u);
    for (unsigned attempt = 0; attempt < 3; ++attempt) {
        const auto& manifest = pairs[attempt * 2];
        const auto& signature = pairs[attempt * 2 + 1];
        EXPECT_EQ(manifest.first, "/manifest.json");
        EXPECT_EQ(signature.first, "/manifest.json.sig");
        EXPECT_EQ(manifest.second.attempt, attempt);
        EXPECT_EQ(signature.second.attempt, attempt);
        EXPECT_EQ(manifest.second.tick, signature.second.tick);
        if (attempt > 0) {
            EXPECT_GE(manifest.second.tick, pairs[(attempt - 1) * 2].second.tick + 750);
        }
    }
    int verifying = 0;
    for (const Progress& progress : run.progress)
        verifying += utf8(progress.stage) == "正在验证线上清单";
    EXPECT_EQ(verifying, 3);
}

TEST_F(UpdateSessionTest, ThreePairsThatDoNotVerifyEndWithTheSignatureFailure) {
    publish("R1", kFirstRelease);
    for (unsigned attempt = 0; attempt < 3; ++attempt)
        cdn_.pairFile(attempt, "manifest.json.sig", std::string(384, '\0'));

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(utf8(run.failure->message), kBadPairs);
    EXPECT_EQ(utf8(run.failure->report), std::string("诊断编号：DL-I001\r\n") + kBadPairs +
                                             "\r\n系统：" +
                                             utf8(describeWindows(queryOsVersion())));
    EXPECT_FALSE(run.failure->network);
    EXPECT_EQ(pairRequests(cdn_.accessLog()).size(), 6u);
    EXPECT_TRUE(requestsOf(cdn_.accessLog()).objects.empty());
    EXPECT_TRUE(snapshotTree(install_).empty());
}

TEST_F(UpdateSessionTest, ReleaseNeedingANewerUpdaterIsRefusedBeforeAnythingIsDownloaded) {
    publish("R1", kFirstRelease, {}, "1.1.6");

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(utf8(run.failure->message), kNeedsNewerUpdater);
    EXPECT_FALSE(run.failure->network);
    EXPECT_FALSE(run.failure->cancelled);
    // No diagnostic code of its own: reported as a local failure.
    EXPECT_EQ(utf8(run.failure->report),
              "诊断编号：DL-LOCAL\r\n本地文件、清单验证或更新事务未完成。\r\n系统：" +
                  utf8(describeWindows(queryOsVersion())) +
                  "\r\n请核对窗口提示；网络修复不能保证修复本地文件或签名问题。");
    EXPECT_TRUE(requestsOf(cdn_.accessLog()).objects.empty());
    EXPECT_TRUE(snapshotTree(install_).empty());
    EXPECT_FALSE(fs::exists(install_ / ".zarn-update/staging"));
    // The verified release was logged before the gate refused it.
    EXPECT_NE(mainLog().find("清单验签通过，发布编号：R1\n"), std::string::npos);
}

TEST_F(UpdateSessionTest, LogsHoldTheRunAndEveryAttempt) {
    publish("R1", kFirstRelease);
    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success);

    // The program log: one timestamped line per event of the run, in order.
    const std::vector<std::string> lines = splitLines(mainLog());
    ASSERT_EQ(lines.size(), 3u) << mainLog();
    const char* events[] = {"开始检查更新。", "清单验签通过，发布编号：R1", "更新事务提交成功。"};
    for (std::size_t i = 0; i < 3; ++i) {
        // "YYYY-MM-DD hh:mm:ss " and the event.
        const std::string& line = lines[i];
        ASSERT_GT(line.size(), 20u) << line;
        std::string shape = line.substr(0, 20);
        for (char& c : shape)
            c = c >= '0' && c <= '9' ? '9' : c;
        EXPECT_EQ(shape, "9999-99-99 99:99:99 ") << line;
        EXPECT_EQ(line.substr(20), events[i]);
    }

    // The network log: one entry per attempt (manifest, signature, four objects), each the
    // report the window also received, separated by an empty line.
    ASSERT_EQ(run.networkLines.size(), 6u);
    std::string expected;
    for (const std::u16string& line : run.networkLines)
        expected += utf8(line) + "\r\n\r\n";
    EXPECT_EQ(readFile(networkLogPath()), expected);
    EXPECT_EQ(utf8(run.networkLines.front()).find("更新器版本：1.1.5\r\n诊断编号：DL-RECEIVED\r\n"),
              0u);

    // A second run that finds nothing to do says so.
    RecordingSink again;
    runSession(again);
    ASSERT_TRUE(again.success);
    const std::vector<std::string> after = splitLines(mainLog());
    ASSERT_EQ(after.size(), 6u);
    EXPECT_TRUE(after.back().ends_with(" 本地文件已经是最新状态。")) << after.back();
}

TEST_F(UpdateSessionTest, CancelledRunEndsAsACancelledNetworkFailureAndLogsNoReport) {
    publish("R1", kFirstRelease);
    RecordingSink run;
    std::atomic<bool> cancel{true};
    runSession(run, &cancel);
    ASSERT_TRUE(run.failure);
    EXPECT_TRUE(run.failure->cancelled);
    EXPECT_TRUE(run.failure->network);
    EXPECT_FALSE(run.failure->report.empty());
    EXPECT_TRUE(snapshotTree(install_).empty());
    EXPECT_EQ(mainLog().find(utf8(run.failure->report)), std::string::npos);
    EXPECT_EQ(splitLines(mainLog()).size(), 1u) << mainLog();
}

TEST_F(UpdateSessionTest, CancelDuringTheDownloadsLeavesTheGameFilesAsTheyWere) {
    publish("R1", kFirstRelease);
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);

    ReleaseTree second = kFirstRelease;
    second["data/a.pak"] = std::string(3 << 20, 'a');
    second["data/new.pak"] = std::string(3 << 20, 'n');
    publish("R2", second);

    // The user cancels once the first object is on its way.
    std::atomic<bool> cancel{false};
    RecordingSink run;
    run.onProgress = [&cancel](const Progress& progress) {
        if (progress.total != 0 && progress.done > 0)
            cancel.store(true);
    };
    runSession(run, &cancel);
    ASSERT_TRUE(run.failure) << "the run was not cancelled";
    EXPECT_TRUE(run.failure->cancelled);
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
    EXPECT_EQ(mainLog().find(utf8(run.failure->report)), std::string::npos);
}

// The objects of a release come at 1 MiB/s each, so that several are on their way at once.
class ParallelDownloadTest : public UpdateSessionTest {
  protected:
    ParallelDownloadTest()
        : UpdateSessionTest(NginxOptions{"", "    location /objects/ { limit_rate 1m; }\n", 0}) {}

    // Eight objects of 768 KiB besides the program.
    static ReleaseTree bigRelease() {
        ReleaseTree tree = {{"Zarn.exe", "game program"}};
        for (char c = 'a'; c < 'i'; ++c)
            tree[std::string("data/") + c + ".pak"] = std::string(768 << 10, c);
        return tree;
    }

    // The largest number of objects whose download had begun and not yet ended, judged by the
    // progress lines: an object has begun with its first download line and ended with its
    // verification line.
    static std::size_t mostAtOnce(const std::vector<Progress>& lines) {
        std::set<std::u16string> running;
        std::size_t most = 0;
        for (const Progress& line : lines) {
            if (line.stage == u"正在下载")
                running.insert(line.item);
            else if (line.stage == u"正在验证下载文件")
                running.erase(line.item);
            most = std::max(most, running.size());
        }
        return most;
    }
};

TEST_F(ParallelDownloadTest, ObjectsArriveFourAtATimeAndTheOverallFigureOnlyGrows) {
    const ReleaseTree tree = bigRelease();
    publish("R1", tree);
    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success);
    EXPECT_EQ(snapshotTree(install_), tree);
    EXPECT_EQ(mostAtOnce(run.progress), 4u);
    // The overall amount: never past the total, and the last download line has all of it.
    std::uint64_t total = 0;
    std::uint64_t last = 0;
    for (const Progress& line : run.progress) {
        if (line.stage != u"正在下载")
            continue;
        EXPECT_LE(line.done, line.total);
        total = line.total;
        last = line.done;
    }
    EXPECT_EQ(total, 8u * (768 << 10) + tree.at("Zarn.exe").size());
    EXPECT_EQ(last, total);
}

TEST_F(ParallelDownloadTest, OneTamperedObjectStopsTheOthersAndNothingIsCommitted) {
    const ReleaseTree tree = bigRelease();
    // The program alone first, so that the update has originals to keep.
    publish("R1", {{"Zarn.exe", "game program"}});
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);

    publish("R2", tree);
    std::string tampered = tree.at("data/b.pak");
    tampered[1000] = 'X';
    cdn_.replaceObject(tree.at("data/b.pak"), tampered);
    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.failure);
    EXPECT_FALSE(run.failure->network);
    EXPECT_FALSE(run.failure->cancelled);
    EXPECT_EQ(utf8(run.failure->message), kDigestMismatch);
    EXPECT_EQ(utf8(run.failure->report).rfind("诊断编号：DL-I001\r\n", 0), 0u);
    EXPECT_EQ(snapshotTree(install_), (ReleaseTree{{"Zarn.exe", "game program"}}));
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
}

TEST_F(ParallelDownloadTest, CancelWhileFourDownloadsRunLeavesTheGameAlone) {
    publish("R1", kFirstRelease);
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);

    publish("R2", bigRelease());
    std::atomic<bool> cancel{false};
    RecordingSink run;
    std::set<std::u16string> downloading;
    run.onProgress = [&](const Progress& line) {
        if (line.stage == u"正在下载")
            downloading.insert(line.item);
        if (downloading.size() >= 4)
            cancel.store(true);
    };
    runSession(run, &cancel);
    ASSERT_TRUE(run.failure) << "the run was not cancelled";
    EXPECT_TRUE(run.failure->cancelled);
    EXPECT_GE(downloading.size(), 4u);
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));
}

// Where the resume tests' nginx logs the Range header of every request; made before the CDN.
struct RangeLog {
    TempDir dir;
    std::filesystem::path file = dir.path() / "ranges.log";
};

// Objects come at 1 MiB/s each, and nginx also logs "<target> <status> <Range header or ->".
class ResumeTest : public RangeLog, public UpdateSessionTest {
  protected:
    ResumeTest()
        : UpdateSessionTest(NginxOptions{
              "  log_format ranges '$request_uri $status $http_range';\n  access_log " +
                  testing::hostPath(file) + " ranges;\n",
              "    location /objects/ { limit_rate 1m; }\n", 0}) {}

    // Eight objects of 768 KiB besides the program.
    static ReleaseTree release() {
        ReleaseTree tree = {{"Zarn.exe", "game program"}};
        for (char c = 'a'; c < 'i'; ++c)
            tree[std::string("data/") + c + ".pak"] = std::string(768 << 10, c);
        return tree;
    }

    // Runs a session that the user cancels once 2 MiB have arrived; returns the bytes each
    // object's partial download holds afterwards, by object target, for those with some. The
    // targets of objects that were whole and proven when the run stopped go to `finished`.
    std::map<std::string, std::uint64_t> cancelledRun(const ReleaseTree& tree,
                                                      std::set<std::string>* finished = nullptr) {
        std::atomic<bool> cancel{false};
        RecordingSink run;
        run.onProgress = [&cancel](const Progress& line) {
            if (line.stage == u"正在下载" && line.done >= (2u << 20))
                cancel.store(true);
        };
        runSession(run, &cancel);
        EXPECT_TRUE(run.failure && run.failure->cancelled);
        std::map<std::string, std::uint64_t> partial;
        for (const auto& [path, content] : tree) {
            const fs::path part = partOf(path);
            if (fs::exists(part) && fs::file_size(part) > 0 && fs::file_size(part) < content.size())
                partial[cdn_.objectTarget(content)] = fs::file_size(part);
            const fs::path staged = part.parent_path() / fs::path(path).filename();
            if (finished != nullptr && fs::exists(staged))
                finished->insert(cdn_.objectTarget(content));
        }
        return partial;
    }

    fs::path partOf(const std::string& path) const {
        // The staged name ends in a dot, which only the verbatim form of a Windows path keeps.
        return testing::verbatimPath(install_ / ".zarn-update" / "staging" / "R1" /
                                     (path + ".part."));
    }

    // The lines nginx logged from line `from` on.
    std::vector<std::string> rangeLines(std::size_t from) const {
        std::vector<std::string> lines = splitLines(readFile(file));
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(from, lines.size())));
        return lines;
    }
    std::size_t rangeLineCount() const { return splitLines(readFile(file)).size(); }
};

TEST_F(ResumeTest, CancelledRunIsContinuedByTheNextWithRangeRequests) {
    const ReleaseTree tree = release();
    publish("R1", tree);
    std::set<std::string> finished;
    const std::map<std::string, std::uint64_t> partial = cancelledRun(tree, &finished);
    ASSERT_FALSE(partial.empty()) << "no download was left half done";
    EXPECT_EQ(snapshotTree(install_), ReleaseTree{});

    const std::size_t before = rangeLineCount();
    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success);
    EXPECT_EQ(snapshotTree(install_), tree);
    // Each object that was half done is asked for from where it stopped, and only that.
    const std::vector<std::string> lines = rangeLines(before);
    for (const auto& [target, size] : partial) {
        const std::string line = target + " 206 bytes=" + std::to_string(size) + "-";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << line << " not in\n" << utf8Lines(lines);
        for (const std::string& other : lines)
            EXPECT_TRUE(other == line || other.rfind(target + " ", 0) != 0) << other;
    }
    // Objects already staged are hashed again from disk, not fetched again.
    for (const std::string& target : finished) {
        for (const std::string& line : lines)
            EXPECT_NE(line.rfind(target + " ", 0), 0u) << line;
    }
}

// Staged bytes are never trusted: a partial download that was changed on disk fails the digest
// check of the run that completes it, and is then fetched whole by the run after.
TEST_F(ResumeTest, ChangedStagedBytesFailTheDigestAndTheNextRunFetchesTheObjectWhole) {
    const ReleaseTree tree = release();
    publish("R1", tree);
    const std::map<std::string, std::uint64_t> partial = cancelledRun(tree);
    ASSERT_FALSE(partial.empty()) << "no download was left half done";
    std::string changedPath;
    for (const auto& [path, content] : tree) {
        if (partial.count(cdn_.objectTarget(content)) != 0) {
            changedPath = path;
            break;
        }
    }
    {
        std::fstream part(partOf(changedPath), std::ios::in | std::ios::out | std::ios::binary);
        part.seekp(100);
        part.put('X');
    }

    RecordingSink second;
    runSession(second);
    ASSERT_TRUE(second.failure);
    EXPECT_FALSE(second.failure->network);
    EXPECT_EQ(utf8(second.failure->message), kDigestMismatch);
    EXPECT_EQ(utf8(second.failure->report).rfind("诊断编号：DL-I001\r\n", 0), 0u);
    EXPECT_EQ(snapshotTree(install_), ReleaseTree{});
    EXPECT_FALSE(fs::exists(partOf(changedPath)));

    const std::size_t before = rangeLineCount();
    RecordingSink third;
    runSession(third);
    ASSERT_TRUE(third.success);
    EXPECT_EQ(snapshotTree(install_), tree);
    const std::string whole = cdn_.objectTarget(tree.at(changedPath)) + " 200 -";
    const std::vector<std::string> lines = rangeLines(before);
    EXPECT_NE(std::find(lines.begin(), lines.end(), whole), lines.end())
        << whole << " not in\n" << utf8Lines(lines);
}

// A port on 127.0.0.1 that is taken but not listened on: every connection is refused.
class RefusingPort {
  public:
    RefusingPort() {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int length = 0;
#else
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        socklen_t length = 0;
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() {
#ifdef _WIN32
        ::closesocket(socket_);
        WSACleanup();
#else
        ::close(socket_);
#endif
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // 0 when no port could be taken.
    std::uint16_t port() const { return port_; }

  private:
#ifdef _WIN32
    SOCKET socket_ = INVALID_SOCKET;
#else
    int socket_ = -1;
#endif
    std::uint16_t port_ = 0;
};

TEST_F(UpdateSessionTest, UnreachableCdnEndsAsANetworkFailureWithItsReport) {
    const RefusingPort taken;
    ASSERT_NE(taken.port(), 0);
    SessionConfig unreachable = config();
    unreachable.cdnPort = taken.port();

    RecordingSink run;
    runSession(run, nullptr, nullptr, nullptr, ConnectionMode::Ipv4, unreachable);
    ASSERT_TRUE(run.failure);
    EXPECT_TRUE(run.failure->network);
    EXPECT_FALSE(run.failure->cancelled);
    // Refused connections: the title of the classification is the message.
    EXPECT_EQ(utf8(run.failure->message), "无法连接下载服务器");
    EXPECT_NE(utf8(run.failure->report).find("\r\n诊断编号：DL-N002\r\n"), std::string::npos)
        << utf8(run.failure->report);
    // Three attempts of the manifest, each reported; the last report is the run's.
    ASSERT_EQ(run.networkLines.size(), 3u);
    EXPECT_NE(mainLog().find(utf8(run.failure->report)), std::string::npos);
}

TEST_F(UpdateSessionTest, MissingWindowResourcesEndTheRunBeforeAnyRequest) {
    SelfUpdateConfig selfConfig;
    selfConfig.cdnOrigin = cdnOrigin(u"localhost", cdn_.port());
    selfConfig.programPath = u16(install_ / "Tollane.exe");
    SelfUpdateContext self(u16(install_), u"", selfConfig);
    bool settled = false;
    RecordingSink run;
    run.resources = false;
    runSession(run, nullptr, &self, &settled);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(utf8(run.failure->message), kNoResources);
    EXPECT_TRUE(utf8(run.failure->report).starts_with("诊断编号：DL-LOCAL\r\n"));
    EXPECT_FALSE(settled);
    EXPECT_TRUE(cdn_.accessLog().empty());

    // With the window whole, the next run settles the self-update state once.
    publish("R1", kFirstRelease);
    RecordingSink next;
    runSession(next, nullptr, &self, &settled);
    ASSERT_TRUE(next.success);
    EXPECT_TRUE(settled);
}

TEST_F(UpdateSessionTest, InterruptedCommitIsRolledBackBeforeTheManifestIsFetched) {
    publish("R1", kFirstRelease);
    RecordingSink first;
    runSession(first);
    ASSERT_TRUE(first.success);

    // A crash while committing a release that added one file and replaced another.
    writeFile(install_ / "data/added.pak", "half-installed");
    writeFile(install_ / "data/a.pak", "half-replaced");
    fs::create_directories(install_ / ".zarn-update/active-backup/data");
    writeFile(install_ / ".zarn-update/active-backup/data/a.pak", kFirstRelease.at("data/a.pak"));
    writeFile(transactionFile("journal.txt"), "state=committing\n1|data/a.pak\n0|data/added.pak\n");

    RecordingSink run;
    runSession(run);
    ASSERT_TRUE(run.success) << (run.failure ? utf8(run.failure->report) : "");
    // Rolled back, so the release already matched: nothing was downloaded or committed.
    EXPECT_FALSE(run.success->result.changed);
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_FALSE(fs::exists(transactionFile("journal.txt")));

    // A journal that cannot be trusted stops every run before the network is asked.
    writeFile(transactionFile("journal.txt"), "state=committed\n");
    const std::size_t requestsBefore = splitLines(cdn_.accessLog()).size();
    RecordingSink refused;
    runSession(refused);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(utf8(refused.failure->message), kBadJournal);
    EXPECT_EQ(splitLines(cdn_.accessLog()).size(), requestsBefore);
}

TEST_F(UpdateSessionTest, RecordsTheWindowDidNotTakeAreFreedAndTheRunStillEnds) {
    publish("R1", kFirstRelease);
    RecordingSink run;
    run.refuse = true;
    UpdateSession session(config());
    std::atomic<bool> cancel{false};
    bool settled = false;
    RunRequest request{&run, &cancel, gate_, &settled, ConnectionMode::Direct, true};
    session.run(request);
    // Nothing was taken (the sanitizer build checks that nothing leaked), the work was done.
    EXPECT_TRUE(run.order.empty());
    EXPECT_EQ(snapshotTree(install_), kFirstRelease);
    EXPECT_TRUE(splitLines(mainLog()).back().ends_with(" 更新事务提交成功。"));
}

}  // namespace
}  // namespace dorevodar
