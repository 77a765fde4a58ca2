// Signed updater releases for tests: manifests describing given executable bytes, signed with
// this build's throwaway release key (the key the programs under test embed).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "integrity/sha256.h"
#include "release_keys.h"
#include "support/test_support.h"

namespace dorevodar::testing {

struct SignedRelease {
    std::string manifest;
    std::string signature;
};

// The signature record file of a release: header "ZRSU" + format 1, signature, manifest.
inline std::string recordBytes(const SignedRelease& release) {
    std::string bytes("ZRSU\x01\x00\x00\x00", 8);
    return bytes + release.signature + release.manifest;
}

class UpdaterReleaseSigner {
  public:
    // False when the build embeds a given release key, whose private half the tests lack.
    static bool available() { return std::string_view(TOLLANE_DEV_PRIVATE_KEY).size() > 0; }

    UpdaterReleaseSigner() {
        if (available())
            privatePem_ = readFile(TOLLANE_DEV_PRIVATE_KEY);
    }

    // exe: the bytes of the published Tollane.exe.
    SignedRelease release(std::string_view exe, unsigned sequence,
                          std::string_view version = "1.1.6",
                          std::string_view releaseId = "r1",
                          std::string_view minimumBootstrapVersion = "1.0.0",
                          std::string_view publishedAt = "2026-01-02T03:04:05Z") const {
        const std::string hex = utf8(digestToHex(sha256OfBuffer(exe)));
        std::string json = "{\"schemaVersion\":1,\"kind\":\"zarn-updater\",";
        json += "\"keyId\":\"zarn-integrity-r2\",\"releaseId\":\"" + std::string(releaseId) + "\",";
        json += "\"sequence\":" + std::to_string(sequence) + ",";
        json += "\"version\":\"" + std::string(version) + "\",";
        json += "\"minimumBootstrapVersion\":\"" + std::string(minimumBootstrapVersion) + "\",";
        json += "\"publishedAt\":\"" + std::string(publishedAt) + "\",";
        json += "\"file\":{\"path\":\"Tollane.exe\",\"url\":\"releases/updater/" +
                std::string(releaseId) + "/Tollane." + hex + ".exe\",";
        json += "\"size\":" + std::to_string(exe.size()) + ",\"sha256\":\"" + hex + "\"}}";
        return {json, sign(json)};
    }

    std::string sign(std::string_view bytes) const {
        return publisher::signDetached(privatePem_, bytes);
    }

  private:
    std::string privatePem_;
};

}  // namespace dorevodar::testing
