/*
 * Runs a loopback nginx over a temporary tree that the release tool fills with signed releases.
 * The constructor makes dir_/cdn and starts the server with extra directives that let paired
 * manifest requests get per-attempt files. publish and publishUpdater write their inputs, run the
 * tool into that tree and throw with the tool's log on a nonzero exit. The object helpers find, or
 * overwrite, the stored object whose bytes equal a given content. Each method that changes files
 * under root_ then calls publishTree, and refresh does only that for files a test wrote itself.
 */
#include "support/release_cdn.h"

#include <cstdlib>
#include <stdexcept>

namespace dorevodar::testing {
namespace {

namespace fs = std::filesystem;

// Maps the "pair" query argument to the number after its last dash: "abc-7" gives 7, and anything
// without a trailing "-digits" gives "none". manifest.json and manifest.json.sig are then looked
// up first as /pairs/<n>/manifest.json and so on, then as the plain file, then answered with 404.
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

// The words of a string of further options ("--sequence 3").
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs of spaces are skipped. For "--sequence 3" the first pass takes [0,10). The second pass
    // starts at 11, finds no further space and takes "3" up to npos. Setting start to npos then
    // ends the loop. An empty or all-space text gives no words.
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        const std::size_t end = text.find(' ', start);
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace

// A missing root gives an empty tree rather than throwing. Keys are relative to root with "/"
// separators, so they compare equal to the keys a test writes into a ReleaseTree.
ReleaseTree snapshotTree(const fs::path& root) {
    ReleaseTree tree;
    if (!fs::exists(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // An entry of this name at any depth is left out, and when it is a directory nothing below
        // it is visited.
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
    : root_(dir_.path() / "cdn"),
      tool_(buildPath(tool)),
      key_(buildPath(key).string()) {
    fs::create_directories(root_);
    // root_ must exist before the server starts. The pair directives are appended to whatever
    // directives the caller passed.
    nginx_ = std::make_unique<NginxServer>(root_, pairAwareCdn(std::move(nginx)));
}

void ReleaseCdn::publish(const std::string& releaseId, const ReleaseTree& files,
                         const std::vector<std::string>& deletes,
                         const std::string& minimumUpdaterVersion) {
    // Emptied first, so files left from an earlier publish of the same release id do not end up in
    // this one.
    const fs::path input = dir_.path() / ("input-" + releaseId);
    fs::remove_all(input);
    fs::create_directories(input);
    for (const auto& [path, content] : files) {
        // Release paths may name subdirectories ("a/b.txt"), so each parent is created before the
        // write.
        fs::create_directories((input / path).parent_path());
        writeFile(input / path, content);
    }
    std::vector<std::string> arguments = {
        "publish",        "--input",      input.string(),
        "--release-id",   releaseId,      "--key",
        key_,             "--out",        root_.string(),
        "--published-at", "2024-03-05T07:08:09Z", "--minimum-updater-version",
        minimumUpdaterVersion};
    // Each deleted path becomes its own "--delete <path>" pair of arguments.
    for (const std::string& path : deletes) {
        arguments.push_back("--delete");
        arguments.push_back(path);
    }
    const fs::path log = dir_.path() / "publish.log";
    // The log is rewritten by every run, and on failure its whole content goes into the exception
    // message.
    if (runProgram(tool_, arguments, log) != 0)
        throw std::runtime_error("tollane-release publish failed:\n" + readFile(log));
    nginx_->publishTree();
}

void ReleaseCdn::publishUpdater(const fs::path& exe, const std::string& releaseId,
                                const std::string& options, const fs::path& out) {
    const fs::path log = dir_.path() / "publish-updater.log";
    // An empty out publishes into root_. publishTree below still runs for root_ even when another
    // tree was the target.
    std::vector<std::string> arguments = {"publish-updater", "--exe", exe.string(),
                                          "--release-id", releaseId, "--key", key_, "--out",
                                          (out.empty() ? root_ : out).string(), "--published-at",
                                          "2024-03-05T07:08:09Z"};
    // Options are split on spaces only, so no single option value can contain a space.
    for (std::string& word : words(options))
        arguments.push_back(std::move(word));
    if (runProgram(tool_, arguments, log) != 0)
        throw std::runtime_error("tollane-release publish-updater failed:\n" + readFile(log));
    nginx_->publishTree();
}

void ReleaseCdn::refresh() const {
    nginx_->publishTree();
}

// The file lands in root_/pairs/<attempt>/. This is where the location added by pairAwareCdn looks
// first for a request whose pair argument ends in "-<attempt>".
void ReleaseCdn::pairFile(unsigned attempt, const std::string& name, const std::string& content) {
    const fs::path directory = root_ / "pairs" / std::to_string(attempt);
    fs::create_directories(directory);
    writeFile(directory / name, content);
    nginx_->publishTree();
}

// Linear scan that compares whole file contents below root_/objects. The first match in directory
// iteration order is returned. The iterator throws if root_/objects does not exist, and no match
// throws the runtime_error below.
fs::path ReleaseCdn::objectHolding(const std::string& content) const {
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "objects")) {
        if (entry.is_regular_file() && readFile(entry.path()) == content)
            return entry.path();
    }
    throw std::runtime_error("no CDN object holds " + content);
}

// The object keeps its name, so later requests for the same target get the replacement bytes.
void ReleaseCdn::replaceObject(const std::string& content, const std::string& replacement) {
    writeFile(objectHolding(content), replacement);
    nginx_->publishTree();
}

// For root_/objects/ab/cd this gives "/objects/ab/cd", the target form the access log shows.
std::string ReleaseCdn::objectTarget(const std::string& content) const {
    return "/" + fs::relative(objectHolding(content), root_).generic_string();
}

}  // namespace dorevodar::testing
