// The updater without a window (tollane-update): one update run of the install directory on the
// console, for servers and scripts. It runs the same update session as the windowed updater,
// with the same CDN host and release key, and shows the session's messages as terminal lines.
// It has no self-update of its own, but it holds the install directory's session lock for the
// whole run, as Tollane.exe does, so that the two never work on one directory at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "net/connection_mode.h"
#include "session/update_session.h"

namespace dorevodar {

// Exit codes of tollane-update. An interrupted run ends with 128 + the signal (130 for Ctrl-C).
inline constexpr int kHeadlessSucceeded = 0;
inline constexpr int kHeadlessFailed = 1;
inline constexpr int kHeadlessUsage = 2;
inline constexpr int kHeadlessInterrupted = 130;

extern const char kHeadlessUsageText[];

struct HeadlessOptions {
    // The install directory; empty: the directory of the program itself.
    std::u16string directory;
    // Print every network report of the run.
    bool verbose = false;
    // Start the game after a successful run.
    bool launch = false;
    // The connection mode; unset: the one remembered for the installation, else "direct".
    std::optional<ConnectionMode> mode;
    bool help = false;
};

class HeadlessUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// arguments: the command line without the program name. Throws HeadlessUsageError.
HeadlessOptions parseHeadlessArguments(const std::vector<std::string>& arguments);

// Where the run is shown, and how it is stopped.
struct HeadlessConsole {
    std::ostream& out;  // progress, network reports, the outcome
    std::ostream& err;  // failures
    // Standard output is a terminal: the progress is one line redrawn in place.
    bool terminal = false;
    // Width of that terminal in columns; 0 when unknown.
    unsigned columns = 0;
    // Set (by the interrupt handler) to stop the run the designed way.
    std::atomic<bool>* stop = nullptr;
};

// One run with `options`. config: the session's settings (the build's by default; its install
// directory is replaced by the options' directory). Returns an exit code above.
int runHeadlessUpdate(const HeadlessOptions& options, SessionConfig config,
                      HeadlessConsole& console);

// One progress record as a line: the stage, the current object, and for a byte count
// "x.xx MB / y.yy MB (p%)".
std::u16string formatProgressLine(const Progress& progress);

// Terminal columns the text takes: two for East Asian wide and full-width characters, none for
// control characters and the second half of a surrogate pair, one otherwise.
unsigned displayWidth(std::u16string_view text);
// The longest prefix of `text` that takes at most `columns` columns (a pair is never split).
std::u16string_view fitToColumns(std::u16string_view text, unsigned columns);

}  // namespace dorevodar
