// Makes the TLS set-up callback of every request throw for the life of the object, the way a
// failed allocation inside it would.
#pragma once

#include <new>

#include "net/curl_common.h"

namespace dorevodar::testing {

struct FailingTlsSetUp {
    FailingTlsSetUp() {
        curl::setTlsSetupHookForTesting([] { throw std::bad_alloc(); });
    }
    ~FailingTlsSetUp() { curl::setTlsSetupHookForTesting(nullptr); }
    FailingTlsSetUp(const FailingTlsSetUp&) = delete;
    FailingTlsSetUp& operator=(const FailingTlsSetUp&) = delete;
};

}  // namespace dorevodar::testing
