// The console of a program that runs without a window: whether its output is a terminal, how
// wide that terminal is, and Ctrl-C turned into a request to stop instead of an abrupt end.
#pragma once

#include <atomic>

namespace dorevodar::platform {

// True when standard output is a terminal (a live progress line can be redrawn in place).
bool standardOutputIsTerminal();

// Columns of the terminal on standard output; 0 when unknown.
unsigned terminalColumns();

// From now on an interrupt (Ctrl-C) or a termination request sets `stop` instead of ending the
// process; `stop` must live until the process ends. Returns false when the handlers could not be
// installed.
bool stopOnInterrupt(std::atomic<bool>& stop);

// The signal that set the flag: 2 for an interrupt, 15 for a termination request, 0 for none.
int stopSignal();

}  // namespace dorevodar::platform
