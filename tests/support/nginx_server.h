// A real nginx serving a directory over HTTPS on loopback, for end-to-end tests of whole update
// runs: started on a free port with a generated configuration and a certificate of the test CA,
// stopped when the object goes away. The Windows test programs, which run under Wine, have the
// test server factory (tests/net/server/tls_server_factory.py) start nginx for them on the Linux
// side, with a certificate of the run's test CA that the Wine prefix trusts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace dorevodar::testing {

struct NginxOptions {
    // Extra directives inside the http block (maps, log formats) and inside the server block
    // (locations).
    std::string httpDirectives;
    std::string serverDirectives;
    // The port to listen on; 0 picks a free one.
    std::uint16_t port = 0;
};

class NginxServer {
  public:
    // root: the directory served at "/". Files and directories below it are made readable for
    // everyone, because nginx started by root serves through workers running as "nobody"; call
    // publishTree() again after changing the tree. Throws std::runtime_error when nginx cannot
    // be started.
    explicit NginxServer(std::filesystem::path root, NginxOptions options = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    // PEM file of the CA that issued the server's certificate. The Windows build trusts it
    // through the system's Root store instead (the test run adds it there).
    std::string caFile() const { return (dir_.path() / "ca.crt").string(); }
    const std::filesystem::path& root() const { return root_; }

    // The request targets (path and query) served so far, one per line, with the status:
    // "<target> <status>". Waits until nginx has logged the requests it has answered.
    std::string accessLog() const;
    // Makes the served tree readable for nginx's workers again.
    void publishTree() const;

  private:
    // The OS half (nginx_server_posix.cpp, nginx_server_win32.cpp): the certificates, starting
    // nginx with the configuration in dir_ (false when its port was taken meanwhile), stopping it.
    void prepare();
    bool start(const NginxOptions& options);
    void stop();
    // The configuration for port_, with the paths as nginx sees them.
    std::string configuration(const NginxOptions& options, bool ipv6) const;

    TempDir dir_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    int pid_ = -1;                 // POSIX: the nginx master process
    std::uint64_t factory_ = ~0ull;  // Windows: the connection to the factory running nginx
};

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freeLoopbackPort();
// The path as a Linux program sees it (Wine's own mapping on Windows).
std::string hostPath(const std::filesystem::path& path);

}  // namespace dorevodar::testing
