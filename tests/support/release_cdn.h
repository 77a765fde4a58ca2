// A CDN for end-to-end update tests: nginx on loopback serving a tree that the publisher's tool
// (tollane-release publish) fills with signed releases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/test_support.h"

namespace dorevodar::testing {

// Release files: path below the install directory ("/" separators) and content.
using ReleaseTree = std::map<std::string, std::string>;

// The files below `root` with their contents, the ".zarn-update" directory left out.
ReleaseTree snapshotTree(const std::filesystem::path& root);

class ReleaseCdn {
  public:
    // tool: the tollane-release program; key: the PEM private key releases are signed with.
    // A manifest or signature request whose "?pair=" value ends in "-N" is answered with the
    // file below pairs/N/ of the tree when there is one (see pairFile), so a test can serve a
    // CDN that changes between pairs. nginx: a fixed port, and directives added to the CDN's
    // own (a location with a rate limit, say).
    ReleaseCdn(std::string tool, std::string key, NginxOptions nginx = {});

    // Publishes `files` as release `releaseId` (with `deletes` as delete entries).
    void publish(const std::string& releaseId, const ReleaseTree& files,
                 const std::vector<std::string>& deletes = {},
                 const std::string& minimumUpdaterVersion = "1.1.5");
    // Publishes the updater executable `exe` in the updater channel as release `releaseId`
    // (tollane-release publish-updater); `options` are further options of the tool, such as
    // "--sequence 3"; `out`: another tree to publish into instead of the CDN's.
    void publishUpdater(const std::filesystem::path& exe, const std::string& releaseId,
                        const std::string& options = "", const std::filesystem::path& out = {});
    // Makes files a test wrote below root() readable for nginx.
    void refresh() const;
    // Serves `content` as `name` ("manifest.json" or "manifest.json.sig") to pair `attempt`.
    void pairFile(unsigned attempt, const std::string& name, const std::string& content);
    // Replaces the object file that holds `content` with `replacement`.
    void replaceObject(const std::string& content, const std::string& replacement);
    // "/objects/..." target of the object that holds `content`.
    std::string objectTarget(const std::string& content) const;

    const std::filesystem::path& root() const { return root_; }
    std::uint16_t port() const { return nginx_->port(); }
    std::string caFile() const { return nginx_->caFile(); }
    // "<target> <status>" lines of the requests served so far.
    std::string accessLog() const { return nginx_->accessLog(); }

  private:
    std::filesystem::path objectHolding(const std::string& content) const;

    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path tool_;
    std::string key_;
    std::unique_ptr<NginxServer> nginx_;
};

}  // namespace dorevodar::testing
