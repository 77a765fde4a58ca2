// SelfUpdateContext: the self-update state of one updater process. The update session calls it
// before the game check: once per process to settle what an earlier self-update left behind,
// and in every run to check the updater's own release channel.
//
// This build does not publish its own updater channel yet: settling finds nothing to do, the
// channel check never hands off, and the notice stays empty. The operations keep their final
// signatures so that the session does not change when the channel arrives.
#pragma once

#include <string>
#include <string_view>

#include "core/progress.h"
#include "net/request_engine.h"

namespace dorevodar {

class SelfUpdateContext {
  public:
    // updaterDirectory: the directory of the running updater; commandLine: the text after the
    // program name.
    SelfUpdateContext(std::u16string_view updaterDirectory, std::u16string_view commandLine);

    // Settles an interrupted self-update; returns normally when the updater may go on.
    void settlePendingUpdate();

    // Checks the updater's release channel. engine: the run's request engine; progress: may be
    // empty; cancel: the run's flag or null; userStarted: the run was started by the user.
    // Returns true when the updater has handed over to the helper and must close.
    bool checkAndHandOff(RequestEngine& engine, const ProgressSink& progress, CancelFlag cancel,
                         bool userStarted);

    // One sentence for the user, shown before the game check; empty when there is nothing to say.
    const std::u16string& notice() const { return notice_; }

    const std::u16string& installDirectory() const { return installDirectory_; }

  private:
    std::u16string installDirectory_;
    bool noAutoRetry_ = false;
    std::u16string notice_;
};

}  // namespace dorevodar
