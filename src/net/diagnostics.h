// Failure classification into diagnostic codes, and the diagnostic report of one attempt.
#pragma once

#include <cstdint>
#include <string>

#include "net/network_error.h"

namespace dorevodar {

// The result of classifyFailure: a table row's code, title and advice, and whether the failure is
// marked retryable.
struct DiagnosticCode {
    std::u16string code;
    std::u16string title;
    std::u16string advice;
    bool retryable = false;
};

// Windows version data from queryOsVersion; the version fields are meaningful only when valid is
// true, while processorArchitecture is filled regardless.
struct OsVersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint16_t servicePackMajor = 0;
    std::uint16_t processorArchitecture = 0;
    bool valid = false;
};

DiagnosticCode classifyFailure(const NetworkFailure& failure);
OsVersionInfo queryOsVersion();
bool isWindows81OrLater(const OsVersionInfo& os);
bool isWindows11(const OsVersionInfo& os);
std::u16string describeWindows(const OsVersionInfo& os);
std::u16string buildDiagnosticReport(const NetworkFailure& failure, const OsVersionInfo& os);

}  // namespace dorevodar
