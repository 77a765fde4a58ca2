// What the Windows implementations of the platform services share: UTF-16 text as the API's
// wchar_t strings, native paths in the "\\?\" form, and a scoped handle.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_error.h"

namespace dorevodar::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wchar_t is a UTF-16 unit");

inline std::wstring wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline std::u16string utf16(std::wstring_view text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

inline SystemError lastError() {
    return static_cast<SystemError>(::GetLastError());
}

// The path as the file API takes it: "/" turned into "\", and an absolute path (a relative one is
// made absolute against the current directory first) in the "\\?\" form, with "." and ".."
// components and repeated separators resolved here because the system then no longer does it.
// That form lifts the 260-unit limit and keeps a name exactly as given: a trailing dot or blank
// (the staged "<name>.part." for instance) is not stripped. nullopt for an empty path, an
// embedded NUL or a current directory that cannot be read.
std::optional<std::wstring> win32Path(std::u16string_view path);

// The parent directory of a path made by win32Path (its root stays itself).
std::wstring parentOf(const std::wstring& path);

// A kernel handle closed on scope exit; INVALID_HANDLE_VALUE and null mean none.
class ScopedHandle {
  public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid())
            ::CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// HandleNumber <-> HANDLE: the number is the handle's value.
inline HANDLE toHandle(std::uint64_t number) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
}
inline std::uint64_t toNumber(HANDLE handle) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace dorevodar::platform::win32
