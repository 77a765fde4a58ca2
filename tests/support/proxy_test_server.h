// A real HTTP CONNECT proxy on loopback for the network tests (Debian's tinyproxy, started with a
// configuration generated for the test), and environment variables set for the length of a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace dorevodar::testing {

class ProxyTestServer {
  public:
    // Starts tinyproxy on a free port of 127.0.0.1 and waits until it accepts connections.
    // With a user name, every request without those Basic credentials gets a 407. Throws
    // std::runtime_error when the proxy cannot be started.
    explicit ProxyTestServer(std::string user = {}, std::string password = {});
    ~ProxyTestServer();
    ProxyTestServer(const ProxyTestServer&) = delete;
    ProxyTestServer& operator=(const ProxyTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", with "user:password@" when `withCredentials`.
    std::string url(bool withCredentials = false) const;
    // What the proxy logged so far (its connections and CONNECT requests).
    std::string log() const;

  private:
    TempDir dir_;
    std::string user_;
    std::string password_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// A plain-TCP stand-in for a proxy on 127.0.0.1 that answers every connection with the same
// bytes after reading the request head (for answers tinyproxy cannot be made to give, such as a
// 407 with Retry-After).
class CannedProxy {
  public:
    explicit CannedProxy(std::string answer);
    ~CannedProxy();
    CannedProxy(const CannedProxy&) = delete;
    CannedProxy& operator=(const CannedProxy&) = delete;

    std::string url() const;
    // The request heads received so far.
    std::vector<std::string> requests() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A TCP server on 127.0.0.1 that accepts every connection and never answers, the way a hanging
// configuration script or discovery server behaves. The connections stay open until the server
// is destroyed.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const;
    // The connections accepted so far.
    std::size_t connections() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A free TCP port on 127.0.0.1 with nothing listening on it (at the moment of the call).
std::uint16_t unusedLoopbackPort();

}  // namespace dorevodar::testing
