#include "support/release_cdn.h"

#include <cstdlib>
#include <stdexcept>

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;

NginxOptions pairAwareCdn(NginxOptions options) {
    options.httpDirectives +=
        "  map $arg_pair $pair_attempt {\n"
        "    \"~-(?<n>[0-9]+)$\" $n;\n"
        "    default none;\n"
        "  }\n";
    options.serverDirectives +=
        "    location ~ ^/manifest\\.json(\\.sig)?$ {\n"
        "      try_files /pairs/$pair_attempt$uri $uri =404;\n"
        "    }\n";
    return options;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

ReleaseTree snapshotTree(const fs::path& root) {
    ReleaseTree tree;
    if (!fs::exists(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".zarn-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            tree[fs::relative(it->path(), root).generic_string()] = readFile(it->path());
    }
    return tree;
}

ReleaseCdn::ReleaseCdn(std::string tool, std::string key, NginxOptions nginx)
    : root_(dir_.path() / "cdn"), tool_(std::move(tool)), key_(std::move(key)) {
    fs::create_directories(root_);
    nginx_ = std::make_unique<NginxServer>(root_, pairAwareCdn(std::move(nginx)));
}

void ReleaseCdn::publish(const std::string& releaseId, const ReleaseTree& files,
                         const std::vector<std::string>& deletes,
                         const std::string& minimumUpdaterVersion) {
    const fs::path input = dir_.path() / ("input-" + releaseId);
    fs::remove_all(input);
    fs::create_directories(input);
    for (const auto& [path, content] : files) {
        fs::create_directories((input / path).parent_path());
        writeFile(input / path, content);
    }
    std::string command = shellQuoted(tool_) + " publish --input " + shellQuoted(input.string()) +
                          " --release-id " + shellQuoted(releaseId) + " --key " +
                          shellQuoted(key_) + " --out " + shellQuoted(root_.string()) +
                          " --published-at 2024-03-05T07:08:09Z --minimum-updater-version " +
                          shellQuoted(minimumUpdaterVersion);
    for (const std::string& path : deletes)
        command += " --delete " + shellQuoted(path);
    const fs::path log = dir_.path() / "publish.log";
    command += " >" + shellQuoted(log.string()) + " 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tollane-release publish failed:\n" + readFile(log));
    nginx_->publishTree();
}

void ReleaseCdn::publishUpdater(const fs::path& exe, const std::string& releaseId,
                                const std::string& options, const fs::path& out) {
    const fs::path log = dir_.path() / "publish-updater.log";
    const std::string command =
        shellQuoted(tool_) + " publish-updater --exe " + shellQuoted(exe.string()) +
        " --release-id " + shellQuoted(releaseId) + " --key " + shellQuoted(key_) + " --out " +
        shellQuoted((out.empty() ? root_ : out).string()) +
        " --published-at 2024-03-05T07:08:09Z " + options + " >" +
        shellQuoted(log.string()) + " 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tollane-release publish-updater failed:\n" + readFile(log));
    nginx_->publishTree();
}

void ReleaseCdn::refresh() const {
    nginx_->publishTree();
}

void ReleaseCdn::pairFile(unsigned attempt, const std::string& name, const std::string& content) {
    const fs::path directory = root_ / "pairs" / std::to_string(attempt);
    fs::create_directories(directory);
    writeFile(directory / name, content);
    nginx_->publishTree();
}

fs::path ReleaseCdn::objectHolding(const std::string& content) const {
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "objects")) {
        if (entry.is_regular_file() && readFile(entry.path()) == content)
            return entry.path();
    }
    throw std::runtime_error("no CDN object holds " + content);
}

void ReleaseCdn::replaceObject(const std::string& content, const std::string& replacement) {
    writeFile(objectHolding(content), replacement);
    nginx_->publishTree();
}

std::string ReleaseCdn::objectTarget(const std::string& content) const {
    return "/" + fs::relative(objectHolding(content), root_).generic_string();
}

}  // namespace dorevodar::testing
