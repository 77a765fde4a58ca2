// The Xvfb fixture. Test infrastructure, so it talks to POSIX and Xlib directly. The tools run
// as child processes with this display in their environment; only the close request is sent
// from this process, because no installed tool sends WM_DELETE_WINDOW without a window manager.
#include "support/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process's own environment. Xvfb is started with it unchanged; each tool gets a copy in which
// DISPLAY and XAUTHORITY are replaced by environmentWith.
extern char** environ;

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every tool call ends within this time; a tool that hangs (an X client waiting for an owner
// that never answers) is killed rather than hanging the test.
constexpr auto kToolLimit = std::chrono::seconds(20);

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, so
// pngSize then returns nullopt and an error message simply carries no log text.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the null-terminated array that posix_spawnp takes for argv or envp. Its pointers point
// into `words`, so the caller must keep that vector alive and unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> result;
    for (std::string& word : words)
        result.push_back(word.data());
    result.push_back(nullptr);
    return result;
}

// The current environment with `overrides` ("NAME=value") replacing entries of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry with no '=' makes find return npos, so the whole entry counts as its name.
        // Example: overrides {"DISPLAY=:5"} drop "DISPLAY=:0" from the copy and add "DISPLAY=:5".
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& override : overrides)
            replaced = replaced || override.substr(0, override.find('=')) == name;
        if (!replaced)
            result.push_back(text);
    }
    // The overrides are appended after every kept entry, so each named variable appears exactly
    // once.
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// Waits for the child, killing it once `deadline` has passed; returns its exit status, or 128 +
// the signal that ended it.
int waitWithDeadline(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Any other result, the child's
    // pid or an error, leaves the loop with the status it filled in.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        // Polls every 5 ms, so the deadline is overshot by at most about that much.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two lower-case digits per byte, high nibble first, so 16 bytes become 32 characters. This is the
// hex form that xauth's add command takes for a key.
std::string hexOf(const std::array<unsigned char, 16>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// xdotool and import accept a window id as a plain decimal number.
std::string windowId(XWindow window) {
    return std::to_string(window);
}

}  // namespace

// 24 bytes cover the 8-byte PNG signature, the 4-byte chunk length, the "IHDR" type and the two
// 4-byte fields for width and height. The first chunk must be IHDR, or nothing is read.
std::optional<std::pair<int, int>> pngSize(const fs::path& file) {
    const std::string bytes = readText(file);
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 24 || bytes.compare(0, 8, signature, 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    // Builds a big-endian 32-bit value, most significant byte first. The unsigned char cast stops
    // bytes of 0x80 and above from sign-extending. Example: bytes 00 00 04 00 give 1024.
    const auto be32 = [&](std::size_t at) {
        int value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return std::make_pair(be32(16), be32(20));
}

// The order matters. First the cookie and the authority file are made, then Xvfb is spawned with a
// pipe for -displayfd, then its display number is read. Only then can the entry for that display
// be added, because the number is not known earlier.
XDisplay::XDisplay(int width, int height) {
    // The server only lets in clients that show this cookie; with -nolisten tcp it is reachable
    // through its local socket alone.
    std::random_device random;
    // Each byte takes the low 8 bits of one random_device draw.
    for (unsigned char& byte : cookie_)
        byte = static_cast<unsigned char>(random());
    authority_ = (dir_.path() / "Xauthority").string();
    // The authority file exists, empty, before xauth adds to it and before Xvfb is pointed at it
    // with -auth.
    writeFile(authority_, "");
    // The server reads every cookie of its authority file whatever display it names; the
    // entry for the real display number is added once the server has chosen it.
    if (run({"xauth", "-q", "-f", authority_, "add", ":0", ".", hexOf(cookie_)}) != 0)
        throw std::runtime_error("Xvfb fixture: xauth failed");

    // Xvfb inherits the write end, ready[1], and writes its display number there. That is why it
    // is passed by number in the arguments. The read end gets FD_CLOEXEC, so the server does not
    // hold it too.
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::runtime_error("Xvfb fixture: pipe failed");
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    const std::string log = (dir_.path() / "xvfb.log").string();
    // Example: 1024 by 768 gives "1024x768x24".
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> words = {"Xvfb",      "-displayfd", std::to_string(ready[1]),
                                      "-screen",   "0",          screen,
                                      "-nolisten", "tcp",        "-auth",
                                      authority_,  "-noreset"};
    // argv points into `words`, which stays in scope past posix_spawnp.
    std::vector<char*> argv = pointers(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null. Standard output goes to xvfb.log, which is truncated on
    // each start. That log text is put into the exception when the server does not come up.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The file actions run in order, so the open of stdout must come before this dup2, which makes
    // stderr a copy of the log descriptor.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp looks for Xvfb on PATH. It returns an error number instead of setting errno.
    const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The parent's write end was closed just above. So if Xvfb dies without writing, read sees end
    // of file and the loop stops at once instead of waiting out the 15 seconds.
    if (spawned != 0) {
        ::close(ready[0]);
        throw std::runtime_error("Xvfb fixture: cannot start Xvfb");
    }
    pid_ = pid;

    // Xvfb writes its display number once it accepts connections.
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd waiting{ready[0], POLLIN, 0};
        // poll gives 0 after 100 ms with no data, and the loop condition then checks the deadline
        // again. A poll error also just retries.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char buffer[16];
        const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
        // 0 means end of file: every write end is closed, usually because Xvfb exited.
        if (got <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    // Without a complete line the server is killed and reaped here. pid_ goes back to -1 so that
    // no later cleanup acts on it.
    if (number.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("Xvfb fixture: Xvfb did not start:\n" + readText(log));
    }
    // Example: "3\n" becomes ":3".
    name_ = ":" + number.substr(0, number.find('\n'));
    // name_ is set by now, so run hands this xauth call DISPLAY and XAUTHORITY for the new server.
    if (run({"xauth", "-q", "-f", authority_, "add", name_, ".", hexOf(cookie_)}) != 0)
        throw std::runtime_error("Xvfb fixture: xauth failed");
}

XDisplay::~XDisplay() {
    // pid_ is -1 when no server was started. Otherwise the server gets SIGTERM and up to five
    // seconds to exit, after which waitWithDeadline kills it.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    waitWithDeadline(pid_, Clock::now() + std::chrono::seconds(5));
}

std::vector<std::string> XDisplay::environment() const {
    return {"DISPLAY=" + name_, "XAUTHORITY=" + authority_};
}

// Both pipe ends are O_CLOEXEC. The dup2 action gives the child a non-close-on-exec copy as its
// stdout, so the child keeps only that one descriptor of the pipe.
int XDisplay::run(const std::vector<std::string>& command, std::string* out) const {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("Xvfb fixture: pipe failed");
    // The command is copied because pointers needs strings it can take non-const data from.
    std::vector<std::string> words = command;
    std::vector<char*> argv = pointers(words);
    // While name_ is still empty, as for the first xauth call in the constructor, the tool gets
    // the unchanged environment with no DISPLAY override.
    std::vector<std::string> variables =
        environmentWith(name_.empty() ? std::vector<std::string>{} : environment());
    std::vector<char*> envp = pointers(variables);
    // The stderr of every tool is appended to one shared log. screenshot quotes that whole log in
    // its exception.
    const std::string errors = (dir_.path() / "tool-errors.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    // The parent's copy of the write end is closed before this point. End of file on the read end
    // therefore comes when the child, and anything that inherited its stdout, closes it.
    if (spawned != 0) {
        ::close(output[0]);
        throw std::runtime_error("Xvfb fixture: cannot start " + command.front());
    }
    // One deadline covers both reading and waiting. A tool that keeps stdout open past 20 seconds
    // ends the read loop, and waitWithDeadline then finds the deadline passed and kills it at
    // once.
    const auto deadline = Clock::now() + kToolLimit;
    std::string text;
    // Output is read before waiting. A child that writes more than the pipe holds would otherwise
    // block forever while this process waits for it to exit.
    while (Clock::now() < deadline) {
        pollfd waiting{output[0], POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    // Output is drained even when `out` is null, so the pipe never fills and stalls the tool.
    if (out != nullptr)
        *out = std::move(text);
    return waitWithDeadline(pid, deadline);
}

std::vector<XWindow> XDisplay::findWindows(const WindowQuery& query,
                                           std::chrono::milliseconds timeout) const {
    // --all: xdotool ORs the conditions unless told otherwise.
    std::vector<std::string> command = {"xdotool", "search", "--all", "--onlyvisible"};
    // A pid of 0 adds no --pid condition.
    if (query.pid != 0) {
        command.push_back("--pid");
        command.push_back(std::to_string(query.pid));
    }
    command.push_back("--name");
    // An empty regex becomes ".*", so a --name condition is always present and any title matches.
    command.push_back(query.nameRegex.empty() ? std::string(".*") : query.nameRegex);
    const auto deadline = Clock::now() + timeout;
    // Each pass runs xdotool once, so at least one search happens even with a zero timeout. A run
    // that exits non-zero counts as no windows, and the search is repeated every 100 ms until the
    // deadline.
    for (;;) {
        std::string out;
        std::vector<XWindow> windows;
        if (run(command, &out) == 0) {
            std::istringstream lines(out);
            // Reads whitespace-separated decimal ids and stops at the first token that is not a
            // number.
            for (XWindow window = 0; lines >> window;)
                windows.push_back(window);
        }
        if (!windows.empty() || Clock::now() >= deadline)
            return windows;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<XWindow> XDisplay::findWindow(const WindowQuery& query,
                                            std::chrono::milliseconds timeout) const {
    const std::vector<XWindow> windows = findWindows(query, timeout);
    if (windows.empty())
        return std::nullopt;
    // The first id in the order xdotool printed them.
    return windows.front();
}

bool XDisplay::isVisible(XWindow window) const {
    std::string out;
    // Lists every visible window and looks for this id among them. A failed run counts as not
    // visible.
    if (run({"xdotool", "search", "--onlyvisible", "--name", ".*"}, &out) != 0)
        return false;
    std::istringstream lines(out);
    for (XWindow listed = 0; lines >> listed;) {
        if (listed == window)
            return true;
    }
    return false;
}

WindowGeometry XDisplay::geometry(XWindow window) const {
    std::string out;
    // --shell prints NAME=value lines. Only X, Y, WIDTH and HEIGHT are kept; other names are
    // ignored, and missing ones stay 0.
    if (run({"xdotool", "getwindowgeometry", "--shell", windowId(window)}, &out) != 0)
        throw std::runtime_error("Xvfb fixture: no geometry for window " + windowId(window));
    WindowGeometry geometry;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        // std::stoi throws if a value does not begin with a number.
        const int value = std::stoi(line.substr(equals + 1));
        if (name == "X")
            geometry.x = value;
        else if (name == "Y")
            geometry.y = value;
        else if (name == "WIDTH")
            geometry.width = value;
        else if (name == "HEIGHT")
            geometry.height = value;
    }
    return geometry;
}

void XDisplay::click(XWindow window, int x, int y, int count) const {
    // The coordinates are relative to the window. Button 1 is clicked `count` times with 60 ms
    // between clicks.
    if (run({"xdotool", "mousemove", "--window", windowId(window), std::to_string(x),
             std::to_string(y), "click", "--repeat", std::to_string(count), "--delay", "60",
             "1"}) != 0)
        throw std::runtime_error("Xvfb fixture: xdotool could not click");
}

// Two separate runs. The pointer moves to (1,1) inside the window first. If that fails, the ||
// skips typing and the call throws.
void XDisplay::key(XWindow window, const std::string& keys) const {
    // Without a window manager the keyboard focus follows the pointer.
    if (run({"xdotool", "mousemove", "--window", windowId(window), "1", "1"}) != 0 ||
        run({"xdotool", "key", keys}) != 0)
        throw std::runtime_error("Xvfb fixture: xdotool could not type " + keys);
}

void XDisplay::closeWindow(XWindow window) const {
    // Xlib keeps a copy of the cookie for the connections this process opens from now on.
    char protocol[] = "MIT-MAGIC-COOKIE-1";
    std::array<unsigned char, 16> cookie = cookie_;
    ::XSetAuthorization(protocol, static_cast<int>(std::strlen(protocol)),
                        reinterpret_cast<char*>(cookie.data()), static_cast<int>(cookie.size()));
    // The display is opened by this fixture's own name, so this process's DISPLAY is not used.
    Display* display = ::XOpenDisplay(name_.c_str());
    if (display == nullptr)
        throw std::runtime_error("Xvfb fixture: cannot open display " + name_);
    // This is the WM_PROTOCOLS client message layout: 32-bit format, the protocol atom in l[0] and
    // a timestamp in l[1].
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = ::XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(::XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, XSendEvent delivers the event to the client that created the
    // window, whatever events it has selected.
    const Status sent = ::XSendEvent(display, window, False, NoEventMask, &event);
    ::XSync(display, False);
    ::XCloseDisplay(display);
    // XSync flushed the request before the connection closed. A zero status only means the event
    // could not be converted for sending; it does not confirm that the window closed.
    if (sent == 0)
        throw std::runtime_error("Xvfb fixture: could not ask window " + windowId(window) +
                                 " to close");
}

std::optional<std::string> XDisplay::clipboardText() const {
    return selectionText("clipboard");
}

std::optional<std::string> XDisplay::primarySelectionText() const {
    return selectionText("primary");
}

std::optional<std::string> XDisplay::selectionText(const std::string& selection) const {
    std::string out;
    // xclip asks the selection owner for UTF8_STRING. A non-zero exit gives nullopt. A successful
    // run returns its output unchanged, and that output may be empty.
    if (run({"xclip", "-selection", selection, "-target", "UTF8_STRING", "-out"}, &out) != 0)
        return std::nullopt;
    return out;
}

void XDisplay::screenshot(XWindow window, const fs::path& file) const {
    fs::create_directories(file.parent_path());
    std::error_code ignored;
    // The old file is removed first. Otherwise, if import exits 0 without writing, pngSize would
    // accept an earlier picture.
    fs::remove(file, ignored);
    // Without time stamps, two pictures of the same pixels are the same bytes.
    if (run({"import", "-silent", "-window", windowId(window), "-define",
             "png:exclude-chunk=date,time", "png:" + file.string()}) != 0 ||
        !pngSize(file))
        throw std::runtime_error("Xvfb fixture: screenshot of window " + windowId(window) +
                                 " failed:\n" + readText(dir_.path() / "tool-errors.log"));
}

}  // namespace dorevodar::testing
