// The system transport on Windows: one HTTPS GET per request object through WinHTTP in
// asynchronous mode. A status callback on WinHTTP's threads records the connection stages, the
// peer address and the secure-failure flags into a shared state with atomic operations and
// signals completions; the worker waits for every operation in 50 ms slices so that
// cancellation, the object's recovery budget and the stage limits take effect within one slice.
// open() sends the request and checks the final response headers, readBody() reads the body
// into the caller's sink, close() closes the request and waits until the last callback is over.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/patch_error.h"
#include "net/diagnostics.h"
#include "net/transports.h"

namespace dorevodar {
namespace {

constexpr ConnectionMode kModeSystem = ConnectionMode::System;

constexpr DWORD kSliceMs = 50;
constexpr DWORD kCloseWaitMs = 2000;
constexpr DWORD kReadBufferSize = 256 * 1024;
constexpr std::size_t kMaxPeerAddress = 64;
constexpr DWORD kNotEnoughMemory = 8;
constexpr DWORD kIoPending = 997;
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kAutoDetectionFailed = 12180;

// Stages, in the order of their counters.
constexpr int kStageCount = 7;
constexpr int kReadingStage = 6;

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
constexpr char16_t kComponent[] = u"WinHTTP/Schannel";

constexpr char16_t kStageEvents[] = u"初始化网络等待事件";
constexpr char16_t kStageInitialise[] = u"初始化安全连接";
constexpr char16_t kStageTimeouts[] = u"设置连接超时";
constexpr char16_t kStageTls[] = u"配置 TLS 安全协议";
constexpr char16_t kStageConnection[] = u"创建 CDN 连接";
constexpr char16_t kStageRequest[] = u"创建 HTTPS 请求";
constexpr char16_t kStageSecurityDiagnostics[] = u"配置安全诊断";
constexpr char16_t kStageCertificateDiagnostics[] = u"配置证书诊断";
constexpr char16_t kStageReadProxy[] = u"读取系统代理";
constexpr char16_t kStageSetProxy[] = u"设置系统代理";
constexpr char16_t kStageSetAutoProxy[] = u"设置系统自动代理";
constexpr char16_t kStageSetStaticProxy[] = u"设置系统静态代理";
constexpr char16_t kStageResolveProxy[] = u"解析系统自动代理";
constexpr char16_t kStageCancelledAfterProxy[] = u"代理配置后取消";
constexpr char16_t kStageRedirects[] = u"限制重定向";
constexpr char16_t kStageSend[] = u"发送 HTTPS 请求";
constexpr char16_t kStageReceive[] = u"接收 HTTPS 响应";
constexpr char16_t kStageStatus[] = u"读取 HTTP 状态码";
constexpr char16_t kStageResponse[] = u"读取 HTTP 响应";
constexpr char16_t kStageReadBody[] = u"读取下载内容";

constexpr char kNotChecked[] = "下载响应尚未通过检查。";

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string decimal(std::uint64_t value) {
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return text;
}

bool parseDecimal(const std::u16string& text, std::uint64_t& value) {
    if (text.empty())
        return false;
    std::uint64_t result = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - u'0');
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool isAddressCharacter(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') ||
           c == L':' || c == L'.';
}

// The stage counter index of a notification, or -1.
int stageOfNotification(DWORD status) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
            return 0;
        case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
            return 1;
        case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
            return 2;
        case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
            return 3;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            return 4;
        case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
            return 5;
        default:
            return -1;
    }
}

// Written by the status callback on WinHTTP's threads and read by the worker. currentStage holds
// the counter index + 1, 0 before the first stage.
struct CallbackState {
    HANDLE operationDone = nullptr;  // auto-reset
    HANDLE handleClosed = nullptr;   // manual-reset
    std::atomic<std::uint32_t> asyncError{0};
    std::atomic<std::uint32_t> secureFlags{0};
    std::atomic<std::uint32_t> bytesRead{0};
    std::atomic<std::uint32_t> currentStage{0};
    std::atomic<std::uint64_t> stageStartTick{0};
    // Tick at which the request was on the wire (0: not yet); from then on only the response is
    // awaited, whichever operation's completion reports it.
    std::atomic<std::uint64_t> requestSentTick{0};
    std::array<std::atomic<std::uint64_t>, kStageCount> stageMs{};
    // Written by the callback while the request handle is open; read only once it is closed.
    wchar_t peerAddress[kMaxPeerAddress + 1] = {};

