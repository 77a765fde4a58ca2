#include "app/headless_updater.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/game_launch.h"
#include "core/updater_version.h"
#include "core/text.h"
#include "platform/paths.h"
#include "selfupdate/self_update_store.h"
#include "session/updater_directory.h"

namespace dorevodar {

const char kHeadlessUsageText[] =
    "usage: tollane-update [--dir DIR] [--mode direct|system|auto|ipv4] [--verbose] [--launch]\n"
    "  Brings the game installation in DIR (default: the directory of this program) up to\n"
    "  date from the CDN.\n"
    "  --dir DIR   the install directory\n"
    "  --mode M    connection mode (default: the one remembered for the installation, else\n"
    "              direct)\n"
    "  --verbose   print the network report of every request attempt\n"
    "  --launch    start Zarn.exe after a successful update\n"
    "  Another updater working on DIR at the same time (Tollane.exe or tollane-update) makes\n"
    "  it stop at once without changing anything.\n"
    "Exit codes: 0 updated (or already up to date), 1 failed, 2 usage error,\n"
    "130 interrupted (Ctrl-C; 143 for a termination request).\n";

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A live progress line is redrawn at most this often unless its stage or object changes.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string consoleText(std::u16string_view text) {
    return logTextToUtf8(text);
}

// Reports use CR LF between lines; a terminal wants LF.
std::u16string withUnixLineEnds(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;
        out += text[i];
    }
    return out;
}

// What the session posts, queued for the console thread. Posting never waits for the console.
class ConsoleSink final : public SessionMessageSink {
  public:
    struct Message {
        std::uint32_t id = 0;
        std::unique_ptr<Progress> progress;
        std::unique_ptr<SessionSuccess> success;
        std::unique_ptr<SessionFailure> failure;
        std::unique_ptr<std::u16string> line;
    };

    bool postProgress(std::unique_ptr<Progress>& record) override {
        return post(MSG_PROGRESS, [&](Message& m) { m.progress = std::move(record); });
    }
    bool postSucceeded(std::unique_ptr<SessionSuccess>& record) override {
        return post(MSG_SUCCEEDED, [&](Message& m) { m.success = std::move(record); });
    }
    bool postFailed(std::unique_ptr<SessionFailure>& record) override {
        return post(MSG_FAILED, [&](Message& m) { m.failure = std::move(record); });
    }
    bool postHandedOff() override {
        return post(MSG_HANDED_OFF, [](Message&) {});
    }
    bool postNetworkLog(std::unique_ptr<std::u16string>& line) override {
        return post(MSG_NETWORK_LOG, [&](Message& m) { m.line = std::move(line); });
    }
    // There is no window whose resources could be missing.
    bool resourcesReady() const override { return true; }

    // The next message, or nothing after `wait`.
    std::optional<Message> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty(); }))
            return std::nullopt;
        Message message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

  private:
    template <typename Fill>
    bool post(std::uint32_t id, Fill&& fill) {
        try {
            std::lock_guard lock(mutex_);
            // The slot is made first, so a failure leaves the record with the caller.
            queue_.emplace_back();
            queue_.back().id = id;
            fill(queue_.back());
        } catch (const std::exception&) {
            return false;
        }
        ready_.notify_one();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
};

// Draws the run on the console: a live progress line on a terminal, plain lines otherwise.
class ConsoleView {
  public:
    ConsoleView(HeadlessConsole& console) : console_(console) {}

    void progress(const Progress& record) {
        const std::u16string line = formatProgressLine(record);
        const auto now = std::chrono::steady_clock::now();
        const bool newSubject = record.stage != lastStage_ || record.item != lastItem_;
        if (console_.terminal) {
            if (!newSubject && now - lastDraw_ < kRedrawInterval)
                return;
            std::u16string_view shown = line;
            if (console_.columns > 1)
                shown = fitToColumns(shown, console_.columns - 1);
            console_.out << "\r\x1b[K" << consoleText(shown) << std::flush;
            liveLine_ = true;
        } else {
            // Plain output gets a line per stage or object, and per tenth of a byte count.
            const unsigned tenth =
                record.total == 0 ? 0 : static_cast<unsigned>(record.done * 10 / record.total);
            if (!newSubject && tenth == lastTenth_)
                return;
            lastTenth_ = tenth;
            console_.out << consoleText(line) << '\n' << std::flush;
        }
        lastStage_ = record.stage;
        lastItem_ = record.item;
        lastDraw_ = now;
    }

