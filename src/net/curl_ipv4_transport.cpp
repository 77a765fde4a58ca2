// The IPv4-only HTTPS transport: one libcurl transfer per attempt, driven through the multi
// interface on the calling thread so that cancellation and the stage limits are checked every
// 50 ms. The callbacks enforce the response rules before a body byte reaches the sink.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/patch_error.h"
#include "core/text.h"
#include "net/curl_common.h"
#include "net/transports.h"
#include "platform/clock.h"

namespace dorevodar {

namespace {

// One header line may be at most 16384 bytes, and all header lines of the transfer together at
// most 65536. headerBytes is never reset, so interim 1xx blocks count toward the total.
constexpr std::size_t kMaxHeaderLine = 0x4000;
constexpr std::uint32_t kMaxHeaderBlock = 0x10000;
// The longest wait inside curl_multi_poll, which sets how often cancellation and the time limits
// are checked.
constexpr int kPollSliceMs = 50;
// The longest peer address text that is copied into the report.
constexpr std::size_t kMaxPeerAddress = 64;

// Shared by the transfer loop and both callbacks (their user data).
struct CurlRequestState {
    CURL* easy = nullptr;
    CancelFlag cancel = nullptr;
    const DataSink* sink = nullptr;
    std::uint64_t sizeLimit = 0;
    bool exactSize = false;
    // A caller-owned count of milliseconds spent receiving body data; runTransfer adds it to the
    // attempt's time budget.
    unsigned long long* productiveMs = nullptr;
    NetworkFailure* failure = nullptr;
    std::exception_ptr captured;
    // Counted as positions in the whole object, so it starts at resumeFrom once a 206 is accepted.
    std::uint64_t received = 0;
    std::uint64_t contentLength = 0;
    bool contentLengthKnown = false;
    // Set only after the final header block passed every check; onBodyChunk refuses data until
    // then.
    bool accepted = false;
    // Resuming: the offset asked for (0: the whole object was asked for), the Range header value,
    // the Content-Range of the response, and where the accepted body starts in the object.
    std::uint64_t resumeFrom = 0;
    std::string range;
    std::string contentRange;
    std::uint64_t bodyStart = 0;
    std::uint32_t headerBytes = 0;
    std::uint64_t startTick = 0;
    std::uint64_t lastDataTick = 0;
};

bool cancelRequested(CancelFlag cancel) {
    // A relaxed load is enough because only the flag itself is read.
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

[[noreturn]] void throwCancelled(const NetworkFailure& record) {
    // The copy leaves the caller's record as it was and throws it with the cancellation code.
    NetworkFailure copy = record;
    copy.systemError = neterr::kOperationCancelled;
    throw NetworkError(std::move(copy));
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void onHeaderLine(CurlRequestState& state, std::string_view line) {
    NetworkFailure& record = *state.failure;
    if (cancelRequested(state.cancel))
        throwCancelled(record);
    // The line length is checked first, so the sum cannot pass 65536 + 16384 and its uint32 count
    // stays exact.
    if (line.size() > kMaxHeaderLine || state.headerBytes + line.size() > kMaxHeaderBlock) {
        throw PatchError("服务器响应头超过允许大小。", u"DL-CONTENT");
    }
    state.headerBytes += static_cast<std::uint32_t>(line.size());

    // A status line starts a new response (an interim 1xx or a later block). Per-response state is
    // reset, including a Retry-After taken from an earlier block.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        long status = 0;
        if (curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
            throw PatchError("无法读取服务器状态。");
        }
        record.httpStatus = static_cast<std::uint32_t>(status);
        state.contentLengthKnown = false;
        state.accepted = false;
        state.contentLength = 0;
        state.contentRange.clear();
        state.bodyStart = 0;
        record.serverWaitSeconds = 0;
        record.serverWaitFlag = false;
        return;
    }
    if (line == "\r\n" || line == "\n") {
        // A blank line ending an interim 1xx block is ignored; the final block follows.
        if (record.httpStatus >= 100 && record.httpStatus <= 199)
            return;
        // A 206 is taken only when a range was asked for. For resumeFrom 1000 and sizeLimit 5000,
        // it needs "bytes 1000-4999/5000" and, if a Content-Length is sent, a length of 4000.
        if (record.httpStatus == 206 && state.resumeFrom != 0) {
            if (!curl::isRestOfObject(state.contentRange, state.resumeFrom, state.sizeLimit))
                throw RangeMismatch();
            if (state.contentLengthKnown &&
                state.contentLength != state.sizeLimit - state.resumeFrom) {
                throw PatchError("CDN 文件长度与允许大小不一致。", u"DL-I001");
            }
            state.bodyStart = state.resumeFrom;
            // Starting at the offset means the sink and the size checks see positions within the
            // whole object.
            state.received = state.resumeFrom;
            state.accepted = true;
            state.lastDataTick = platform::tickMs();
            return;
        }
        // Any other final status, including a 206 to a request without Range, throws with the
        // record carrying the status and Retry-After.
        if (record.httpStatus != 200)
            throw HttpStatusError(record);
        // A declared length over the limit always fails; when exactSize is set, it must equal the
        // limit.
        if (state.contentLengthKnown &&
            (state.contentLength > state.sizeLimit ||
             (state.exactSize && state.contentLength != state.sizeLimit))) {
            throw PatchError("CDN 文件长度与允许大小不一致。", u"DL-I001");
        }
        state.accepted = true;
        state.lastDataTick = platform::tickMs();
        return;
    }
    std::string name;
    std::string value;
    if (!curl::splitHeaderField(line, name, value))
        return;
    if (name == "retry-after") {
        const curl::ServerWait wait = curl::parseServerWait(value);
        record.serverWaitSeconds = wait.seconds;
        record.serverWaitFlag = wait.understood;
    } else if (name == "content-length") {
        std::uint64_t length = 0;
        // Repeated Content-Length fields must agree: 10 twice passes, but 10 then 11 throws.
        if (!curl::parseDecimal(value, length) ||
            (state.contentLengthKnown && length != state.contentLength)) {
            throw PatchError("CDN 文件长度响应无效。", u"DL-CONTENT");
        }
        state.contentLength = length;
        state.contentLengthKnown = true;
    } else if (name == "content-range") {
        state.contentRange = value;
    } else if (name == "content-type" && record.httpStatus == 200) {
        const std::string type = lowerAscii(value);
        // Only a 200 body is checked. "text/html; charset=utf-8" and "TEXT/HTML" are both refused.
        if (type.size() > 8 && type.starts_with("text/html")) {
            throw PatchError("下载服务器返回了网页而不是更新文件。", u"DL-CONTENT");
        }
    }
}

void onBodyChunk(CurlRequestState& state, const unsigned char* data, std::size_t size) {
    if (cancelRequested(state.cancel))
        throwCancelled(*state.failure);
    const std::uint32_t status = state.failure->httpStatus;
    // bodyStart is non-zero only after an accepted 206, so data arriving before acceptance, or
    // under any other status, aborts the transfer.
    if (!state.accepted || (status != 200 && !(status == 206 && state.bodyStart != 0))) {
        throw PatchError("下载响应尚未通过检查。");
    }
    // received never passes sizeLimit because of this check, so the subtraction cannot wrap. For
    // example, limit 5000, received 4900 and a chunk of 200 throw.
    if (size > state.sizeLimit - state.received) {
        throw PatchError("CDN 对象超过允许大小。", u"DL-I001");
    }
    (*state.sink)(data, static_cast<unsigned int>(size), state.received + size);
    state.received += size;
    const std::uint64_t now = platform::tickMs();
    *state.productiveMs += now - state.lastDataTick;
    state.lastDataTick = now;
}

// libcurl callbacks: an exception must never unwind through libcurl, so it is parked in the
// state and the transfer is aborted by returning a short count.
std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<CurlRequestState*>(user);
    const std::size_t length = size * count;
    try {
        // Returning 0 instead of length makes libcurl end the transfer with a write error;
        // libcurlRequest then rethrows the parked exception.
        onHeaderLine(state, std::string_view(data, length));
        return length;
    } catch (...) {
        state.captured = std::current_exception();
        return 0;
    }
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<CurlRequestState*>(user);
    const std::size_t length = size * count;
    // A zero-length call returns 0, which equals its length and so does not abort.
    if (length == 0)
        return 0;
    try {
        onBodyChunk(state, reinterpret_cast<const unsigned char*>(data), length);
        return length;
    } catch (...) {
        state.captured = std::current_exception();
        return 0;
    }
}

// Owns the handles; the easy handle leaves the multi handle before either is released.
// A multi handle of the thread's ConnectionReuse scope is borrowed, not owned: its connection
// cache outlives the transfer.
struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool ownsMulti = true;
    bool added = false;

