// A real HTTPS server on loopback for the network tests, with certificates made for this test
// run. Each connection plays one scripted response: raw bytes and pauses, so broken and hostile
// responses are scripted as easily as good ones. See tests/net/server/README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace dorevodar::testing {

// One scripted response, played in order on one connection; the connection is closed cleanly
// (TLS close_notify) after the last step unless a step ends it otherwise.
class ScriptedResponse {
  public:
    // Writes these bytes.
    ScriptedResponse& send(std::string_view bytes);
    // Waits.
    ScriptedResponse& pause(std::uint32_t milliseconds);
    // Writes `chunk` `count` times, waiting `intervalMs` before each: a slow but steady body.
    ScriptedResponse& trickle(std::string_view chunk, std::uint32_t count,
                              std::uint32_t intervalMs);
    // Writes `chunkSize`-byte chunks of 'x', waiting `intervalMs` after each, until the client
    // goes away: an endless body.
    ScriptedResponse& endless(std::uint32_t chunkSize, std::uint32_t intervalMs = 0);
    // Aborts the connection with a TCP reset.
    ScriptedResponse& reset();
    // Closes without the TLS close_notify (an unexpected end of the stream).
    ScriptedResponse& abort();

    std::string toJson() const;

  private:
    std::vector<std::string> actions_;
};

// "HTTP/1.1 <status> <reason>\r\n" + each line + "\r\n", then the empty line.
std::string httpHead(unsigned status, std::initializer_list<std::string_view> headerLines = {});
// A 200 with Content-Length and, unless empty, Content-Type.
ScriptedResponse okResponse(std::string_view body,
                            std::string_view contentType = "application/octet-stream");
// `status` with the given header lines, a Content-Length for `body`, and `body`.
ScriptedResponse statusResponse(unsigned status,
                                std::initializer_list<std::string_view> headerLines = {},
                                std::string_view body = {});

// The listeners. Every certificate except Untrusted's is issued by the run's test CA; each kind
// listens on one port number on both 127.0.0.1 and ::1.
enum class ServerKind {
    Valid,        // localhost, 127.0.0.1 and ::1, currently valid
    Expired,      // like Valid, but expired yesterday
    NotYetValid,  // like Valid, but valid only from tomorrow
    WrongHost,    // valid, for the name "wrong.example" only
    Untrusted,    // localhost, issued by a CA that is not in caFile()
    Silent,       // accepts TCP connections and never answers (no TLS handshake)
    Closed,       // nothing listens (connection refused)
};

// What the server saw on one connection.
struct RecordedRequest {
    std::string kind;        // "valid", "expired", ...
    std::string family;      // "ipv4" or "ipv6"
    std::string head;        // request line and header lines, empty when none was read
    std::string tlsVersion;  // e.g. "TLSv1.3", empty when the handshake failed
    std::string error;       // the server's error text, e.g. a failed handshake
    // When the server had read the request head, in milliseconds of its monotonic clock (the
    // system's, so comparable between requests); 0 when no head was read.
    std::uint64_t headMs = 0;
};

// Writes a new test CA (ca.crt), the CA of the Untrusted kind (other-ca.crt) and, for each TLS
// kind, <kind>.crt and <kind>.key ("valid", "expired", "notyetvalid", "wronghost", "untrusted")
// into `dir`; other test servers use them too.
void writeTestCertificates(const std::filesystem::path& dir);

class TlsTestServer {
  public:
    // Makes the CA and certificates, starts the server and waits until it listens. Throws
    // std::runtime_error when it cannot.
    TlsTestServer();
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // One server for the whole test program, started on first use.
    static TlsTestServer& shared();

    std::uint16_t port(ServerKind kind = ServerKind::Valid) const;
    bool hasIpv6() const { return ipv6_; }
    // PEM file holding the test CA certificate (what RequestEngineConfig::extraCaFile takes).
    const std::string& caFile() const { return caFile_; }
    // PEM file of the CA that issued the Untrusted listener's certificate.
    const std::string& untrustedCaFile() const { return untrustedCaFile_; }
    // "https://localhost:<port>" + path.
    std::u16string url(std::string_view path, ServerKind kind = ServerKind::Valid) const;

    // Queues responses for the next connections, in order.
    void script(std::initializer_list<ScriptedResponse> responses);
    void script(const std::vector<ScriptedResponse>& responses);
    // The response for connections when the queue is empty (initially a 500 "Unscripted").
    void setDefault(const ScriptedResponse& response);
    // Forgets queued responses, the default and the recorded requests.
    void reset();
    // The connections seen since the last call (or reset), oldest first.
    std::vector<RecordedRequest> takeRequests();

  private:
    // The running server and the line channel to it; per platform.
    struct Channel;

    // Sends one command line (none when empty) and returns the server's next reply line.
    std::string command(const std::string& json);
    // Takes the ports and the address families from the server's first line.
    void takeReadyLine(const std::string& line);

    std::string caFile_;
    std::string untrustedCaFile_;
    std::unique_ptr<Channel> channel_;
    bool ipv6_ = false;
    std::uint16_t ports_[7] = {};
};

}  // namespace dorevodar::testing
