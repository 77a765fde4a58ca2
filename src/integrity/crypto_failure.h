// Turns a failure status of the cryptography service into the PatchError the integrity
// functions throw. Internal to the integrity module.
#pragma once

#include "core/patch_error.h"
#include "platform/crypto.h"

namespace dorevodar::integrity_detail {

// Throws the PatchError for `status`; does nothing for Ok.
inline void throwOnCryptoFailure(platform::CryptoStatus status) {
    using platform::CryptoStatus;
    switch (status) {
        case CryptoStatus::Ok:
            return;
        case CryptoStatus::ProviderUnavailable:
            throw PatchError("无法初始化 Windows 加密算法。");
        case CryptoStatus::WorkAreaUnavailable:
            throw PatchError("无法读取 SHA-256 工作区大小。");
        case CryptoStatus::ContextFailed:
            throw PatchError("无法创建 SHA-256 上下文。");
        case CryptoStatus::UpdateFailed:
            throw PatchError("SHA-256 计算失败。");
        case CryptoStatus::FinishFailed:
            throw PatchError("SHA-256 收尾失败。");
        case CryptoStatus::KeyImportFailed:
            throw PatchError("无法导入更新清单公钥。");
    }
    // A status this switch does not know is still a failure, never a silent success.
    throw PatchError("SHA-256 计算失败。");
}

}  // namespace dorevodar::integrity_detail
