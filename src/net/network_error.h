// What one failed (or finished) request attempt observed, and the exceptions that carry it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dorevodar {

struct NetworkFailure {
    std::u16string stage;
    std::u16string host;
    std::uint32_t systemError = 0;    // WinHTTP-compatible error code; 0 = none
    std::uint32_t securityFlags = 0;  // TLS/certificate failure flags; 0 = none
    std::uint32_t httpStatus = 0;     // 0 = no status received
    std::uint64_t serverWaitSeconds = 0;
    std::u16string connectionMode;
    std::u16string actualPath;
    std::u16string lastObservation;
    std::uint64_t requestMs = 0;
    std::uint64_t lastStageMs = 0;
    std::uint32_t attempt = 0;
    std::u16string requestId;
    std::u16string outcome;
    bool serverWaitFlag = false;
    std::u16string stageTimings;
    std::u16string attemptStartUtc;
    std::u16string objectKind;
    std::u16string addressPolicy;
    std::u16string connectionAddress;
    std::u16string component;
    std::uint32_t componentError = 0;  // the transport's own error code (libcurl CURLcode)
};

// A failed network request. The message never varies; the detail is in `failure`.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(NetworkFailure record)
        : std::runtime_error("下载操作失败（详见中文诊断）"), failure(std::move(record)) {}
    NetworkFailure failure;
};

// A request that ended on an HTTP status without a system error.
class HttpStatusError : public NetworkError {
public:
    explicit HttpStatusError(NetworkFailure record)
        : NetworkError(std::move(record)), status(failure.httpStatus) {}
    std::uint32_t status;
};

// WinHTTP-compatible error codes that the transports report in NetworkFailure::systemError.
namespace neterr {
inline constexpr std::uint32_t kTimeout = 12002;
inline constexpr std::uint32_t kInternalError = 12004;
inline constexpr std::uint32_t kNameNotResolved = 12007;
inline constexpr std::uint32_t kOperationCancelled = 12017;
inline constexpr std::uint32_t kCannotConnect = 12029;
inline constexpr std::uint32_t kConnectionError = 12030;
inline constexpr std::uint32_t kSecureFailure = 12175;
}  // namespace neterr

// Secure-failure flags (the values the failure classification reads).
namespace secflag {
inline constexpr std::uint32_t kRevocationCheckFailed = 0x1;
inline constexpr std::uint32_t kCertRevoked = 0x4;
inline constexpr std::uint32_t kUntrustedRoot = 0x8;
inline constexpr std::uint32_t kWrongName = 0x10;
inline constexpr std::uint32_t kDateInvalid = 0x20;
}  // namespace secflag

}  // namespace dorevodar
