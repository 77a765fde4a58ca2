// The helper program for tests: the helper's own logic with short time limits and a pause after
// a chosen transaction state, so that a test can kill it exactly there.
//   TOLLANE_TEST_HELPER_PARENT_EXIT_MS, TOLLANE_TEST_HELPER_READY_MS   the two waits
//   TOLLANE_TEST_HELPER_STOP_AFTER=STATE    sleep for ever right after STATE was written
//                                           (or "CommittedRecord" after committed.record)
//   TOLLANE_TEST_HELPER_PAUSED_FILE=PATH    with STOP_AFTER: STATE is written to PATH once the
//                                           pause begins (a test that polls the state file
//                                           itself would hold it open while the helper replaces
//                                           it, which Windows refuses)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/text.h"
#include "helper/run_helper.h"

namespace {

std::chrono::milliseconds limit(const char* name, std::chrono::milliseconds fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::chrono::milliseconds(std::stoll(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dorevodar;
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += u' ';
        commandLine += utf8ToUtf16(argv[i]).value_or(u"?");
    }
    HelperSettings settings;
    settings.parentExitLimit = limit("TOLLANE_TEST_HELPER_PARENT_EXIT_MS", settings.parentExitLimit);
    settings.readyLimit = limit("TOLLANE_TEST_HELPER_READY_MS", settings.readyLimit);
    settings.restoreRetryPause = std::chrono::milliseconds(10);
    settings.showErrorBox = [](std::u16string_view caption, std::u16string_view text) {
        std::cerr << logTextToUtf8(caption) << ": " << logTextToUtf8(text) << std::endl;
        return false;
    };
    const char* stopAfter = std::getenv("TOLLANE_TEST_HELPER_STOP_AFTER");
    if (stopAfter != nullptr) {
        const std::u16string stop = utf8ToUtf16(stopAfter).value_or(u"");
        const char* pausedFile = std::getenv("TOLLANE_TEST_HELPER_PAUSED_FILE");
        const std::string paused = pausedFile != nullptr ? pausedFile : "";
        settings.afterState = [stop, paused, name = std::string(stopAfter)](
                                  std::u16string_view state) {
            if (state != stop)
                return;
            if (!paused.empty())
                std::ofstream(paused, std::ios::binary) << name;
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        };
    }
    return runHelper(commandLine, settings);
}