    CallbackState() {
        operationDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        handleClosed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~CallbackState() {
        if (operationDone != nullptr)
            CloseHandle(operationDone);
        if (handleClosed != nullptr)
            CloseHandle(handleClosed);
    }
    CallbackState(const CallbackState&) = delete;
    CallbackState& operator=(const CallbackState&) = delete;

    void switchStage(int index, std::uint64_t now) {
        const std::uint32_t previous = currentStage.exchange(static_cast<std::uint32_t>(index) + 1);
        const std::uint64_t previousStart = stageStartTick.exchange(now);
        if (previous != 0 && now > previousStart) {
            std::atomic<std::uint64_t>& counter = stageMs[previous - 1];
            std::uint64_t value = counter.load();
            while (!counter.compare_exchange_weak(value, value + (now - previousStart))) {
            }
        }
    }

    void copyPeerAddress(const void* info, DWORD length) {
        if (info == nullptr || length < 2)
            return;
        const auto* text = static_cast<const wchar_t*>(info);
        const std::size_t limit = std::min<std::size_t>(kMaxPeerAddress, length / 2);
        std::size_t n = 0;
        while (n < limit && isAddressCharacter(text[n])) {
            peerAddress[n] = text[n];
            ++n;
        }
        peerAddress[n] = L'\0';
    }

    static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length) {
        auto* self = reinterpret_cast<CallbackState*>(context);
        if (self == nullptr)
            return;
        const int stage = stageOfNotification(status);
        if (stage >= 0) {
            self->switchStage(stage, GetTickCount64());
            if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER ||
                status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
                self->copyPeerAddress(info, length);
            }
            return;
        }
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
                self->requestSentTick.store(GetTickCount64());
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                SetEvent(self->handleClosed);
                break;
            case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
                if (info != nullptr && length == 4)
                    self->secureFlags.fetch_or(*static_cast<const DWORD*>(info));
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                SetEvent(self->operationDone);
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                self->bytesRead.store(length);
                SetEvent(self->operationDone);
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                if (info != nullptr && length == sizeof(WINHTTP_ASYNC_RESULT)) {
                    self->asyncError.store(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError);
                    SetEvent(self->operationDone);
                }
                break;
            default:
                break;
        }
    }
};

