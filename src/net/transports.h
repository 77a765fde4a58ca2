// The two HTTPS transports behind the attempt callables. One call (or one request object) is
// one attempt; both fill the attempt's NetworkFailure with what they observed and throw
// NetworkError/HttpStatusError for network and HTTP failures, PatchError for responses that
// break the rules and for setup failures. Both poll the cancellation flag while they wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/download_url.h"
#include "net/network_error.h"
#include "net/request_engine.h"

namespace dorevodar {

// Receives one body block: data, size, running total of body bytes including this block. The
// total counts from the start of the object, so for the first block of a resumed transfer it is
// the resume offset plus the block's size, and for an object sent whole it is the block's size.
using DataSink = std::function<void(const unsigned char*, unsigned int, unsigned long long)>;

// Thrown by a transport that asked for the rest of an object ("Range: bytes=N-") and was sent a
// different part of it (a 206 whose Content-Range does not run from N to the end of an object of
// the expected size). The body has not reached the sink; the caller starts the object over with a
// request for the whole of it.
class RangeMismatch : public std::runtime_error {
public:
    RangeMismatch() : std::runtime_error("partial response does not continue the staged bytes") {}
};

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
// else the largest acceptable body. resumeFrom (with exactSize only): when not 0 the request asks
// for the bytes from that offset on; a 206 with the rest is taken with the sink's totals counting
// on from resumeFrom, a 200 is taken as the whole object (totals from 0), any other 206 throws
// RangeMismatch. The result is then the total of the object, the resumed bytes included.
std::uint64_t libcurlRequest(const std::u16string& url, const UrlParts& parts,
                             const RequestEngineConfig& config, std::uint64_t remainingBudgetMs,
                             std::uint64_t sizeLimit, bool exactSize, CancelFlag cancel,
                             const DataSink& sink, unsigned long long& productiveMs,
                             NetworkFailure& failure, std::uint64_t resumeFrom = 0);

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

    // Before open(): ask for the bytes of an object of `total` bytes from `offset` on (0 < offset
    // < total). open() then accepts a 206 carrying exactly that rest, a 200 as the whole object,
    // and throws RangeMismatch for any other 206; bodyOffset() tells which came. With offset 0 the
    // whole object is asked for. Either way readBody hands bytes past `total` to the sink in a
    // block of their own, never joined to the object's last bytes.
    void requestRest(std::uint64_t offset, std::uint64_t total);
    // Where the accepted body starts in the object: the offset asked for when the rest came, else
    // 0. readBody's totals count on from here, and its result includes it.
    std::uint64_t bodyOffset() const;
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