    // A whole line (or several) below the live progress line.
    void line(std::ostream& stream, std::u16string_view text) {
        endLiveLine();
        stream << consoleText(withUnixLineEnds(text)) << '\n' << std::flush;
    }

    void endLiveLine() {
        if (liveLine_) {
            console_.out << "\r\x1b[K" << std::flush;
            liveLine_ = false;
            // The next record is drawn again even when it says the same.
            lastStage_.clear();
            lastItem_.clear();
        }
    }

  private:
    HeadlessConsole& console_;
    std::u16string lastStage_;
    std::u16string lastItem_;
    unsigned lastTenth_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool liveLine_ = false;
};

ConnectionMode rememberedMode(std::u16string_view installDirectory) {
    // The remembered setting is a convenience: anything wrong with it means the default.
    try {
        const NetworkSettings settings =
            loadNetworkSettings(platform::joinPath(settingsDirectory(installDirectory),
                                                   kNetworkSettingsFileName));
        return settings.remember ? settings.mode : ConnectionMode::Direct;
    } catch (const std::exception&) {
        return ConnectionMode::Direct;
    }
}

}  // namespace

HeadlessOptions parseHeadlessArguments(const std::vector<std::string>& arguments) {
    HeadlessOptions options;
    bool directoryGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw HeadlessUsageError(word + " needs a value");
            return arguments[++i];
        };
        if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--verbose") {
            options.verbose = true;
        } else if (word == "--launch") {
            options.launch = true;
        } else if (word == "--dir") {
            if (directoryGiven)
                throw HeadlessUsageError("--dir given twice");
            const std::string& text = value();
            const std::optional<std::u16string> directory = utf8ToUtf16(text);
            if (!directory)
                throw HeadlessUsageError("--dir needs a directory (valid UTF-8)");
            options.directory = *directory;
            directoryGiven = true;
        } else if (word == "--mode") {
            if (options.mode)
                throw HeadlessUsageError("--mode given twice");
            const std::string& text = value();
            const std::optional<ConnectionMode> mode = connectionModeFromName(asciiToUtf16(text));
            if (!mode)
                throw HeadlessUsageError("--mode must be direct, system, auto or ipv4");
            options.mode = *mode;
        } else {
            throw HeadlessUsageError("unknown argument " + word);
        }
    }
    return options;
}

std::u16string formatProgressLine(const Progress& progress) {
    std::u16string line = progress.stage;
    if (!progress.item.empty())
        line += u"  " + progress.item;
    if (progress.total != 0) {
        char amount[96];
        std::snprintf(amount, sizeof amount, "  %.2f MB / %.2f MB (%u%%)",
                      static_cast<double>(progress.done) / 1048576.0,
                      static_cast<double>(progress.total) / 1048576.0,
                      static_cast<unsigned>(progress.done >= progress.total
                                                ? 100
                                                : progress.done * 100 / progress.total));
        line += asciiToUtf16(amount);
    }
    return line;
}

namespace {

unsigned widthOf(char16_t unit) {
    if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0))
        return 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return 0;  // the second half of a pair; the first half counts for both
    if (unit >= 0xD800 && unit <= 0xDBFF)
        return 2;  // supplementary characters on a terminal are mostly wide (CJK, emoji)
    const bool wide = (unit >= 0x1100 && unit <= 0x115F) || (unit >= 0x2E80 && unit <= 0x303E) ||
                      (unit >= 0x3041 && unit <= 0x33FF) || (unit >= 0x3400 && unit <= 0x4DBF) ||
                      (unit >= 0x4E00 && unit <= 0x9FFF) || (unit >= 0xA000 && unit <= 0xA4CF) ||
                      (unit >= 0xAC00 && unit <= 0xD7A3) || (unit >= 0xF900 && unit <= 0xFAFF) ||
                      (unit >= 0xFE30 && unit <= 0xFE4F) || (unit >= 0xFF00 && unit <= 0xFF60) ||
                      (unit >= 0xFFE0 && unit <= 0xFFE6);
    return wide ? 2 : 1;
}

}  // namespace

unsigned displayWidth(std::u16string_view text) {
    unsigned width = 0;
    for (const char16_t unit : text)
        width += widthOf(unit);
    return width;
}

std::u16string_view fitToColumns(std::u16string_view text, unsigned columns) {
    unsigned width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            continue;  // taken with its first half
        width += widthOf(unit);
        if (width > columns)
            return text.substr(0, i);
    }
    return text;
}

