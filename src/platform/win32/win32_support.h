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

// The text a Windows call writes into a caller's buffer, for the calls that return the length
// written, or the size they need (terminator included) when the buffer is too small, or 0 on
// failure. The buffer grows to the size asked for, a few times at most (the text may grow
// between two calls). nullopt when the call returns 0, with its error left for GetLastError
// (ERROR_SUCCESS first, so a call that writes an empty text leaves that), and when the text keeps
// growing, with ERROR_FILENAME_EXCED_RANGE.
template <typename Call>
std::optional<std::wstring> growingText(Call call, std::size_t initialSize = MAX_PATH) {
    std::wstring buffer(initialSize, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
}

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
