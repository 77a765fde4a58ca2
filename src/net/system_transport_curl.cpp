// The system transport: one HTTPS GET per request object on libcurl, dual stack, through the
// desktop's proxy in mode "system" and without any proxy in the other modes. The transfer runs on
// the calling thread through the multi interface in 50 ms slices, so cancellation, the object's
// recovery budget and the per-stage limits take effect within one slice. open() stops the
// transfer once the final response headers have passed their checks (the body is held back by
// pausing the transfer), readBody() lets it run into the caller's sink, close() releases it.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/curl_common.h"
#include "net/system_proxy.h"
#include "net/transports.h"
#include "platform/clock.h"

namespace dorevodar {
namespace {


// Codes of the platform HTTP client this transport stands in for, for failures libcurl does not
// name itself.
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kBadAutoProxyScript = 12166;
constexpr std::uint32_t kAutoProxyServiceError = 12178;

constexpr std::uint32_t kSliceMs = 50;
constexpr std::size_t kMaxHeaderLine = 0x4000;
constexpr std::size_t kMaxHeaderBlock = 0x10000;
constexpr std::size_t kMaxPeerAddress = 64;

// Stages of one request, in the order they are passed through.
enum Stage : int {
    kNoStage = -1,
    kResolving = 0,
    kResolved = 1,  // the gap between resolving and connecting; libcurl connects at once
    kConnecting = 2,
    kConnected = 3,  // TLS handshake and, through a proxy, the tunnel
    kSending = 4,
    kWaiting = 5,
    kReading = 6,
};
constexpr int kStageCount = 7;

struct StageText {
    const char16_t* name;
    const char16_t* observation;
};
constexpr std::array<StageText, kStageCount> kStages = {{
    {u"名称解析", u"正在解析名称（代理模式下解析对象尚未确认）"},
    {u"解析后准备", u"名称解析回调已返回"},
    {u"建立连接", u"正在建立连接"},
    {u"连接后准备（不单列 TLS）", u"底层连接已建立；不能据此确认 TLS 验证通过"},
    {u"发送", u"正在发送请求"},
    {u"等待响应", u"正在等待响应"},
    {u"读取阶段（含本地写入）", u"正在读取下载内容"},
}};
constexpr char16_t kNoStageObservation[] = u"尚无可细分的网络阶段回调";

constexpr char16_t kPathUnconfirmed[] = u"尚未确认";
constexpr char16_t kPathSystem[] = u"跟随系统；实际路径尚未确认";
constexpr char16_t kPathSystemDirect[] = u"跟随系统；代理解析结果为直连";
constexpr char16_t kPathDirect[] = u"直连（本请求禁用 HTTP 代理）";
constexpr char16_t kPathProxyAuthentication[] = u"代理（已收到代理认证响应）";
constexpr char16_t kAddressPolicy[] = u"系统选择（代理模式下可能是代理地址）";

constexpr char16_t kStageInitialise[] = u"初始化安全连接";
constexpr char16_t kStageTimeouts[] = u"设置连接超时";
constexpr char16_t kStageTls[] = u"配置 TLS 安全协议";
constexpr char16_t kStageConnection[] = u"创建 CDN 连接";
constexpr char16_t kStageRequest[] = u"创建 HTTPS 请求";
constexpr char16_t kStageSecurityDiagnostics[] = u"配置安全诊断";
constexpr char16_t kStageCertificateDiagnostics[] = u"配置证书诊断";
constexpr char16_t kStageReadProxy[] = u"读取系统代理";
constexpr char16_t kStageSetProxy[] = u"设置系统代理";
constexpr char16_t kStageResolveProxy[] = u"解析系统自动代理";
constexpr char16_t kStageCancelledAfterProxy[] = u"代理配置后取消";
constexpr char16_t kStageRedirects[] = u"限制重定向";
constexpr char16_t kStageSend[] = u"发送 HTTPS 请求";
constexpr char16_t kStageReceive[] = u"接收 HTTPS 响应";
constexpr char16_t kStageResponse[] = u"读取 HTTP 响应";
constexpr char16_t kStageReadBody[] = u"读取下载内容";

constexpr char kNotChecked[] = "下载响应尚未通过检查。";

// "text/html" at the start of a content type, in any letter case, refuses the response.
bool isHtmlContentType(std::string_view value) {
    constexpr std::string_view kHtml = "TEXT/HTML";
    if (value.size() < kHtml.size())
        return false;
    for (std::size_t i = 0; i < kHtml.size(); ++i) {
        if (upperAscii(value[i]) != kHtml[i])
            return false;
    }
    return true;
}

bool isAddressCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// The desktop's proxy lookups of the whole process. A lookup cannot be interrupted: one that
// hangs (a configuration script or discovery server that accepts and never answers) keeps its
// thread until the server lets go. So at most one lookup runs at a time, on a thread of its own;
// an attempt for the address being looked up takes that lookup's answer, an attempt for another
// address waits for it to end and then starts its own. Every attempt waits within its own limits
// and may give up while the lookup goes on.
class ProxyLookups {
  public:
    static ProxyLookups& process() {
        // Never destroyed: a hanging lookup may still finish while the process exits.
        static ProxyLookups* const lookups = new ProxyLookups;
        return *lookups;
    }

