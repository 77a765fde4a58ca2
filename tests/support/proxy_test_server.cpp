// The proxy fixture: tinyproxy as a child process in the foreground, configured for loopback
// only. Test infrastructure, so it talks to POSIX directly.
#include "support/proxy_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

// The process environment, handed to posix_spawn so tinyproxy inherits the test's variables.
extern char** environ;

namespace dorevodar::testing {

namespace {

// posix_spawn does no PATH search, so tinyproxy must be installed at exactly this path.
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// Binds to port 0, reads back the kernel's choice and closes the socket. The port is unused only
// at that instant, so a proxy started on it may still lose it.
std::uint16_t unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Up to five attempts, each on a fresh port; the loop ends early once pid_ holds a listening
// child.
ProxyTestServer::ProxyTestServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
        port_ = unusedLoopbackPort();
        // Listen and Allow keep tinyproxy on loopback and let only loopback clients in.
        // DisableViaHeader keeps a Via header out of forwarded requests. The log goes into the
        // fixture directory, where log() reads it.
        std::string config = "Port " + std::to_string(port_) +
                             "\n"
                             "Listen 127.0.0.1\n"
                             "Allow 127.0.0.1\n"
                             "Timeout 30\n"
                             "MaxClients 20\n"
                             "LogLevel Info\n"
                             "DisableViaHeader Yes\n"
                             "LogFile \"" +
                             (dir_.path() / "proxy.log").string() + "\"\n";
        // BasicAuth is written only when a user name was given; the user and password are placed
        // on the line as they are, separated by a space.
        if (!user_.empty())
            config += "BasicAuth " + user_ + " " + password_ + "\n";
        const std::string configPath = (dir_.path() / "tinyproxy.conf").string();
        writeFile(configPath, config);

        // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself and can be
        // polled, signalled and reaped.
        std::vector<std::string> args = {kTinyproxy, "-d", "-c", configPath};
        std::vector<char*> argv;
        // argv points into the strings held by args, so args must outlive the posix_spawn call
        // below.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard streams go to /dev/null; the proxy's own output goes to its LogFile.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        const int spawned =
            posix_spawn(&child, kTinyproxy, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start tinyproxy");

        // Waits up to 10 s, checking every 20 ms, for either a listening socket or an exited
        // child.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool listening = false;
        bool exited = false;
        while (std::chrono::steady_clock::now() < until) {
            if (accepts(port_)) {
                listening = true;
                break;
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;  // most likely the port was taken in between: try another
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // There are three outcomes. A listening child is kept in pid_, which ends the loop. An
        // exited child leaves pid_ at -1, so the next try uses another port. A child still silent
        // after 10 s is killed and reaped before the constructor throws.
        if (listening) {
            pid_ = child;
        } else if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            throw std::runtime_error("tinyproxy did not start listening");
        }
    }
    // Reached only when all five attempts ended with tinyproxy exiting.
    if (pid_ < 0)
        throw std::runtime_error("tinyproxy could not be started");
}

// Sends SIGTERM and then waits without a timeout until the child is reaped.
ProxyTestServer::~ProxyTestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ProxyTestServer::url(bool withCredentials) const {
    std::string text = "http://";
    if (withCredentials)
        text += user_ + ":" + password_ + "@";
    return text + "127.0.0.1:" + std::to_string(port_);
}

// Returns the log as it stands at the call.
std::string ProxyTestServer::log() const {
    return readFile(dir_.path() / "proxy.log");
}

// Shared between the object and the serving thread. It sits behind a unique_ptr so its address
// stays fixed for the raw pointer the thread holds.
struct CannedProxy::State {
    std::string answer;
    int listener = -1;
    std::uint16_t port = 0;
    // Guards only requests. answer, listener and port are set before the thread starts and not
    // changed afterwards.
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    // serve() checks this at least every 50 ms, its poll timeout, so the destructor's join returns
    // quickly.
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Handles one connection at a time on the thread: accept, read the head, record it, send the
    // canned answer, then half-close and close.
    void serve() {
        while (!stopping) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            // Reads until the blank line that ends the head, 64 KiB, 2 s without data, or end of
            // stream. Whatever arrived is recorded even when incomplete, including body bytes that
            // came in the same read.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0)
                    break;
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            {
                const std::lock_guard<std::mutex> guard(mutex);
                requests.push_back(head);
            }
            // Loops over partial sends. MSG_NOSIGNAL makes a write to a client that already closed
            // fail instead of raising SIGPIPE.
            std::size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t wrote =
                    ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
};

// The listener gets a kernel-chosen loopback port before the thread starts, so url() is valid as
// soon as the constructor returns.
CannedProxy::CannedProxy(std::string answer) : state_(std::make_unique<State>()) {
    state_->answer = std::move(answer);
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Stops at the first step that fails. The listener is closed here because a constructor that
    // throws never runs the destructor; state_ is still freed by its unique_ptr.
    if (state_->listener < 0 ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(state_->listener, 8) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (state_->listener >= 0)
            ::close(state_->listener);
        throw std::runtime_error("cannot listen for the canned proxy");
    }
    state_->port = ntohs(address.sin_port);
    // Captures a raw State pointer, which stays valid because the destructor joins the thread
    // before state_ is freed.
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// Sets stopping first and joins next. The listener is closed only after the thread has finished,
// so serve() never polls a closed descriptor.
CannedProxy::~CannedProxy() {
    state_->stopping = true;
    state_->thread.join();
    ::close(state_->listener);
}

std::string CannedProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Copies the list under the mutex, giving the caller a snapshot while the thread keeps appending.
std::vector<std::string> CannedProxy::requests() const {
    const std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->requests;
}

// Like CannedProxy's state but with no answer. Accepted sockets are kept in clients and never read
// from or written to.
struct SilentServer::State {
    int listener = -1;
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<int> clients;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Only accepts and stores connections; peers get neither data nor a close until the server is
    // destroyed.
    void serve() {
        while (!stopping) {
            pollfd wait{listener, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const std::lock_guard<std::mutex> guard(mutex);
            clients.push_back(client);
        }
    }
};

// Same setup as CannedProxy: the kernel picks the port and the listener is closed before throwing
// on failure.
SilentServer::SilentServer() : state_(std::make_unique<State>()) {
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (state_->listener < 0 ||
        ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(state_->listener, 8) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (state_->listener >= 0)
            ::close(state_->listener);
        throw std::runtime_error("cannot listen for the silent server");
    }
    state_->port = ntohs(address.sin_port);
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// Joins the thread before closing the client sockets, so nothing can be added to clients
// meanwhile, which is why no lock is taken here.
SilentServer::~SilentServer() {
    state_->stopping = true;
    state_->thread.join();
    ::close(state_->listener);
    for (const int client : state_->clients)
        ::close(client);
}

// The port is fixed before the thread starts, so it is read without the lock.
std::uint16_t SilentServer::port() const {
    return state_->port;
}

// Locked because serve() may be appending a connection at the same moment.
std::size_t SilentServer::connections() const {
    const std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->clients.size();
}

}  // namespace dorevodar::testing