// Frees the strings WinHTTP hands out.
struct GlobalText {
    LPWSTR text = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (text != nullptr)
            GlobalFree(text);
    }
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
          cancel(flag),
          remainingBudgetMs(budgetMs) {}

    ~State() {
        closeRequest();
        if (callbacksMayRun)
            static_cast<void>(callbackState.release());
        if (connection != nullptr)
            WinHttpCloseHandle(connection);
        if (session != nullptr)
            WinHttpCloseHandle(session);
    }

    std::u16string url;
    std::vector<std::u16string> allowedHosts;
    ConnectionMode mode;
    std::uint32_t resolveLimitMs, connectLimitMs, sendLimitMs, receiveLimitMs;
    CancelFlag cancel;
    std::uint64_t remainingBudgetMs;

    std::unique_ptr<CallbackState> callbackState;
    std::u16string host;
    std::u16string actualPath = kPathUnconfirmed;
    std::uint64_t startTick = 0;
    std::uint64_t deadlineTick = 0;
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    bool callbackInstalled = false;
    bool callbacksMayRun = false;  // the request was closed without its closing notification
    bool closed = false;
    bool opened = false;
    bool contentLengthKnown = false;
    std::uint64_t contentLength = 0;

    // Resuming: the offset asked for (0: the whole object), the object's size, and where the
    // accepted body starts in the object.
    std::uint64_t resumeFrom = 0;
    std::uint64_t objectSize = 0;
    std::uint64_t bodyStart = 0;

    bool cancelRequested() const {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    }

    // Closes the request handle and waits until WinHTTP has finished with it, so that no
    // callback runs afterwards. The connection and session stay until destruction. A request
    // that WinHTTP does not let go of within kCloseWaitMs (an implementation that first
    // finishes a blocked TLS handshake, which a server that never answers blocks for good)
    // must not hang the update: the callback state is then left to WinHTTP for good, so that a
    // late callback still writes into live memory, and the peer address is not read.
    void closeRequest() {
        if (request != nullptr) {
            WinHttpCloseHandle(request);
            request = nullptr;
            if (callbackInstalled &&
                WaitForSingleObject(callbackState->handleClosed, kCloseWaitMs) != WAIT_OBJECT_0) {
                callbacksMayRun = true;
            }
        }
        closed = true;
    }

    NetworkFailure snapshot(const std::u16string& stageText, std::uint32_t code) const {
        const std::uint64_t now = GetTickCount64();
        NetworkFailure failure;
        failure.stage = stageText;
        failure.host = host;
        failure.systemError = code;
        failure.actualPath = actualPath;
        failure.component = kComponent;
        failure.addressPolicy = kAddressPolicy;
        failure.requestMs = startTick != 0 && now > startTick ? now - startTick : 0;
        if (!callbackState)
            return failure;
        const CallbackState& cb = *callbackState;
        failure.securityFlags = cb.secureFlags.load();
        // The callback may still write the address while the request is open.
        if (request == nullptr && !callbacksMayRun)
            failure.connectionAddress = reinterpret_cast<const char16_t*>(cb.peerAddress);
        const std::uint32_t current = cb.currentStage.load();
        const std::uint64_t stageStart = cb.stageStartTick.load();
        failure.lastObservation =
            current == 0 ? kNoStageObservation : kStages[current - 1].observation;
        failure.lastStageMs = current != 0 && now > stageStart ? now - stageStart : 0;
        for (std::uint32_t i = 0; i < kStageCount; ++i) {
            std::uint64_t total = cb.stageMs[i].load();
            if (current == i + 1 && now > stageStart)
                total += now - stageStart;
            if (total == 0)
                continue;
            failure.stageTimings += kStages[i].name;
            failure.stageTimings += u"=" + decimal(total) + u"ms；";
        }
        return failure;
    }

    [[noreturn]] void fail(const std::u16string& stageText, std::uint32_t code) {
        closeRequest();
        throw NetworkError(snapshot(stageText, code));
    }

    [[noreturn]] void failLastError(const std::u16string& stageText) {
        fail(stageText, GetLastError());
    }

    // Waits for the asynchronous operation started by a call that returned `started`. Besides
    // the object's deadline, an operation may take no longer than `limitMs` (0: no limit): the
    // stage limit WinHTTP is told about holds even where WinHTTP itself does not enforce it.
    // `responseLimitMs` (0: none) bounds the part of the wait after the request was sent: an
    // implementation may complete the send only once the response headers are in, and the wait
    // for them is the receive limit's, not the send's.
    void waitForOperation(BOOL started, const std::u16string& stageText, std::uint64_t deadline,
                          std::uint32_t limitMs, std::uint32_t responseLimitMs = 0) {
        if (!started) {
            const DWORD error = GetLastError();
            if (error != kIoPending)
                fail(stageText, error);
        }
        const std::uint64_t begin = GetTickCount64();
        for (;;) {
            if (cancelRequested())
                fail(stageText, neterr::kOperationCancelled);
            const std::uint64_t now = GetTickCount64();
            if (deadline != 0 && now >= deadline)
                fail(stageText, neterr::kTimeout);
            if (limitMs != 0 && now - begin >= limitMs)
                fail(stageText, neterr::kTimeout);
            const std::uint64_t sent = callbackState->requestSentTick.load();
            if (responseLimitMs != 0 && sent != 0 && now >= sent && now - sent >= responseLimitMs)
                fail(stageText, neterr::kTimeout);
            switch (WaitForSingleObject(callbackState->operationDone, kSliceMs)) {
                case WAIT_OBJECT_0: {
                    const std::uint32_t error = callbackState->asyncError.load();
                    if (error == 0)
                        return;
                    fail(stageText, error);
                }
                case WAIT_TIMEOUT:
                    break;
                default:
                    fail(stageText, neterr::kInternalError);
            }
        }
    }

    // A header as text; false when it is absent or does not fit `units` (terminator included).
    bool queryText(DWORD info, std::size_t units, std::u16string& value) {
        std::u16string buffer(units, u'\0');
        DWORD size = static_cast<DWORD>(units * sizeof(char16_t));
        if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            return false;
        }
        buffer.resize(size / sizeof(char16_t));
        value = std::move(buffer);
        return true;
    }

    // The Retry-After header: seconds, or an HTTP date turned into the seconds until then.
    void retryAfterSeconds(std::uint64_t& seconds, bool& understood) {
        seconds = 0;
        understood = false;
        std::u16string value;
        if (!queryText(WINHTTP_QUERY_RETRY_AFTER, 256, value))
            return;
        if (parseDecimal(value, seconds)) {
            understood = true;
            return;
        }
        SYSTEMTIME date{};
        FILETIME dateFile{};
        if (!WinHttpTimeToSystemTime(wide(value), &date) ||
            !SystemTimeToFileTime(&date, &dateFile)) {
            return;
        }
        FILETIME nowFile{};
        GetSystemTimeAsFileTime(&nowFile);
        const auto toUint = [](const FILETIME& time) {
            return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        };
        const std::uint64_t until = toUint(dateFile);
        const std::uint64_t now = toUint(nowFile);
        understood = true;
        if (until > now)
            seconds = (until - now + 9999999) / 10000000;
    }

    // Sets a proxy-info record on the request.
    void setProxy(const std::u16string& stageText, WINHTTP_PROXY_INFO& info) {
        if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info)))
            failLastError(stageText);
    }

    void setNamedProxy(const std::u16string& stageText, LPWSTR proxy, LPWSTR bypass) {
        WINHTTP_PROXY_INFO info{};
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info.lpszProxy = proxy;
        info.lpszProxyBypass = bypass;
        setProxy(stageText, info);
    }

    // The user's proxy settings, on Windows versions whose WinHTTP cannot follow them itself.
    void applySystemProxy() {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
            const DWORD error = GetLastError();
            if (error == kFileNotFound)
                return;
            fail(kStageReadProxy, error);
        }
        GlobalText autoConfigUrl, staticProxy, staticBypass;
        autoConfigUrl.text = ie.lpszAutoConfigUrl;
        staticProxy.text = ie.lpszProxy;
        staticBypass.text = ie.lpszProxyBypass;

        if (autoConfigUrl.text == nullptr && !ie.fAutoDetect) {
            if (staticProxy.text != nullptr)
                setNamedProxy(kStageSetProxy, staticProxy.text, staticBypass.text);
            return;
        }
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (autoConfigUrl.text != nullptr) {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = autoConfigUrl.text;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        options.fAutoLogonIfChallenged = FALSE;
        WINHTTP_PROXY_INFO result{};
        if (WinHttpGetProxyForUrl(session, wide(url), &options, &result)) {
            GlobalText resultProxy, resultBypass;
            resultProxy.text = result.lpszProxy;
            resultBypass.text = result.lpszProxyBypass;
            setProxy(kStageSetAutoProxy, result);
            if (result.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY)
                actualPath = kPathSystemDirect;
            return;
        }
        const DWORD error = GetLastError();
        if (error == kAutoDetectionFailed && autoConfigUrl.text == nullptr) {
            if (staticProxy.text != nullptr)
                setNamedProxy(kStageSetStaticProxy, staticProxy.text, staticBypass.text);
            return;
        }
        fail(kStageResolveProxy, error);
    }

    void open() {
        const UrlParts parts = crackDownloadUrl(url);
        requireAllowedHost(parts.host, allowedHosts);
        callbackState = std::make_unique<CallbackState>();
        startTick = GetTickCount64();
        contentLengthKnown = false;
        actualPath = kPathUnconfirmed;
        host = parts.host;
        if (callbackState->operationDone == nullptr || callbackState->handleClosed == nullptr)
            fail(kStageEvents, kNotEnoughMemory);

        actualPath = mode == kModeSystem ? kPathSystem : kPathDirect;
        const OsVersionInfo os = queryOsVersion();
        const bool followsProxyItself = isWindows81OrLater(os);

        DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        if (mode == kModeSystem) {
            accessType = followsProxyItself ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                                            : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
        }
        session = WinHttpOpen(L"Tollane", accessType, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (session == nullptr)
            failLastError(kStageInitialise);

        if (!WinHttpSetTimeouts(session, static_cast<int>(resolveLimitMs),
                                static_cast<int>(connectLimitMs), static_cast<int>(sendLimitMs),
                                static_cast<int>(receiveLimitMs))) {
            failLastError(kStageTimeouts);
        }

        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (isWindows11(os))
            protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof(protocols))) {
            failLastError(kStageTls);
        }

        connection = WinHttpConnect(session, wide(parts.host), parts.port, 0);
        if (connection == nullptr)
            failLastError(kStageConnection);
        request = WinHttpOpenRequest(connection, L"GET", wide(parts.path), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     WINHTTP_FLAG_SECURE | WINHTTP_FLAG_REFRESH);
        if (request == nullptr)
            failLastError(kStageRequest);

        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(callbackState.get());
        if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)))
            failLastError(kStageSecurityDiagnostics);
        if (WinHttpSetStatusCallback(request, &CallbackState::onStatus,
                                     WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            failLastError(kStageCertificateDiagnostics);
        }
        callbackInstalled = true;

        if (mode == kModeSystem && !followsProxyItself)
            applySystemProxy();
        if (cancelRequested())
            fail(kStageCancelledAfterProxy, neterr::kOperationCancelled);

        DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects,
                              sizeof(redirects))) {
            failLastError(kStageRedirects);
        }

        std::u16string rangeHeader;
        if (resumeFrom != 0)
            rangeHeader = u"Range: bytes=" + decimal(resumeFrom) + u"-";

        deadlineTick = startTick + remainingBudgetMs;
        const BOOL sent = WinHttpSendRequest(
            request, rangeHeader.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(rangeHeader),
            rangeHeader.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
            context);
        // The stage limits WinHTTP was given hold here as well, so they bound every wait even
        // where WinHTTP does not apply one (some implementations leave the wait for the response
        // headers unbounded by the receive limit). Sending covers name resolution, connecting
        // and TLS: their limits together, and once the request is out, the receive limit.
        waitForOperation(sent, kStageSend, deadlineTick,
                         resolveLimitMs + connectLimitMs + sendLimitMs, receiveLimitMs);
        waitForOperation(WinHttpReceiveResponse(request, nullptr), kStageReceive, deadlineTick,
                         receiveLimitMs);

        DWORD status = 0;
        DWORD statusSize = sizeof(status);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                                 WINHTTP_NO_HEADER_INDEX)) {
            failLastError(kStageStatus);
        }
        const bool rest = status == 206 && resumeFrom != 0;
        if (status != 200 && !rest) {
            NetworkFailure failure = snapshot(kStageResponse, 0);
            failure.httpStatus = status;
            if (status == 407)
                failure.actualPath = kPathProxyAuthentication;
            retryAfterSeconds(failure.serverWaitSeconds, failure.serverWaitFlag);
            throw HttpStatusError(std::move(failure));
        }

        std::u16string contentType;
        if (queryText(WINHTTP_QUERY_CONTENT_TYPE, 512, contentType)) {
            for (char16_t& c : contentType) {
                if (c >= u'a' && c <= u'z')
                    c = static_cast<char16_t>(c - u'a' + u'A');
            }
            if (contentType.size() >= 9 && contentType.find(u"TEXT/HTML") == 0) {
                throw PatchError(
                    "下载服务器返回了网页而不是更新文件，可能需要网络登录或发布地址有误。",
                    u"DL-CONTENT");
            }
        }
        std::u16string length;
        if (queryText(WINHTTP_QUERY_CONTENT_LENGTH, 128, length)) {
            if (!parseDecimal(length, contentLength))
                throw PatchError("CDN 文件长度响应无效，已停止下载。", u"DL-CONTENT");
            contentLengthKnown = true;
        } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            throw PatchError("CDN 文件长度响应无效，已停止下载。", u"DL-CONTENT");
        }
        if (rest) {
            std::u16string range;
            queryText(WINHTTP_QUERY_CONTENT_RANGE, 256, range);
            const std::u16string expected = u"bytes " + decimal(resumeFrom) + u"-" +
                                            decimal(objectSize - 1) + u"/" + decimal(objectSize);
            if (range != expected)
                throw RangeMismatch();
            bodyStart = resumeFrom;
        }
        opened = true;
    }

    std::uint64_t readBody(const DataSink& sink, std::uint64_t limit,
                           unsigned long long& productiveMs) {
        if (!opened || closed)
            throw PatchError(kNotChecked);
        struct AlignedBuffer {
            void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(32)); }
        };
        std::unique_ptr<unsigned char, AlignedBuffer> buffer(
            static_cast<unsigned char*>(::operator new[](kReadBufferSize, std::align_val_t(32))));
        std::uint64_t total = bodyStart;
        for (;;) {
            if (cancelRequested())
                fail(kStageReadBody, neterr::kOperationCancelled);
            const std::uint64_t began = GetTickCount64();
            callbackState->switchStage(kReadingStage, began);
            // A read asks for no more than what is left of an object of known size: bytes past
            // its end then come in a read of their own, so the sink keeps the object's bytes and
            // refuses only the excess, however the server's packets fall. (WinHTTP may wait to
            // fill the whole buffer, which would otherwise hand the last bytes of the object and
            // the first one too many to the sink as one block, and the sink would keep none.)
            DWORD wanted = kReadBufferSize;
            if (objectSize > total)
                wanted = static_cast<DWORD>(std::min<std::uint64_t>(wanted, objectSize - total));
            const BOOL started = WinHttpReadData(request, buffer.get(), wanted, nullptr);
            // No stage limit here: a read may wait to fill its buffer while data keeps coming
            // (Wine's does), and a stall between the packets is WinHTTP's receive timeout.
            waitForOperation(started, kStageReadBody, deadlineTick + productiveMs, 0);
            const std::uint32_t count = callbackState->bytesRead.load();
            if (count == 0) {
                if (contentLengthKnown && total - bodyStart != contentLength) {
                    throw PatchError("下载内容不完整，实际长度与服务器声明不一致，请重试。",
                                     u"DL-I001");
                }
                return total;
            }
            if (count > limit - std::min(limit, total))
                throw PatchError("CDN 对象超过允许大小。");
            total += count;
            sink(buffer.get(), count, total);
            productiveMs += GetTickCount64() - began;
        }
    }
};

SystemRequest::SystemRequest(const std::u16string& url, const RequestEngineConfig& config,
                             CancelFlag cancel, std::uint64_t remainingBudgetMs)
    : state_(std::make_unique<State>(url, config, cancel, remainingBudgetMs)) {}

SystemRequest::~SystemRequest() = default;

void SystemRequest::requestRest(std::uint64_t offset, std::uint64_t total) {
    // The object's size also bounds each read of the body (readBody).
    state_->objectSize = total;
    if (offset == 0 || offset >= total)
        return;
    state_->resumeFrom = offset;
}

std::uint64_t SystemRequest::bodyOffset() const {
    return state_->bodyStart;
}

void SystemRequest::open() {
    state_->open();
}

std::optional<std::uint64_t> SystemRequest::contentLength() const {
    if (!state_->opened || !state_->contentLengthKnown)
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
