// The nginx fixture on Windows. The test programs run under Wine and cannot start a Linux
// program, so the test server factory (tests/net/server/tls_server_factory.py) on the Linux side
// writes the certificate and runs nginx for them; the fixture writes the configuration with the
// paths as Linux sees them (Wine's wine_get_unix_file_name) and talks to the factory over one
// loopback connection, whose end stops nginx. Test infrastructure, so it talks to Winsock and
// Wine directly.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/nginx_server.h"

namespace dorevodar::testing {

namespace fs = std::filesystem;

namespace {

// The factory directory of this run, as a Linux path (see tls_test_server_win32.cpp).
std::string factoryDirectory() {
    if (const char* configured = std::getenv("TOLLANE_TLS_SERVER_FACTORY_DIR");
        configured != nullptr && *configured != '\0') {
        return configured;
    }
    return TOLLANE_TLS_SERVER_FACTORY_DIR;
}

// Winsock for the life of the process.
void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("nginx fixture: WSAStartup");
}

// One request line to the factory and its reply line.
std::string ask(SOCKET s, const std::string& json) {
    const std::string line = json + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const int n =
            ::send(s, line.data() + written, static_cast<int>(line.size() - written), 0);
        if (n <= 0)
            throw std::runtime_error("nginx fixture: the factory went away");
        written += static_cast<std::size_t>(n);
    }
    std::string reply;
    char c = 0;
    while (::recv(s, &c, 1, 0) == 1) {
        if (c == '\n')
            return reply;
        reply += c;
    }
    throw std::runtime_error("nginx fixture: the factory went away");
}

// A JSON string of a path or a configuration value (no control characters in them).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whether ::1 can be bound (Wine's sockets are the host's, so nginx can bind it too).
bool hasIpv6Loopback() {
    const SOCKET sock = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(sock);
    return ok;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    startWinsock();
    const SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        throw std::runtime_error("nginx fixture: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const bool ok =
        ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::closesocket(sock);
    if (!ok)
        throw std::runtime_error("nginx fixture: no free port");
    return ntohs(address.sin_port);
}

std::string hostPath(const fs::path& path) {
    using UnixName = char*(CDECL*)(const WCHAR*);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        throw std::runtime_error("nginx fixture: not running under Wine");
    char* name = unixName(fs::absolute(path).wstring().c_str());
    if (name == nullptr)
        throw std::runtime_error("nginx fixture: no Linux path for " + path.string());
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

void NginxServer::prepare() {
    startWinsock();
    const std::string directory = factoryDirectory();
    std::ifstream portFile("Z:" + directory + "/nginx-port");
    unsigned port = 0;
    if (!(portFile >> port) || port == 0 || port > 65535) {
        throw std::runtime_error("nginx fixture: no factory running (no port in " + directory +
                                 "/nginx-port; start tests/net/server/tls_server_factory.py)");
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("nginx fixture: socket failed");
    factory_ = static_cast<std::uint64_t>(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("nginx fixture: cannot reach the factory on port " +
                                 std::to_string(port));
    }
    const std::string reply = ask(s, "{\"certs\": " + quoted(hostPath(dir_.path())) + "}");
    if (reply.find("\"ok\"") == std::string::npos)
        throw std::runtime_error("nginx fixture: no certificate: " + reply);
}

bool NginxServer::start(const NginxOptions& options) {
    const fs::path dir = dir_.path();
    writeFile(dir / "nginx.conf", configuration(options, hasIpv6Loopback()));
    std::error_code ignored;
    fs::remove(dir / "error.log", ignored);
    const std::string reply =
        ask(static_cast<SOCKET>(factory_), "{\"start\": " + quoted(hostPath(dir)) +
                                               ", \"port\": " + std::to_string(port_) + "}");
    if (reply.find("\"listening\"") != std::string::npos)
        return true;
    std::ifstream in(dir / "error.log", std::ios::binary);
    const std::string log(std::istreambuf_iterator<char>(in), {});
    if (log.find("Address already in use") != std::string::npos)
        return false;
    throw std::runtime_error("nginx fixture: nginx exited:\n" + log);
}

void NginxServer::stop() {
    if (factory_ == ~0ull)
        return;
    // nginx must have exited before the directory goes: it removes its pid file as it ends.
    try {
        ask(static_cast<SOCKET>(factory_), "{\"stop\": true}");
    } catch (const std::exception&) {
        // The factory is gone, and nginx with it.
    }
    ::closesocket(static_cast<SOCKET>(factory_));
    factory_ = ~0ull;
}

void NginxServer::publishTree() const {
    // nginx runs as the same user that owns the files Wine wrote: nothing to open up.
}

}  // namespace dorevodar::testing
