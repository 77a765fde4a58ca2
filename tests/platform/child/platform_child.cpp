// A child process for the Windows platform tests. Its arguments are commands run in order:
//   set N          take over the inherited event N and set it
//   write N TEXT   take over the inherited pipe end N and write TEXT into it (nothing happens
//                  when N is no open handle here)
//   args N         write the words after "args N" (each followed by a newline) into pipe end N
//                  and end
//   exit CODE      end with CODE
//   sleep          sleep until killed
// A failed command ends the program with 30 or more.
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    using namespace dorevodar::platform;
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "set" && i + 1 < argc) {
            const HandleNumber event = std::stoull(argv[++i]);
            if (adoptInheritedHandle(event) != 0)
                return 30;
            if (signalEvent(event) != 0)
                return 31;
        } else if (command == "write" && i + 2 < argc) {
            const HandleNumber pipe = std::stoull(argv[++i]);
            const std::string text = argv[++i];
            if (adoptInheritedHandle(pipe) == 0) {
                std::size_t done = 0;
                writeHandle(pipe, text.data(), text.size(), done);
            }
        } else if (command == "args" && i + 1 < argc) {
            const HandleNumber pipe = std::stoull(argv[++i]);
            std::string text;
            for (++i; i < argc; ++i)
                text += std::string(argv[i]) + "\n";
            std::size_t done = 0;
            if (writeHandle(pipe, text.data(), text.size(), done) != 0 || done != text.size())
                return 32;
            return 0;
        } else if (command == "exit" && i + 1 < argc) {
            return std::atoi(argv[++i]);
        } else if (command == "sleep") {
            for (;;)
                sleepMs(1000);
        } else {
            return 33;
        }
    }
    return 0;
}
