// The test HTTPS server for the Windows test programs, which run under Wine and cannot start a
// Linux process on a pipe. The test run starts tests/net/server/tls_server_factory.py on the
// Linux side beside them; each fixture connects to it on loopback and gets a server instance of
// its own, with fresh certificates issued by the run's test CA, over the same line protocol as
// the POSIX fixture's pipe. The certificate directory is read through Wine's Z: drive. The
// run's test CA is trusted through the Root store of the run's Wine prefix, never here.
// Test infrastructure, so it talks to Winsock directly.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/tls_test_server.h"

namespace dorevodar::testing {

namespace {

// A Linux path as Wine shows it: "/a/b" is "Z:\a\b".
std::string throughWineDrive(const std::string& linuxPath) {
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

// Where the factory of this test run keeps its port file, as a Linux path.
std::string factoryDirectory() {
    if (const char* configured = std::getenv("TOLLANE_TLS_SERVER_FACTORY_DIR");
        configured != nullptr && *configured != '\0') {
        return configured;
    }
    return TOLLANE_TLS_SERVER_FACTORY_DIR;
}

// The value of a string field in a one-line JSON object written by the factory (a path without
// escapes).
std::string stringField(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const std::size_t start = line.find(key);
    if (start == std::string::npos)
        throw std::runtime_error("test server factory: no " + name + " in " + line);
    const std::size_t from = start + key.size();
    const std::size_t end = line.find('"', from);
    if (end == std::string::npos || line.find('\\', from) < end)
        throw std::runtime_error("test server factory: bad " + name + " in " + line);
    return line.substr(from, end - from);
}

}  // namespace

void writeTestCertificates(const std::filesystem::path&) {
    throw std::runtime_error("test certificates are made by the test server factory on Windows");
}

struct TlsTestServer::Channel {
    SOCKET socket = INVALID_SOCKET;
    std::string pending;
    bool started = false;

    ~Channel() {
        if (socket != INVALID_SOCKET)
            closesocket(socket);
        if (started)
            WSACleanup();
    }
};

TlsTestServer::TlsTestServer() : channel_(std::make_unique<Channel>()) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("test server: WSAStartup");
    channel_->started = true;

    const std::string directory = factoryDirectory();
    std::ifstream portFile(throughWineDrive(directory + "/port"));
    unsigned port = 0;
    if (!(portFile >> port) || port == 0 || port > 65535) {
        throw std::runtime_error("test server: no factory running (no port in " + directory +
                                 "/port; start tests/net/server/tls_server_factory.py)");
    }
    channel_->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (channel_->socket == INVALID_SOCKET)
        throw std::runtime_error("test server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(channel_->socket, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
        throw std::runtime_error("test server: cannot reach the factory on port " +
                                 std::to_string(port));
    }
    const std::string certs = stringField(command(""), "certs");
    caFile_ = throughWineDrive(certs + "/ca.crt");
    untrustedCaFile_ = throughWineDrive(certs + "/other-ca.crt");
    takeReadyLine(command(""));
}

TlsTestServer::~TlsTestServer() {
    // The factory stops the instance when the connection closes.
    try {
        command(R"({"cmd":"stop"})");
    } catch (...) {
    }
}

std::string TlsTestServer::command(const std::string& json) {
    const SOCKET s = channel_->socket;
    if (!json.empty()) {
        const std::string line = json + "\n";
        std::size_t written = 0;
        while (written < line.size()) {
            const int n = ::send(s, line.data() + written, static_cast<int>(line.size() - written),
                                 0);
            if (n <= 0)
                throw std::runtime_error("test server: write failed");
            written += static_cast<std::size_t>(n);
        }
    }
    for (;;) {
        const std::size_t newline = channel_->pending.find('\n');
        if (newline != std::string::npos) {
            std::string reply = channel_->pending.substr(0, newline);
            channel_->pending.erase(0, newline + 1);
            return reply;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval timeout{15, 0};
        if (::select(0, &readable, nullptr, nullptr, &timeout) <= 0)
            throw std::runtime_error("test server: no reply");
        char buffer[4096];
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            throw std::runtime_error("test server: exited");
        channel_->pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace dorevodar::testing
