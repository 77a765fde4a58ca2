// The nginx fixture's common half: the configuration written for each run, the access log.
#include "support/nginx_server.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

NginxServer::NginxServer(fs::path root, NginxOptions options) : root_(std::move(root)) {
    fs::create_directories(dir_.path() / "temp");
    prepare();
    publishTree();
    // Another program may take a free port before nginx binds it, so try a few.
    for (int tries = 0; tries < (options.port != 0 ? 1 : 5); ++tries) {
        port_ = options.port != 0 ? options.port : freeLoopbackPort();
        if (start(options))
            return;
    }
    if (options.port != 0) {
        throw std::runtime_error("nginx fixture: port " + std::to_string(options.port) +
                                 " is in use");
    }
    throw std::runtime_error("nginx fixture: nginx did not start:\n" +
                             readText(dir_.path() / "error.log"));
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::configuration(const NginxOptions& options, bool ipv6) const {
    const std::string dir = hostPath(dir_.path());
    const std::string port = std::to_string(port_);
    std::string config;
    config += "daemon off;\n";
    config += "worker_processes 1;\n";
    config += "pid " + dir + "/nginx.pid;\n";
    config += "error_log " + dir + "/error.log warn;\n";
    config += "events { worker_connections 64; }\n";
    config += "http {\n";
    config += "  types { application/json json; }\n";
    config += "  default_type application/octet-stream;\n";
    config += "  log_format targets '$request_uri $status';\n";
    config += "  access_log " + dir + "/access.log targets;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config += "  " + std::string(kind) + "_temp_path " + dir + "/temp/" + kind + ";\n";
    }
    config += options.httpDirectives + "\n";
    config += "  server {\n";
    config += "    listen 127.0.0.1:" + port + " ssl;\n";
    if (ipv6)
        config += "    listen [::1]:" + port + " ssl;\n";
    config += "    server_name localhost;\n";
    config += "    ssl_certificate " + dir + "/valid.crt;\n";
    config += "    ssl_certificate_key " + dir + "/valid.key;\n";
    config += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    config += "    root " + hostPath(root_) + ";\n";
    config += options.serverDirectives + "\n";
    config += "  }\n";
    config += "}\n";
    return config;
}

std::string NginxServer::accessLog() const {
    // nginx writes a request's line just after it has sent the response, so a client can be
    // done before the line is there; read until the log has been quiet for a moment.
    std::string log = readText(dir_.path() / "access.log");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string again = readText(dir_.path() / "access.log");
        if (again == log)
            break;
        log = std::move(again);
    }
    return log;
}

}  // namespace dorevodar::testing