int runHeadlessUpdate(const HeadlessOptions& options, SessionConfig config,
                      HeadlessConsole& console) {
    ConsoleView view(console);
    std::u16string directory;
    try {
        // A relative directory is made absolute once, so that the logs and the launch name the
        // same installation as the update did.
        directory = options.directory.empty() ? updaterDirectory() : options.directory;
        if (const std::optional<std::u16string> absolute = platform::absolutePath(directory))
            directory = *absolute;
    } catch (const std::exception& error) {
        view.line(console.err, messageToWide(error.what()));
        return kHeadlessFailed;
    }
    config.installDirectory = directory;

    // The install directory's session lock, held for the whole run: no Tollane.exe and no other
    // tollane-update may start a transaction there meanwhile, nor roll back this one. Only the
    // lock is taken; the self-update records beside it belong to Tollane.exe.
    SelfUpdateStore store;
    DirectoryChain selfChain;
    platform::OwnedHandle sessionLock;
    try {
        selfChain = store.openDirectoryChain(selfDirectory(directory), true);
        sessionLock = store.openSessionLock(selfChain);
    } catch (const std::exception& error) {
        view.line(console.err, messageToWide(error.what()));
        return kHeadlessFailed;
    }

    std::atomic<bool> ownStop{false};
    std::atomic<bool>& stop = console.stop != nullptr ? *console.stop : ownStop;
    ConsoleSink sink;
    bool selfUpdateSettled = false;
    RunRequest request;
    request.window = &sink;
    request.cancelRequested = &stop;
    request.gate = std::make_shared<NetworkGate>();
    request.selfUpdateSettled = &selfUpdateSettled;
    request.mode = options.mode ? *options.mode : rememberedMode(directory);
    request.userStarted = true;

    UpdateSession session(std::move(config), nullptr);
    std::thread worker([&session, &request] { session.run(request); });

    bool cancelShown = false;
    std::unique_ptr<SessionSuccess> success;
    std::unique_ptr<SessionFailure> failure;
    bool handedOff = false;
    while (!success && !failure && !handedOff) {
        std::optional<ConsoleSink::Message> message = sink.next(kPollInterval);
        // Said as soon as it is seen, and before an outcome it may have caused.
        if (!cancelShown && stop.load()) {
            view.line(console.out, u"正在安全取消，请稍候……");
            cancelShown = true;
        }
        if (!message)
            continue;
        switch (message->id) {
            case MSG_PROGRESS:
                view.progress(*message->progress);
                break;
            case MSG_NETWORK_LOG:
                if (options.verbose)
                    view.line(console.out, *message->line + u"\r\n");
                break;
            case MSG_SUCCEEDED:
                success = std::move(message->success);
                break;
            case MSG_FAILED:
                failure = std::move(message->failure);
                break;
            case MSG_HANDED_OFF:
                handedOff = true;
                break;
        }
    }
    worker.join();
    view.endLiveLine();

    if (failure) {
        if (failure->cancelled) {
            view.line(console.err, u"已取消更新。");
            view.line(console.err, u"操作已取消，不需要修复系统。");
            return kHeadlessInterrupted;
        }
        view.line(console.err, u"更新未完成，请查看下方原因与建议。");
        view.line(console.err, failure->message);
        // A network report names the version itself; the window's diagnostics put it in front
        // of every report, and so does this.
        const std::u16string version = std::u16string(u"更新器版本：") + build::kUpdaterVersion;
        if (!failure->report.starts_with(version))
            view.line(console.err, version);
        view.line(console.err, failure->report);
        return kHeadlessFailed;
    }
    if (handedOff)
        return kHeadlessSucceeded;

    const InstallResult& result = success->result;
    view.line(console.out, result.changed
                               ? u"更新完成：替换 " + decimal(result.replaced) + u" 个文件，删除 " +
                                     decimal(result.deleted) + u" 个文件。"
                               : std::u16string(u"客户端已经是最新版本。"));
    if (!options.launch)
        return kHeadlessSucceeded;
    // Interrupted after the files were already committed: the update stands, the game does not
    // start.
    if (stop.load())
        return kHeadlessInterrupted;
    try {
        launchGame(success->installDirectory);
    } catch (const std::exception& error) {
        view.line(console.err, messageToWide(error.what()));
        return kHeadlessFailed;
    }
    view.line(console.out, u"已启动 Zarn.exe。");
    return kHeadlessSucceeded;
}

}  // namespace dorevodar
