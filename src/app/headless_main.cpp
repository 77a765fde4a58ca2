// tollane-update: the updater without a window. See app/headless_updater.h.
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "app/headless_updater.h"
#include "platform/console.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
    using namespace dorevodar;
    platform::prepareProcess();
    std::vector<std::string> arguments = platform::commandLineArguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());  // the program's own name
    HeadlessOptions options;
    try {
        options = parseHeadlessArguments(arguments);
    } catch (const HeadlessUsageError& error) {
        std::cerr << "tollane-update: " << error.what() << "\n" << kHeadlessUsageText;
        return kHeadlessUsage;
    }
    if (options.help) {
        std::cout << kHeadlessUsageText;
        return kHeadlessSucceeded;
    }

    // Ctrl-C asks the run to stop the way the window's cancel button does: at the next point
    // where it may, with the install directory left whole.
    static std::atomic<bool> stop{false};
    platform::stopOnInterrupt(stop);

    HeadlessConsole console{std::cout, std::cerr, platform::standardOutputIsTerminal(),
                            platform::terminalColumns(), &stop};
    const int code = runHeadlessUpdate(options, SessionConfig{}, console);
    if (code == kHeadlessInterrupted && platform::stopSignal() != 0)
        return 128 + platform::stopSignal();
    return code;
}
