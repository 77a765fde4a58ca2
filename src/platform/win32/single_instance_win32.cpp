// Windows single-instance guard: the named mutex "Local\Tollane.SingleInstance", created owned.
// The system destroys it with the last handle, so a process that dies however it dies leaves
// no stale lock; the handle is not inheritable, so no started program keeps it alive.
#include "platform/win32/single_instance_win32.h"

#include "platform/win32/win32_support.h"

namespace dorevodar::platform {

struct SingleInstanceAccess {
    static OwnedHandle& lock(SingleInstanceGuard& guard) { return guard.lock_; }
};

SingleInstanceGuard::Result acquireSingleInstanceMutex(SingleInstanceGuard& guard,
                                                       std::u16string_view name) {
    guard.release();
    if (name.empty() || name.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string_view::npos)
        return SingleInstanceGuard::Result::failed;
    const std::wstring fullName = L"Local\\" + win32::wide(name);
    const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, fullName.c_str());
    if (mutex == nullptr)
        return SingleInstanceGuard::Result::failed;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return SingleInstanceGuard::Result::alreadyRunning;
    }
    SingleInstanceAccess::lock(guard).reset(win32::toNumber(mutex));
    return SingleInstanceGuard::Result::acquired;
}

SingleInstanceGuard::Result SingleInstanceGuard::acquire() {
    return acquireSingleInstanceMutex(*this, kSingleInstanceName);
}

}  // namespace dorevodar::platform
