#include "selfupdate/self_update_context.h"

namespace dorevodar {

SelfUpdateContext::SelfUpdateContext(std::u16string_view updaterDirectory,
                                     std::u16string_view /*commandLine*/)
    : installDirectory_(updaterDirectory) {}

void SelfUpdateContext::settlePendingUpdate() {
    // Nothing can be pending: no self-update transaction is ever started by this build.
}

bool SelfUpdateContext::checkAndHandOff(RequestEngine& /*engine*/, const ProgressSink& /*progress*/,
                                        CancelFlag /*cancel*/, bool userStarted) {
    // A run the user started asks for a fresh attempt: earlier hold-backs and their notice go.
    if (userStarted) {
        noAutoRetry_ = false;
        notice_.clear();
    }
    return false;
}

}  // namespace dorevodar
