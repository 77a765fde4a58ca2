// The two HTTPS transports behind the attempt callables. One call (or one request object) is
// one attempt; both fill the attempt's NetworkFailure with what they observed and throw
// NetworkError/HttpStatusError for network and HTTP failures, PatchError for responses that
// break the rules and for setup failures. Both poll the cancellation flag while they wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/download_url.h"
#include "net/network_error.h"
#include "net/request_engine.h"

namespace dorevodar {

// Receives one body block: data, size, running total of body bytes including this block.
using DataSink = std::function<void(const unsigned char*, unsigned int, unsigned long long)>;

// While an object of this class lives, the HTTPS transfers made on the calling thread keep their
// connections open when they end and reuse them for the next request to the same server on this
// thread: one TCP connection and one TLS handshake per thread instead of one per object. A
// connection is reused only for the same host, port and TLS settings, and a transfer that fails
// closes its own. The connections are closed when the outermost scope of the thread ends.
class ConnectionReuse {
public:
    ConnectionReuse();
    ~ConnectionReuse();
    ConnectionReuse(const ConnectionReuse&) = delete;
    ConnectionReuse& operator=(const ConnectionReuse&) = delete;

private:
    bool owner_ = false;
};

// The IPv4-only transport (modes "ipv4", and "direct" until the IPv4 fallback). Returns the
// number of body bytes delivered to `sink`. sizeLimit is the exact size when exactSize is true,
// else the largest acceptable body.
std::uint64_t libcurlRequest(const std::u16string& url, const UrlParts& parts,
                             const RequestEngineConfig& config, std::uint64_t remainingBudgetMs,
                             std::uint64_t sizeLimit, bool exactSize, CancelFlag cancel,
                             const DataSink& sink, unsigned long long& productiveMs,
                             NetworkFailure& failure);

// The system transport (modes "system" with the desktop's proxy, "auto" dual stack, and
// "direct" after the IPv4 fallback), used in three steps like the platform HTTP client it
// stands for: open (send, receive and check the final response headers), read the body, close.
// One object is one attempt; open() is called once.
class SystemRequest {
public:
    // url: accepted by the URL policy (open() checks it again against config.allowedHosts);
    // config: the engine's configuration (mode, stage limits, extra CA file); cancel: the run's
    // flag or null; remainingBudgetMs: the object's recovery budget left for this attempt.
    SystemRequest(const std::u16string& url, const RequestEngineConfig& config, CancelFlag cancel,
                  std::uint64_t remainingBudgetMs);
    ~SystemRequest();
    SystemRequest(const SystemRequest&) = delete;
    SystemRequest& operator=(const SystemRequest&) = delete;

    // Sends the request and checks the response headers; no body byte has been delivered when
    // it returns. Throws NetworkError (HttpStatusError for a status other than 200) with the
    // observations in the exception's record, PatchError for a refused address or response.
    void open();
    // The declared Content-Length of the accepted response, if any.
    std::optional<std::uint64_t> contentLength() const;
    // Reads the whole body into `sink` and returns its length. More than `limit` bytes fail with
    // PatchError "CDN 对象超过允许大小。" before the block that passes it reaches the sink; a
    // caller whose sink enforces its own size rule (the staging file) passes UINT64_MAX.
    // productiveMs: the engine's accumulator, grows by the time spent receiving and in the sink.
    std::uint64_t readBody(const DataSink& sink, std::uint64_t limit,
                           unsigned long long& productiveMs);
    // Closes the request (also after a failure) and copies its observations into `failure`
    // under `stage`, with no error code.
    void close(const std::u16string& stage, NetworkFailure& failure);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorevodar
