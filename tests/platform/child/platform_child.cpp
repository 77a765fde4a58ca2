// A child process for the Windows platform tests. Its arguments are commands run in order:
//   set N          take over the inherited event N and set it
//   write N TEXT   take over the inherited pipe end N and write TEXT into it (nothing happens
//                  when N is no open handle here)
//   args N         write the words after "args N" (each followed by a newline, in UTF-8 as the
//                  platform gives them) into pipe end N and end
//   exit CODE      end with CODE
//   sleep          sleep until killed
// A failed command ends the program with 30 or more.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
    using namespace dorevodar::platform;
    const std::vector<std::string> words = commandLineArguments(argc, argv);
    const std::size_t count = words.size();
    for (std::size_t i = 1; i < count; ++i) {
        const std::string& command = words[i];
        if (command == "set" && i + 1 < count) {
            const HandleNumber event = std::stoull(words[++i]);
            if (adoptInheritedHandle(event) != 0)
                return 30;
            if (signalEvent(event) != 0)
                return 31;
        } else if (command == "write" && i + 2 < count) {
            const HandleNumber pipe = std::stoull(words[++i]);
            const std::string text = words[++i];
            if (adoptInheritedHandle(pipe) == 0) {
                std::size_t done = 0;
                writeHandle(pipe, text.data(), text.size(), done);
            }
        } else if (command == "args" && i + 1 < count) {
            const HandleNumber pipe = std::stoull(words[++i]);
            std::string text;
            for (++i; i < count; ++i)
                text += words[i] + "\n";
            std::size_t done = 0;
            if (writeHandle(pipe, text.data(), text.size(), done) != 0 || done != text.size())
                return 32;
            return 0;
        } else if (command == "exit" && i + 1 < count) {
            return std::atoi(words[++i].c_str());
        } else if (command == "sleep") {
            for (;;)
                sleepMs(1000);
        } else {
            return 33;
        }
    }
    return 0;
}
