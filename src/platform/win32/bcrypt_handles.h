// Scoped BCrypt handles shared by the Windows cryptography code: an algorithm provider and a key.
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace dorevodar::platform::win32 {

// An algorithm provider opened on construction; get() is null when it could not be opened.
class AlgorithmProvider {
  public:
    explicit AlgorithmProvider(const wchar_t* algorithm, ULONG flags = 0) {
        if (::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags) < 0)
            handle_ = nullptr;
    }
    AlgorithmProvider(const AlgorithmProvider&) = delete;
    AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
    ~AlgorithmProvider() {
        if (handle_ != nullptr)
            ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    BCRYPT_ALG_HANDLE get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A key filled in through out(); destroyed with the object.
class KeyHandle {
  public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (handle_ != nullptr)
            ::BCryptDestroyKey(handle_);
    }
    BCRYPT_KEY_HANDLE* out() { return &handle_; }
    BCRYPT_KEY_HANDLE get() const { return handle_; }

  private:
    BCRYPT_KEY_HANDLE handle_ = nullptr;
};

}  // namespace dorevodar::platform::win32
