#include "log/rotating_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "net/connection_mode.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/log_files.h"

namespace dorevodar {
namespace {

using platform::FileSize;

std::u16string joinPath(std::u16string directory, std::u16string_view name) {
    if (!directory.empty() && directory.back() != platform::kPathSeparator)
        directory += platform::kPathSeparator;
    directory += name;
    return directory;
}

// `current` followed by "." and the generation digit.
std::u16string generation(std::u16string_view current, int n) {
    std::u16string name(current);
    name += u'.';
    name += static_cast<char16_t>(u'0' + n);
    return name;
}

}  // namespace

std::string formatLogTimestamp(const platform::LocalTime& time) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u ", time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    return buffer;
}

void writeMainLog(std::u16string_view text) {
    const auto appData = platform::localAppDataFolder();
    if (!appData)
        return;
    const std::u16string folder = joinPath(joinPath(*appData, u"Kelvory"), u"Tollane");
    if (platform::createDirectories(folder) != 0)
        return;

    const std::u16string current = joinPath(folder, u"Tollane.log");
    const FileSize size = platform::fileSize(current);
    if (size.state == FileSize::State::Known && size.bytes >= kLogRotationBytes) {
        // Every step may fail (another program holding a file, say); the log then simply
        // keeps fewer generations or grows a little longer, which is no reason to stop a run.
        platform::removeFile(generation(current, 4));
        for (int n = 3; n >= 1; --n) {
            const std::u16string older = generation(current, n);
            if (platform::fileSize(older).state != FileSize::State::Missing)
                platform::renamePath(older, generation(current, n + 1));
        }
        platform::renamePath(current, generation(current, 1));
    }

    std::string record = formatLogTimestamp(platform::localNow());
    record += logTextToUtf8(text);
    record += '\n';
    platform::appendToFile(current, record);
}

void writeNetworkLog(std::u16string_view installDirectory, std::u16string_view text) {
    const std::u16string directory = settingsDirectory(installDirectory);
    if (const platform::SystemError error = platform::createDirectories(directory); error != 0) {
        throw std::filesystem::filesystem_error(
            "create_directories",
            std::filesystem::path(platform::nativePath(directory).value_or("")),
            std::error_code(static_cast<int>(error), std::system_category()));
    }

    const std::u16string current = joinPath(directory, u"network.log");
    const FileSize size = platform::fileSize(current);
    if (size.state == FileSize::State::Unreadable ||
        (size.state == FileSize::State::Known && size.bytes >= kLogRotationBytes)) {
        platform::removeFile(generation(current, 2));
        platform::renamePath(generation(current, 1), generation(current, 2));
        // The entry is dropped rather than appended to a file that is already over its size.
        if (platform::renamePath(current, generation(current, 1)) != 0)
            return;
    }

    std::string entry = logTextToUtf8(text);
    entry += "\r\n\r\n";
    platform::appendToFile(current, entry);
}

}  // namespace dorevodar