    // checkStillWanted: called once per slice of waiting without the lock held; it gives up by
    // throwing.
    SystemProxy lookUp(const std::string& address,
                                 const std::function<void()>& checkStillWanted) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!current_) {
                current_ = std::make_shared<Lookup>();
                current_->address = address;
                if (!start(current_)) {
                    // No thread to be had: the lookup runs here, still the only one.
                    const std::shared_ptr<Lookup> lookup = current_;
                    lock.unlock();
                    finish(*lookup, ask(address));
                    return lookup->answer;
                }
            }
            const std::shared_ptr<Lookup> lookup = current_;
            if (answered_.wait_for(lock, std::chrono::milliseconds(kSliceMs),
                                   [&] { return lookup->done; })) {
                if (lookup->address == address)
                    return lookup->answer;
                continue;  // another address's lookup ended: now this one may start
            }
            lock.unlock();
            checkStillWanted();
            lock.lock();
        }
    }

  private:
    struct Lookup {
        std::string address;
        bool done = false;
        SystemProxy answer;
    };

    static SystemProxy ask(const std::string& address) {
        try {
            return systemProxyFor(address);
        } catch (...) {
            return SystemProxy{};
        }
    }

    bool start(const std::shared_ptr<Lookup>& lookup) {
        try {
            std::thread([this, lookup] { finish(*lookup, ask(lookup->address)); }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void finish(Lookup& lookup, SystemProxy answer) {
        const std::lock_guard<std::mutex> guard(mutex_);
        lookup.answer = std::move(answer);
        lookup.done = true;
        if (current_.get() == &lookup)
            current_.reset();
        answered_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable answered_;
    std::shared_ptr<Lookup> current_;  // the lookup in flight, if any
};

}  // namespace

struct SystemRequest::State {
    State(const std::u16string& requestUrl, const RequestEngineConfig& config, CancelFlag flag,
          std::uint64_t budgetMs)
        : url(requestUrl),
          allowedHosts(config.allowedHosts),
          mode(config.mode),
          resolveLimitMs(config.resolveTimeoutMs),
          connectLimitMs(config.connectTimeoutMs),
          sendLimitMs(config.sendTimeoutMs),
          receiveLimitMs(config.receiveTimeoutMs),
          extraCaFile(config.extraCaFile),
          cancel(flag),
          remainingBudgetMs(budgetMs) {}

    ~State() { closeRequest(); }

    // What the request was made with.
    std::u16string url;
    std::vector<std::u16string> allowedHosts;
    ConnectionMode mode;
    std::uint32_t resolveLimitMs, connectLimitMs, sendLimitMs, receiveLimitMs;
    std::string extraCaFile;
    CancelFlag cancel;
    std::uint64_t remainingBudgetMs;

    // The trust set-up is declared before the handles so that it outlives them.
    curl::TlsTrust trust;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool ownsMulti = true;
    bool added = false;
    bool closed = false;
    bool opened = false;  // open() returned: the final response passed its checks
    bool done = false;    // libcurl finished the transfer with `result`
    CURLcode result = CURLE_OK;

    // Observations for the failure record.
    std::u16string host;
    std::u16string actualPath = kPathUnconfirmed;
    std::u16string peerAddress;
    std::uint32_t secureFlags = 0;
    std::uint32_t componentError = 0;
    std::uint64_t startTick = 0;
    std::uint64_t deadlineTick = 0;
    std::uint64_t transferStartTick = 0;  // libcurl's stage times count from here
    std::uint64_t connectedTick = 0;      // 0 until something went out on the connection
    std::uint64_t requestSentTick = 0;    // 0 until the GET request went out
    int stage = kNoStage;
    std::uint64_t stageStartTick = 0;
    std::array<std::uint64_t, kStageCount> stageMs{};

    // The response being received.
    long status = 0;
    std::size_t headerBytes = 0;
    bool statusFailed = false;  // the final response is not a 200
    bool accepted = false;
    bool contentLengthSeen = false;
    bool contentLengthInvalid = false;
    std::uint64_t contentLength = 0;
    bool htmlContentType = false;
    std::string contentRange;
    // Resuming: the offset asked for (0: the whole object), the object's size, the Range header
    // value, and where the accepted body starts in the object.
    std::uint64_t resumeFrom = 0;
    std::uint64_t objectSize = 0;
    std::string range;
    std::uint64_t bodyStart = 0;
    curl::ServerWait serverWait;
    curl::ServerWait tunnelServerWait;  // from a proxy's answer to CONNECT
    std::exception_ptr captured;        // thrown inside a libcurl callback, rethrown outside it

    // The body, once readBody() runs.
    const DataSink* sink = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    unsigned long long* productiveMs = nullptr;
    std::uint64_t lastDataTick = 0;

    bool cancelRequested() const {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    }

    void capture() {
        if (!captured)
            captured = std::current_exception();
    }

    // Moves the stage accounting to `next`, which began at `at` (never before the current stage
    // began, never after now).
    void switchStage(int next, std::uint64_t at, std::uint64_t now) {
        if (stage != kNoStage) {
            if (at < stageStartTick)
                at = stageStartTick;
            if (at > now)
                at = now;
            stageMs[static_cast<std::size_t>(stage)] += at - stageStartTick;
        }
        stage = next;
        stageStartTick = at;
    }

    // Brings the stage up to date from libcurl's transfer times (name resolution and the set-up
    // before the request) and from what the debug channel saw going out (the first TLS
    // handshake message or proxy CONNECT, the request). libcurl's own connect time is only set
    // once TLS is done as well, so it cannot say when the connection itself stood.
    void observeStages(std::uint64_t now) {
        if (easy == nullptr || stage == kNoStage || stage >= kWaiting)
            return;
        curl_off_t resolved = 0, connected = 0, ready = 0;
        curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
        const auto at = [&](curl_off_t micros) {
            return transferStartTick + static_cast<std::uint64_t>(micros < 0 ? 0 : micros) / 1000;
        };
        const bool isConnected = connectedTick != 0 || connected > 0;
        if (stage < kConnecting && (resolved > 0 || isConnected)) {
            switchStage(kConnecting, at(resolved), now);
        }
        if (stage < kConnected && isConnected) {
            switchStage(kConnected, connectedTick != 0 ? connectedTick : at(connected), now);
        }
        if (stage < kSending && ready > 0)
            switchStage(kSending, at(ready), now);
        if (stage < kWaiting && requestSentTick != 0)
            switchStage(kWaiting, requestSentTick, now);
    }

    // The limit of the stage the request is in; 0 for none.
    std::uint32_t stageLimitMs() const {
        switch (stage) {
            case kResolving:
            case kResolved:
                return resolveLimitMs;
            case kConnecting:
                return connectLimitMs;
            case kConnected:
            case kSending:
                return sendLimitMs;
            case kWaiting:
                return receiveLimitMs;
            default:
                return 0;
        }
    }

    // Ends the transfer and releases the handles; the observations stay. Reads the peer address
    // first, so that a record taken afterwards carries it.
    void closeRequest() {
        if (closed)
            return;
        closed = true;
        if (easy != nullptr) {
            observeStages(platform::tickMs());
            char* ip = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
                peerAddress.clear();
                for (const char* p = ip;
                     *p != '\0' && isAddressCharacter(*p) && peerAddress.size() < kMaxPeerAddress;
                     ++p) {
                    peerAddress += static_cast<char16_t>(*p);
                }
            }
        }
        if (added)
            curl_multi_remove_handle(multi, easy);
        added = false;
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        easy = nullptr;
        // The multi handle of the thread's ConnectionReuse scope keeps its connections.
        if (multi != nullptr && ownsMulti)
            curl_multi_cleanup(multi);
        multi = nullptr;
    }

    NetworkFailure snapshot(const std::u16string& stageText, std::uint32_t code) const {
        const std::uint64_t now = platform::tickMs();
        NetworkFailure failure;
        failure.stage = stageText;
        failure.host = host;
        failure.systemError = code;
        failure.securityFlags = secureFlags;
        failure.actualPath = actualPath;
        failure.component = curl::componentName();
        failure.componentError = componentError;
        failure.addressPolicy = kAddressPolicy;
        // The address is known for certain only once the transfer is over.
        if (closed)
            failure.connectionAddress = peerAddress;
        failure.lastObservation = stage == kNoStage
                                      ? kNoStageObservation
                                      : kStages[static_cast<std::size_t>(stage)].observation;
        failure.requestMs = startTick != 0 && now > startTick ? now - startTick : 0;
        failure.lastStageMs = stage != kNoStage && now > stageStartTick ? now - stageStartTick : 0;
        for (int i = 0; i < kStageCount; ++i) {
            std::uint64_t total = stageMs[static_cast<std::size_t>(i)];
            if (i == stage && now > stageStartTick)
                total += now - stageStartTick;
            if (total == 0)
                continue;
            failure.stageTimings += kStages[static_cast<std::size_t>(i)].name;
            failure.stageTimings += u"=" + decimal(total) + u"ms；";
        }
        return failure;
    }

    [[noreturn]] void fail(const std::u16string& stageText, std::uint32_t code) {
        closeRequest();
        throw NetworkError(snapshot(stageText, code));
    }

    [[noreturn]] void failSetup(const std::u16string& stageText, CURLcode code) {
        componentError = static_cast<std::uint32_t>(code);
        fail(stageText, curl::systemErrorOf(code));
    }

    [[noreturn]] void failTimeout(const std::u16string& stageText) {
        componentError = CURLE_OPERATION_TIMEDOUT;
        fail(stageText, neterr::kTimeout);
    }

    // A final status other than 200, from the server or from the proxy refusing the tunnel. The
    // request stays open, so the record carries no address.
    [[noreturn]] void failStatus(long code) {
        observeStages(platform::tickMs());
        componentError = 0;
        NetworkFailure failure = snapshot(kStageResponse, 0);
        failure.httpStatus = static_cast<std::uint32_t>(code);
        if (code == 407)
            failure.actualPath = kPathProxyAuthentication;
        failure.serverWaitSeconds = serverWait.seconds;
        failure.serverWaitFlag = serverWait.understood;
        throw HttpStatusError(std::move(failure));
    }

    // The transfer ended before the headers were accepted, or while the body was read.
    [[noreturn]] void failTransfer(const std::u16string& stageText) {
        observeStages(platform::tickMs());
        if (result == CURLE_OK) {
            // Finished without a response that could be checked: nothing to classify it by.
            fail(stageText, neterr::kInternalError);
        }
        long tunnelStatus = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus) == CURLE_OK &&
            tunnelStatus != 0 && (tunnelStatus < 200 || tunnelStatus > 299)) {
            serverWait = tunnelServerWait;
            failStatus(tunnelStatus);
        }
        secureFlags |= curl::securityFlagsOf(easy, result);
        componentError = static_cast<std::uint32_t>(result);
        fail(stageText, curl::systemErrorOf(result));
    }

    void rethrowCaptured() {
        std::exception_ptr error = captured;
        captured = nullptr;
        std::rethrow_exception(error);
    }

    // Drives the transfer in slices until the final headers are accepted (or refused), or, with
    // `body`, until libcurl has finished. Every other way out is a failure.
    void drive(bool body) {
        for (;;) {
            const std::uint64_t now = platform::tickMs();
            observeStages(now);
            const std::u16string stageText =
                body ? kStageReadBody : (requestSentTick != 0 ? kStageReceive : kStageSend);
            if (cancelRequested())
                fail(stageText, neterr::kOperationCancelled);
            if (captured)
                rethrowCaptured();
            if (!body && (accepted || statusFailed))
                return;
            if (done)
                return;
            if (body) {
                if (now >= deadlineTick + *productiveMs)
                    failTimeout(stageText);
                if (now - lastDataTick >= receiveLimitMs)
                    failTimeout(stageText);
            } else {
                if (deadlineTick != 0 && now >= deadlineTick)
                    failTimeout(stageText);
                const std::uint32_t stageLimit = stageLimitMs();
                if (stageLimit != 0 && now - stageStartTick >= stageLimit)
                    failTimeout(stageText);
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                fail(stageText, neterr::kInternalError);
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                        done = true;
                        result = message->data.result;
                    }
                }
                if (!done)
                    fail(stageText, neterr::kInternalError);
                continue;
            }
            // Accepted or refused headers, or a failed callback, are settled at the top of the
            // loop without waiting. While the body runs, the wait is what keeps the loop from
            // spinning whenever the server is slower than the sink: it returns as soon as data
            // arrives, and at the latest after one slice for the checks above.
            if (captured || (!body && (accepted || statusFailed)))
                continue;
            if (curl_multi_poll(multi, nullptr, 0, kSliceMs, nullptr) != CURLM_OK) {
                fail(stageText, neterr::kInternalError);
            }
        }
    }

    // The checks of the final response, in the order a caller sees their failures: the status,
    // an HTML page, an unusable length.
    void checkFinalResponse() {
        const bool rest = status == 206 && resumeFrom != 0;
        if (status != 200 && !rest) {
            statusFailed = true;
            return;
        }
        if (htmlContentType) {
            throw PatchError("下载服务器返回了网页而不是更新文件，可能需要网络登录或发布地址有误。",
                             u"DL-CONTENT");
        }
        if (contentLengthInvalid) {
            throw PatchError("CDN 文件长度响应无效，已停止下载。", u"DL-CONTENT");
        }
        if (rest) {
            if (!curl::isRestOfObject(contentRange, resumeFrom, objectSize))
                throw RangeMismatch();
            bodyStart = resumeFrom;
            received = resumeFrom;
        }
        accepted = true;
    }

    // One header line of a response, the status line and the blank end line included.
    // Returns false to stop the transfer.
    bool onHeaderLine(std::string_view line) {
        if (cancelRequested())
            return false;
        if (requestSentTick == 0) {
            // Before the request went out only a proxy answers (to CONNECT); its status is
            // read from libcurl if the tunnel fails, and only its wait is wanted from it.
            std::string name, value;
            if (line.starts_with("HTTP/"))
                tunnelServerWait = {};
            if (curl::splitHeaderField(line, name, value) && name == "retry-after") {
                tunnelServerWait = curl::parseServerWait(value);
            }
            return true;
        }
        if (line.size() > kMaxHeaderLine || headerBytes + line.size() > kMaxHeaderBlock) {
            throw PatchError("服务器响应头超过允许大小。", u"DL-CONTENT");
        }
        headerBytes += line.size();
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            long code = 0;
            if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
                throw PatchError("无法读取服务器状态。");
            }
            status = code;
            contentLengthSeen = false;
            contentLengthInvalid = false;
            contentLength = 0;
            contentRange.clear();
            htmlContentType = false;
            serverWait = {};
            return true;
        }
        if (line == "\r\n" || line == "\n") {
            // An interim response is followed by the real one.
            if (status >= 100 && status <= 199)
                return true;
            checkFinalResponse();
            return accepted;
        }
        std::string name, value;
        if (!curl::splitHeaderField(line, name, value))
            return true;
        if (name == "retry-after") {
            serverWait = curl::parseServerWait(value);
        } else if (name == "content-length") {
            std::uint64_t length = 0;
            if (!curl::parseDecimal(value, length) ||
                (contentLengthSeen && length != contentLength)) {
                contentLengthInvalid = true;
            } else {
                contentLength = length;
                contentLengthSeen = true;
            }
        } else if (name == "content-range") {
            contentRange = value;
        } else if (name == "content-type") {
            if (isHtmlContentType(value))
                htmlContentType = true;
        }
        return true;
    }

    // One block of the body. Before readBody() supplies the sink the transfer is paused, and
    // libcurl hands the same block over again once it is resumed.
    std::size_t onBody(const char* data, std::size_t size) {
        if (cancelRequested())
            return 0;
        if (!accepted)
            throw PatchError(kNotChecked);
        if (sink == nullptr)
            return CURL_WRITEFUNC_PAUSE;
        if (size > limit - received)
            throw PatchError("CDN 对象超过允许大小。");
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        std::size_t offset = 0;
        while (offset < size) {
            constexpr std::size_t kMaxBlock = 0x40000000;
            std::size_t block = std::min(size - offset, kMaxBlock);
            // Bytes past the end of an object of known size go to the sink in a block of their
            // own, so the sink keeps the object's bytes and refuses only the excess, however the
            // server's packets fall.
            if (objectSize > received) {
                block = static_cast<std::size_t>(
                    std::min<std::uint64_t>(block, objectSize - received));
            }
            (*sink)(bytes + offset, static_cast<unsigned int>(block), received + block);
            received += block;
            offset += block;
        }
        const std::uint64_t now = platform::tickMs();
        *productiveMs += now - lastDataTick;
        lastDataTick = now;
        return size;
    }

    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count,
                                      void* user) noexcept {
        auto* self = static_cast<State*>(user);
        const std::size_t length = size * count;
        try {
            return self->onHeaderLine(std::string_view(data, length)) ? length : 0;
        } catch (...) {
            self->capture();
            return 0;
        }
    }

    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count,
                                     void* user) noexcept {
        auto* self = static_cast<State*>(user);
        try {
            return self->onBody(data, size * count);
        } catch (...) {
            self->capture();
            return 0;
        }
    }

    // Notes when the connection first carries something (a TLS handshake message, or the
    // CONNECT request to a proxy) and when the request itself has gone out. Nothing is printed.
    // Only observes, so a failure here is dropped rather than stopping the transfer.
    static int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size,
                             void* user) noexcept {
        auto* self = static_cast<State*>(user);
        try {
            const bool isConnect =
                type == CURLINFO_HEADER_OUT && size >= 8 && std::memcmp(data, "CONNECT ", 8) == 0;
            if (self->connectedTick == 0 && (type == CURLINFO_SSL_DATA_OUT || isConnect)) {
                self->connectedTick = platform::tickMs();
            }
            if (type == CURLINFO_HEADER_OUT && self->requestSentTick == 0 && size >= 4 &&
                std::memcmp(data, "GET ", 4) == 0) {
                self->requestSentTick = platform::tickMs();
            }
        } catch (...) {
        }
        return 0;
    }

    template <typename Value>
    void setOption(const std::u16string& stageText, CURLoption option, Value value) {
        const CURLcode code = curl_easy_setopt(easy, option, value);
        if (code != CURLE_OK)
            failSetup(stageText, code);
    }

    // Asks the desktop for the proxy of this address, waiting for the answer in slices so that
    // cancellation and the budget still apply while a configuration script is fetched.
    SystemProxy lookUpProxy(const std::string& address) {
        return ProxyLookups::process().lookUp(address, [&] {
            if (cancelRequested())
                fail(kStageResolveProxy, neterr::kOperationCancelled);
            if (platform::tickMs() >= deadlineTick)
                failTimeout(kStageResolveProxy);
        });
    }

    void applySystemProxy(const std::string& address) {
        const SystemProxy proxy = lookUpProxy(address);
        switch (proxy.kind) {
            case SystemProxy::Kind::kUnavailable:
                fail(kStageReadProxy, kAutoProxyServiceError);
            case SystemProxy::Kind::kUnusable:
                fail(kStageResolveProxy, kBadAutoProxyScript);
            case SystemProxy::Kind::kDirect:
                setOption(kStageSetProxy, CURLOPT_PROXY, "");
                actualPath = kPathSystemDirect;
                return;
            case SystemProxy::Kind::kProxy:
                setOption(kStageSetProxy, CURLOPT_PROXY, proxy.proxyUrl.c_str());
                // The desktop's answer already took its exceptions into account.
                setOption(kStageSetProxy, CURLOPT_NOPROXY, "");
                setOption(kStageSetProxy, CURLOPT_HTTPPROXYTUNNEL, 1L);
                return;
        }
    }

    void open() {
        const UrlParts parts = crackDownloadUrl(url);
        requireAllowedHost(parts.host, allowedHosts);
        host = parts.host;
        startTick = platform::tickMs();
        actualPath = mode == ConnectionMode::System ? kPathSystem : kPathDirect;

        if (!curl::ensureGlobalInit())
            fail(kStageInitialise, neterr::kInternalError);
        easy = curl_easy_init();
        multi = curl::reusableMulti();
        ownsMulti = multi == nullptr;
        if (ownsMulti)
            multi = curl_multi_init();
        if (easy == nullptr || multi == nullptr)
            fail(kStageInitialise, kNotEnoughMemory);
        // No proxy unless the desktop names one; libcurl would otherwise take one from the
        // environment on its own.
        setOption(kStageInitialise, CURLOPT_PROXY, "");

        // The stage limits are enforced by the transfer loop; no signals, since libcurl runs on
        // a worker thread.
        setOption(kStageTimeouts, CURLOPT_NOSIGNAL, 1L);

        setOption(kStageTls, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        setOption(kStageTls, CURLOPT_SSL_VERIFYPEER, 1L);
        setOption(kStageTls, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string hostUtf8 = downloadUrlToUtf8(host);
        if (const CURLcode code = trust.install(easy, extraCaFile, hostUtf8); code != CURLE_OK) {
            failSetup(kStageTls, code);
        }

        const std::string address = downloadUrlToUtf8(url);
        setOption(kStageConnection, CURLOPT_URL, address.c_str());
        setOption(kStageConnection, CURLOPT_PROTOCOLS_STR, "https");
        setOption(kStageConnection, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
        setOption(kStageRequest, CURLOPT_HTTPGET, 1L);
        setOption(kStageRequest, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        setOption(kStageRequest, CURLOPT_USERAGENT, "Tollane");
        if (resumeFrom != 0)
            setOption(kStageRequest, CURLOPT_RANGE, range.c_str());
        setOption(kStageRequest, CURLOPT_HEADERFUNCTION, &State::headerCallback);
        setOption(kStageRequest, CURLOPT_HEADERDATA, this);
        setOption(kStageRequest, CURLOPT_WRITEFUNCTION, &State::writeCallback);
        setOption(kStageRequest, CURLOPT_WRITEDATA, this);

        // The debug channel is how the connection's progress is seen.
        setOption(kStageSecurityDiagnostics, CURLOPT_DEBUGFUNCTION, &State::debugCallback);
        setOption(kStageSecurityDiagnostics, CURLOPT_DEBUGDATA, this);
        setOption(kStageCertificateDiagnostics, CURLOPT_VERBOSE, 1L);

        deadlineTick = startTick + remainingBudgetMs;
        if (mode == ConnectionMode::System)
            applySystemProxy(address);
        if (cancelRequested())
            fail(kStageCancelledAfterProxy, neterr::kOperationCancelled);

        setOption(kStageRedirects, CURLOPT_FOLLOWLOCATION, 0L);
        setOption(kStageRedirects, CURLOPT_MAXREDIRS, 0L);

        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            fail(kStageSend, neterr::kInternalError);
        }
        added = true;
        transferStartTick = platform::tickMs();
        switchStage(kResolving, transferStartTick, transferStartTick);
        drive(false);
        if (statusFailed)
            failStatus(status);
        if (!accepted)
            failTransfer(requestSentTick != 0 ? kStageReceive : kStageSend);
        observeStages(platform::tickMs());
        opened = true;
    }

    std::uint64_t readBody(const DataSink& bodySink, std::uint64_t bodyLimit,
                           unsigned long long& productive) {
        if (!opened || closed)
            throw PatchError(kNotChecked);
        sink = &bodySink;
        limit = bodyLimit;
        productiveMs = &productive;
        const std::uint64_t now = platform::tickMs();
        switchStage(kReading, now, now);
        lastDataTick = now;
        if (cancelRequested())
            fail(kStageReadBody, neterr::kOperationCancelled);
        if (!done) {
            const CURLcode resumed = curl_easy_pause(easy, CURLPAUSE_CONT);
            if (captured)
                rethrowCaptured();
            if (resumed != CURLE_OK)
                failSetup(kStageReadBody, resumed);
        }
        drive(true);
        // A connection closed before the declared length is a short body, not a broken one.
        if (result == CURLE_OK || (result == CURLE_PARTIAL_FILE && contentLengthSeen)) {
            if (contentLengthSeen && received - bodyStart != contentLength) {
                throw PatchError("下载内容不完整，实际长度与服务器声明不一致，请重试。",
                                 u"DL-I001");
            }
            if (result == CURLE_OK)
                return received;
        }
        failTransfer(kStageReadBody);
    }
};

SystemRequest::SystemRequest(const std::u16string& url, const RequestEngineConfig& config,
                             CancelFlag cancel, std::uint64_t remainingBudgetMs)
    : state_(std::make_unique<State>(url, config, cancel, remainingBudgetMs)) {}

SystemRequest::~SystemRequest() = default;

void SystemRequest::requestRest(std::uint64_t offset, std::uint64_t total) {
    // The object's size also splits the body's blocks at its end (onBody).
    state_->objectSize = total;
    if (offset == 0 || offset >= total)
        return;
    state_->resumeFrom = offset;
    state_->range = curl::rangeFrom(offset);
}

std::uint64_t SystemRequest::bodyOffset() const {
    return state_->bodyStart;
}

void SystemRequest::open() {
    state_->open();
}

std::optional<std::uint64_t> SystemRequest::contentLength() const {
    if (!state_->accepted || !state_->contentLengthSeen)
        return std::nullopt;
    return state_->contentLength;
}

std::uint64_t SystemRequest::readBody(const DataSink& sink, std::uint64_t limit,
                                      unsigned long long& productiveMs) {
    return state_->readBody(sink, limit, productiveMs);
}

void SystemRequest::close(const std::u16string& stage, NetworkFailure& failure) {
    state_->closeRequest();
    failure = state_->snapshot(stage, 0);
}

}  // namespace dorevodar
