// PatchError: every failure of the program's own making, carrying one complete Chinese
// sentence (UTF-8) and, optionally, the diagnostic code it is reported under.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorevodar {

class PatchError : public std::runtime_error {
public:
    // message: UTF-8 sentence shown to the user; diagnosticCode stays empty.
    explicit PatchError(const char* message) : std::runtime_error(message) {}
    explicit PatchError(const std::string& message) : std::runtime_error(message) {}
    // message: UTF-8 sentence; code: a diagnostic code such as u"DL-I001".
    PatchError(const char* message, std::u16string code)
        : std::runtime_error(message), diagnosticCode(std::move(code)) {}
    PatchError(const std::string& message, std::u16string code)
        : std::runtime_error(message), diagnosticCode(std::move(code)) {}
    PatchError(const PatchError&) = default;
    PatchError& operator=(const PatchError&) = default;
    ~PatchError() override = default;

    std::u16string diagnosticCode;
};

// Throws a PatchError whose text is `clause` + "；系统错误码=" + `code` in unsigned decimal.
[[noreturn]] void throwSystemError(std::string_view clause, std::uint32_t code);

}  // namespace dorevodar
