// Processes, events, pipes and inherited handles, for the self-update handoff. A handle is known
// to portable code only by its number: the value a child finds it under and that travels on a
// command line (a descriptor on POSIX, a HANDLE value on Windows).
#pragma once

#include <cstdint>
#include <utility>

namespace dorevodar::platform {

using HandleNumber = std::uint64_t;
// The number that names no handle.
inline constexpr HandleNumber kNoHandle = ~HandleNumber{0};

// Closes a handle of this process; errors are of no interest to the callers.
void closeHandle(HandleNumber number);

// A handle closed on destruction. Move-only.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HandleNumber number) : number_(number) {}
    OwnedHandle(OwnedHandle&& other) noexcept : number_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    bool valid() const { return number_ != kNoHandle; }
    HandleNumber number() const { return number_; }
    // Gives the handle up without closing it.
    HandleNumber release() { return std::exchange(number_, kNoHandle); }
    void reset(HandleNumber number = kNoHandle) {
        if (number_ != kNoHandle)
            closeHandle(number_);
        number_ = number;
    }

  private:
    HandleNumber number_ = kNoHandle;
};

}  // namespace dorevodar::platform