    ~CurlHandles() {
        // The easy handle leaves the multi handle before either is cleaned up, so a borrowed multi
        // never keeps a pointer to a freed easy handle.
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        // A borrowed multi handle belongs to ConnectionReuse and keeps its connection cache.
        if (multi != nullptr && ownsMulti)
            curl_multi_cleanup(multi);
    }
};

CURLcode setOptions(CURL* easy, const std::string& url, const RequestEngineConfig& config,
                    std::uint64_t remainingBudgetMs, CurlRequestState& state, curl::TlsTrust& trust,
                    std::string_view host) {
    // For example, resolve 5000 + connect 10000 with a budget of 8000 gives 8000. A budget of 0
    // gives 1, since libcurl reads 0 as its default timeout.
    const std::uint64_t connectLimit = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(std::uint64_t{config.resolveTimeoutMs} + config.connectTimeoutMs,
                                   remainingBudgetMs));
    CURLcode result = CURLE_OK;
    // The first failing option sticks, and every later one is skipped.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, "Tollane");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit));
    set(CURLOPT_HEADERFUNCTION, &headerCallback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&state));
    set(CURLOPT_WRITEFUNCTION, &writeCallback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&state));
    // The report promises a direct connection: libcurl would otherwise take a proxy from the
    // https_proxy/all_proxy environment variables.
    set(CURLOPT_PROXY, "");
    // Range is set only when libcurlRequest accepted a resume offset.
    if (state.resumeFrom != 0)
        set(CURLOPT_RANGE, state.range.c_str());
    // Trust is installed last and only when every option above was set.
    if (result == CURLE_OK)
        result = trust.install(easy, config.extraCaFile, host);
    return result;
}

