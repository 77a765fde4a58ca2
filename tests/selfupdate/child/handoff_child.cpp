// A child process for the handoff tests. Its arguments are a list of commands run in order:
//   fds FILE             write "NUMBER TARGET" for every open descriptor, then "cwd DIR" and
//                        "env VALUE" (of TOLLANE_HANDOFF_PROBE) into FILE
//   set N                take over the inherited event N and set it
//   expect N TOKEN       read TOKEN from the inherited pipe end N (exit 21 when it differs)
//   spawn-waiter N       start a copy of this program that inherits a handle to this process
//                        and the event N, and sets N once this process has ended
//   wait-parent P N      the copy's part: wait for process P to end, then set the event N
//   exit CODE            end with CODE
//   sleep                sleep until killed
// A failed command ends the program with 30 or more.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/process.h"
#include "selfupdate/process_handoff.h"

namespace {

using namespace dorevodar;

std::uint64_t number(const std::string& text) { return std::stoull(text); }

#ifndef _WIN32
void listDescriptors(const std::string& file) {
    std::vector<std::string> lines;
    // The iterator's own descriptor shows up as a link to this very directory.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string target = std::filesystem::read_symlink(entry.path()).string();
        if (target.starts_with("/proc/") && target.ends_with("/fd"))
            continue;
        lines.push_back(entry.path().filename().string() + " " + target);
    }
    const char* probe = std::getenv("TOLLANE_HANDOFF_PROBE");
    std::ofstream out(file);
    for (const auto& line : lines)
        out << line << '\n';
    out << "cwd " << std::filesystem::current_path().string() << '\n';
    out << "env " << (probe != nullptr ? probe : "<unset>") << '\n';
    if (!out.flush())
        std::exit(31);
}
#endif

void expectToken(std::uint64_t pipe, const std::string& token) {
    const platform::OwnedHandle readEnd = handleFromNumber(pipe);
    std::string got;
    while (got.size() < token.size()) {
        char buffer[64];
        std::size_t done = 0;
        if (platform::readHandle(readEnd.number(), buffer,
                                 std::min(sizeof buffer, token.size() - got.size()), done) != 0 ||
            done == 0)
            break;
        got.append(buffer, done);
    }
    if (got != token)
        std::exit(21);
}

void spawnWaiter(const std::string& self, std::uint64_t eventNumber) {
    const platform::OwnedHandle event = handleFromNumber(eventNumber);
    const platform::HandleResult me = platform::currentProcessHandle();
    if (me.error != 0)
        std::exit(32);
    const platform::OwnedHandle parent(me.handle);
    const std::string arguments =
        "wait-parent " + std::to_string(parent.number()) + " " + std::to_string(event.number());
    const auto program = utf8ToUtf16(self);
    const auto directory = utf8ToUtf16(std::filesystem::current_path().string());
    const auto words = utf8ToUtf16(arguments);
    if (!program || !directory || !words)
        std::exit(33);
    startRestrictedProcess(*program, *directory, *words, {&parent, &event});
}

int waitForParent(std::uint64_t parentNumber, std::uint64_t eventNumber) {
    const platform::OwnedHandle parent = handleFromNumber(parentNumber);
    const platform::OwnedHandle event = handleFromNumber(eventNumber);
    const auto waited = platform::waitForAny({parent.number()}, std::chrono::seconds(60));
    if (waited.status != platform::WaitResult::Status::Signalled)
        return 22;
    return setEvent(event) ? 0 : 34;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string command = argv[i];
            const auto next = [&]() -> std::string {
                if (i + 1 >= argc)
                    std::exit(35);
                return argv[++i];
            };
            if (command == "fds") {
#ifdef _WIN32
                return 38;  // no /proc to list the descriptors from
#else
                listDescriptors(next());
#endif
            } else if (command == "set") {
                const platform::OwnedHandle event = handleFromNumber(number(next()));
                if (!setEvent(event))
                    return 20;
            } else if (command == "expect") {
                const std::uint64_t pipe = number(next());
                expectToken(pipe, next());
            } else if (command == "spawn-waiter") {
                spawnWaiter(argv[0], number(next()));
            } else if (command == "wait-parent") {
                const std::uint64_t parent = number(next());
                return waitForParent(parent, number(next()));
            } else if (command == "exit") {
                return std::stoi(next());
            } else if (command == "sleep") {
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            } else {
                return 36;
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 37;
    }
}
