/*
 * Platform-neutral helpers built on the OS half. TempDir owns a directory from
 * makeTemporaryDirectory and removes it on destruction. ScopedEnvironment and ScopedLocalAppData
 * record each prior value before changing it and write it back in their destructors. The file
 * helpers throw on any failure.
 */
#include "support/test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/text.h"
#include "support/test_support_os.h"

namespace dorevodar::testing {

TempDir::TempDir() : path_(makeTemporaryDirectory()) {}

TempDir::~TempDir() {
    // Errors are ignored here, since throwing from a destructor during stack unwinding would
    // terminate the program.
    removeTree(path_, true);
}

ScopedEnvironment::ScopedEnvironment(std::initializer_list<std::string> names) {
    for (const std::string& name : names)
        save(name);
}

ScopedEnvironment::~ScopedEnvironment() {
    // Restores in reverse order. A variable saved twice, once by the constructor and once by set,
    // therefore ends with the earlier, original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        setEnvironmentVariable(it->first, it->second);
    }
}

void ScopedEnvironment::save(const std::string& name) {
    // An unset variable is recorded as nullopt, so restoring removes it instead of leaving it set
    // to empty.
    saved_.emplace_back(name, environmentVariable(name));
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    setEnvironmentVariable(name, value);
}

ScopedLocalAppData::ScopedLocalAppData(const std::filesystem::path& folder) {
    const LocalAppDataSetting previous = localAppDataSetting();
    saved_ = previous.value;
    savedKind_ = previous.kind;
    set(folder);
}

ScopedLocalAppData::~ScopedLocalAppData() {
    setLocalAppDataSetting({saved_, savedKind_});
}

void ScopedLocalAppData::set(const std::filesystem::path& folder) {
    // Kind 0 carries no registry type. On Windows setLocalAppDataSetting then writes REG_SZ, and
    // the POSIX half ignores the kind.
    setLocalAppDataSetting({folder.u16string(), 0});
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string utf8(std::u16string_view text) {
    if (text.empty())
        return {};  // the strict conversion reports no length for empty text
    // Invalid UTF-16 yields a placeholder rather than throwing, so an assertion message can still
    // be built from it.
    return utf16ToUtf8(text).value_or("<invalid UTF-16>");
}

}  // namespace dorevodar::testing