// Drives the transfer until it ends, a limit passes or the run is cancelled. Returns the
// libcurl result; `cancelled` is set when the flag stopped it.
CURLcode runTransfer(CURLM* multi, CurlRequestState& state, const RequestEngineConfig& config,
                     std::uint64_t remainingBudgetMs, bool& cancelled) {
    // Before headers are accepted, the attempt may wait at most the smaller of the send limit, the
    // header limit and the remaining budget.
    const std::uint64_t headerLimit = std::min<std::uint64_t>(
        std::min<std::uint64_t>(config.sendTimeoutMs, config.headerLimitMs), remainingBudgetMs);
    for (;;) {
        if (cancelRequested(state.cancel)) {
            cancelled = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        const std::uint64_t now = platform::tickMs();
        // Before acceptance, time counts from the request start; after it, from the last data
        // chunk against the receive timeout.
        if (!state.accepted) {
            if (now - state.startTick >= headerLimit)
                return CURLE_OPERATION_TIMEDOUT;
        } else if (now - state.lastDataTick >= config.receiveTimeoutMs) {
            return CURLE_OPERATION_TIMEDOUT;
        }
        // Productive receive time extends the budget; the sum saturates at UINT64_MAX instead of
        // wrapping.
        const std::uint64_t attemptLimit = remainingBudgetMs > UINT64_MAX - *state.productiveMs
                                               ? UINT64_MAX
                                               : remainingBudgetMs + *state.productiveMs;
        if (now - state.startTick >= attemptLimit)
            return CURLE_OPERATION_TIMEDOUT;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return CURLE_FAILED_INIT;
        // With only this easy handle added, nothing running means it finished; its completion
        // message must be for it.
        if (running == 0) {
            int left = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &left);
            if (message == nullptr || message->msg != CURLMSG_DONE ||
                message->easy_handle != state.easy) {
                return CURLE_FAILED_INIT;
            }
            return message->data.result;
        }
        // Waits at most 50 ms for socket activity before the limits and cancellation are checked
        // again.
        if (curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
}

// A phase time in microseconds from the request start; 0 when libcurl has none.
std::uint64_t phaseMicros(CURL* easy, CURLINFO info) {
    curl_off_t microseconds = 0;
    // A negative or unavailable time is reported as 0.
    if (curl_easy_getinfo(easy, info, &microseconds) != CURLE_OK || microseconds < 0)
        return 0;
    return static_cast<std::uint64_t>(microseconds);
}

void recordTimings(const CurlRequestState& state, const curl::TlsTrust& trust,
                   NetworkFailure& record) {
    char* peer = nullptr;
    if (curl_easy_getinfo(state.easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) {
        const std::string_view address(peer);
        // Only text of hex digits, colons and dots, up to 64 characters, is copied into the
        // report.
        if (!address.empty() && address.size() <= kMaxPeerAddress &&
            address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos) {
            record.connectionAddress = asciiToUtf16(address);
        }
    }
    record.requestMs = platform::tickMs() - state.startTick;
    const std::uint64_t dns = phaseMicros(state.easy, CURLINFO_NAMELOOKUP_TIME_T);
    const std::uint64_t tcp = phaseMicros(state.easy, CURLINFO_CONNECT_TIME_T);
    const std::uint64_t tls = phaseMicros(state.easy, CURLINFO_APPCONNECT_TIME_T);
    const std::uint64_t firstByte = phaseMicros(state.easy, CURLINFO_STARTTRANSFER_TIME_T);
    // Reports the furthest stage reached: accepted headers, then TLS done, then TCP up or
    // handshake begun, else still resolving or connecting.
    if (state.accepted) {
        record.lastObservation = u"已收到 HTTPS 响应头";
    } else if (tls > 0) {
        record.lastObservation = u"TLS 已完成，等待响应";
    } else if (tcp > 0 || trust.handshakeStarted()) {
        record.lastObservation = u"TCP 已连接，TLS 尚未完成";
    } else {
        record.lastObservation = u"解析或建立 IPv4 连接";
    }
    // Microseconds are cut down to whole milliseconds, so 1999 µs shows as 1 ms.
    record.stageTimings = u"从请求开始累计：DNS=" + decimal(dns / 1000) + u"ms；TCP=" +
                          decimal(tcp / 1000) + u"ms；TLS=" + decimal(tls / 1000) + u"ms；首字节=" +
                          decimal(firstByte / 1000) + u"ms（0 表示未记录）";
}

}  // namespace

std::uint64_t libcurlRequest(const std::u16string& url, const UrlParts& parts,
                             const RequestEngineConfig& config, std::uint64_t remainingBudgetMs,
                             std::uint64_t sizeLimit, bool exactSize, CancelFlag cancel,
                             const DataSink& sink, unsigned long long& productiveMs,
                             NetworkFailure& failure, std::uint64_t resumeFrom) {
    if (!curl::ensureGlobalInit())
        throw PatchError("无法初始化 IPv4 下载组件。");
    // Declared before the handles so that it outlives the easy handle that points at it.
    curl::TlsTrust trust;
    CurlHandles handles;
    handles.easy = curl_easy_init();
    handles.multi = curl::reusableMulti();
    // Borrows the thread's multi handle when a ConnectionReuse scope is open; otherwise it creates
    // one that CurlHandles cleans up.
    handles.ownsMulti = handles.multi == nullptr;
    if (handles.ownsMulti)
        handles.multi = curl_multi_init();
    if (handles.easy == nullptr || handles.multi == nullptr) {
        throw PatchError("无法创建 IPv4 下载请求。");
    }

    // Filled before the transfer, so an exception thrown from a callback already names the host,
    // stage, component and route.
    failure.host = parts.host;
    failure.stage = u"IPv4 HTTPS 请求";
    failure.component = curl::componentName();
    failure.actualPath = u"直连（本请求禁用 HTTP 代理）";
    failure.addressPolicy = u"仅 IPv4";

    const std::string utf8Url = downloadUrlToUtf8(url);
    // A host that cannot be converted is passed to the trust set-up as an empty string.
    const std::string host = utf16ToUtf8(parts.host).value_or(std::string());
    CurlRequestState state;
    state.easy = handles.easy;
    state.cancel = cancel;
    state.sink = &sink;
    state.sizeLimit = sizeLimit;
    state.exactSize = exactSize;
    // Resuming needs exactSize and an offset inside the object; otherwise the whole object is
    // asked for and resumeFrom stays 0.
    if (exactSize && resumeFrom != 0 && resumeFrom < sizeLimit) {
        state.resumeFrom = resumeFrom;
        state.range = curl::rangeFrom(resumeFrom);
    }
    state.productiveMs = &productiveMs;
    state.failure = &failure;
    state.startTick = platform::tickMs();
    state.lastDataTick = state.startTick;

    if (setOptions(handles.easy, utf8Url, config, remainingBudgetMs, state, trust, host) !=
        CURLE_OK) {
        throw PatchError("无法配置 IPv4 安全请求。");
    }
    if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) {
        throw PatchError("无法启动 IPv4 请求。");
    }
    handles.added = true;

    bool cancelled = false;
    const CURLcode result = runTransfer(handles.multi, state, config, remainingBudgetMs, cancelled);
    // Timings are recorded for every outcome before anything is thrown.
    recordTimings(state, trust, failure);

    // Cancellation takes precedence over any parked exception.
    if (cancelled)
        throwCancelled(failure);
    if (state.captured) {
        try {
            // Only a NetworkError is caught and rebuilt; any other parked exception leaves here
            // unchanged.
            std::rethrow_exception(state.captured);
        } catch (const NetworkError& error) {
            // Rebuilt from the record so that the timings taken after the loop travel with it.
            failure.systemError = error.failure.systemError;
            // A parked network failure under a non-200 status is reported as an HTTP status error.
            if (failure.httpStatus != 0 && failure.httpStatus != 200) {
                throw HttpStatusError(failure);
            }
            throw NetworkError(failure);
        }
    }

    // The raw libcurl code is kept next to its WinHTTP-style translation.
    failure.componentError = static_cast<std::uint32_t>(result);
    failure.systemError = curl::systemErrorOf(result);
    failure.securityFlags = curl::securityFlagsOf(handles.easy, result);
    if (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_BAD_CONTENT_ENCODING) {
        throw PatchError("服务器响应格式无效。", u"DL-CONTENT");
    }
    if (result != CURLE_OK)
        throw NetworkError(failure);
    // The final completeness check. For example, resuming at 1000 of 5000 with a Content-Length of
    // 4000 needs received to be 5000.
    if (!state.accepted ||
        (state.contentLengthKnown && state.received - state.bodyStart != state.contentLength) ||
        (exactSize && state.received != sizeLimit)) {
        throw PatchError("下载文件长度不完整。", u"DL-I001");
    }
    // The end position in the object, which includes resumeFrom.
    return state.received;
}

}  // namespace dorevodar
