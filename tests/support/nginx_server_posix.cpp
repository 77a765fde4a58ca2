// The nginx fixture on POSIX: a certificate from the test CA, and nginx itself run in the
// foreground as a child process. Test infrastructure, so it talks to POSIX directly.
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tls_test_server.h"

// The process environment, handed to posix_spawnp so nginx inherits the test's variables.
extern char** environ;

namespace dorevodar::testing {

namespace fs = std::filesystem;

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads that port back with
// getsockname, then closes the socket. The port is free only at that moment, which is why the
// constructor retries when nginx finds it taken.
std::uint16_t freeLoopbackPort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        throw std::runtime_error("nginx fixture: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(sock);
        throw std::runtime_error("nginx fixture: no free port");
    }
    ::close(sock);
    // getsockname fills sin_port in network byte order, and ntohs turns it into the host value.
    return ntohs(address.sin_port);
}

// On POSIX, nginx sees the same path the test does, so no translation is needed.
std::string hostPath(const fs::path& path) {
    return path.string();
}

namespace {

// Whether ::1 can be bound on this host. configuration() adds the IPv6 listen line only when this
// is true, because a listen nginx cannot bind would stop it from starting.
bool hasIpv6Loopback() {
    const int sock = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (sock < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

bool accepts(std::uint16_t port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

// Returns the first executable among the usual install locations. Otherwise it returns the bare
// name, which posix_spawnp then looks up through PATH.
std::string nginxProgram() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return "nginx";
}

// Returns the whole file as bytes. A missing file gives an empty string, because the stream just
// fails.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only adds bits and never removes any. nofollow leaves a symlink's target alone, and errors are
// dropped, so an entry the test cannot change stays as it was.
void addPermissions(const fs::path& path, fs::perms perms) {
    std::error_code ignored;
    fs::permissions(path, perms, fs::perm_options::add | fs::perm_options::nofollow, ignored);
}

}  // namespace

// Writes the certificates into the fixture directory, where configuration() points ssl_certificate
// and ssl_certificate_key.
void NginxServer::prepare() {
    writeTestCertificates(dir_.path());
}

// pid_ is set only after start() saw nginx listen, so a fixture whose nginx never came up has
// nothing to stop.
void NginxServer::stop() {
    if (pid_ <= 0)
        return;
    // TERM is nginx's fast shutdown; a master stuck for 5 s is killed.
    ::kill(pid_, SIGTERM);
    // 250 checks 20 ms apart give the 5 s grace period before SIGKILL.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        ::usleep(20000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// Writes the configuration for port_, spawns nginx and polls it. Returns true once it listens, and
// false when it exited with "Address already in use" so the constructor can pick another port.
// Throws in every other case.
bool NginxServer::start(const NginxOptions& options) {
    const fs::path dir = dir_.path();
    writeFile(dir / "nginx.conf", configuration(options, hasIpv6Loopback()));
    std::error_code ignored;
    // Removes the old log, so the check below sees only this attempt's errors and not a previous
    // try's.
    fs::remove(dir / "error.log", ignored);

    const std::string program = nginxProgram();
    const std::string prefix = dir.string() + "/";
    const std::string configFile = (dir / "nginx.conf").string();
    const std::string errorLog = (dir / "error.log").string();
    // -p sets the prefix for relative paths, -c the configuration file, and -e the error log used
    // before the configuration has been read.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),    const_cast<char*>("-p"),
                               const_cast<char*>(prefix.c_str()),     const_cast<char*>("-c"),
                               const_cast<char*>(configFile.c_str()), const_cast<char*>("-e"),
                               const_cast<char*>(errorLog.c_str()),   nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null, and stderr is duplicated from stdout, so nginx prints
    // nothing into the test output; its errors go to error.log.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("nginx fixture: cannot start " + program);

    // 500 checks 10 ms apart give nginx about 5 s to begin listening.
    for (int i = 0; i < 500; ++i) {
        if (accepts(port_)) {
            pid_ = pid;
            return true;
        }
        int status = 0;
        // WNOHANG collects an exited child without blocking, so a failed nginx does not linger as
        // a zombie.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // nginx gave up, most likely because the port was taken in the meantime.
            if (readText(dir / "error.log").find("Address already in use") != std::string::npos)
                return false;
            throw std::runtime_error("nginx fixture: nginx exited:\n" +
                                     readText(dir / "error.log"));
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("nginx fixture: nginx did not listen within 5 s");
}

void NginxServer::publishTree() const {
    const fs::perms readable =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms searchable =
        readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // The temporary directories above the root were made private (mkdtemp); the workers must be
    // able to pass through them.
    const fs::path temp = fs::temp_directory_path();
    // Walks upward from the root's parent while still below the temporary directory, adding only
    // search permission so workers can pass through without listing. Example: with temp /tmp and
    // root /tmp/a/b/site, /tmp/a/b and /tmp/a get group and others exec, and /tmp is left alone.
    for (fs::path parent = root_.parent_path(); parent.has_relative_path() && parent != temp;
         parent = parent.parent_path()) {
        if (parent.string().rfind(temp.string(), 0) != 0)
            break;
        addPermissions(parent, fs::perms::others_exec | fs::perms::group_exec);
    }
    // A root that does not exist yet is skipped; publishTree() can be called again once it is
    // created.
    if (!fs::exists(root_))
        return;
    addPermissions(root_, searchable);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_symlink())
            continue;
        // Directories also get exec so workers can enter them, while files only need read.
        addPermissions(entry.path(), entry.is_directory() ? searchable : readable);
    }
}

}  // namespace dorevodar::testing
