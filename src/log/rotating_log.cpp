#include "log/rotating_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "net/connection_mode.h"
#include "platform/environment.h"
#include "platform/file_ops.h"
#include "platform/paths.h"

namespace dorevodar {
namespace {

using platform::joinPath;

// What a log's size check finds at a path (a symbolic link is not followed).
struct FileSize {
    enum class State {
        Missing,     // no such entry (or a parent is not a directory)
        Known,       // bytes holds the size
        Unreadable,  // something is there, but it has no size to read (a directory, a link, an error)
    };
    State state = State::Missing;
    std::uint64_t bytes = 0;
};

FileSize fileSize(platform::FileOps& files, std::u16string_view path) {
    platform::FileStatus status;
    if (const platform::SystemError error = files.status(path, status); error != 0)
        return {platform::isNotFound(error) ? FileSize::State::Missing : FileSize::State::Unreadable, 0};
    if (status.kind != platform::FileKind::Regular)
        return {FileSize::State::Unreadable, 0};
    return {FileSize::State::Known, status.size};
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
    platform::FileOps& files = platform::systemFileOps();
    if (files.createDirectories(folder) != 0)
        return;

    const std::u16string current = joinPath(folder, u"Tollane.log");
    const FileSize size = fileSize(files, current);
    if (size.state == FileSize::State::Known && size.bytes >= kLogRotationBytes) {
        // Every step may fail (another program holding a file, say); the log then simply
        // keeps fewer generations or grows a little longer, which is no reason to stop a run.
        files.removeFile(generation(current, 4));
        for (int n = 3; n >= 1; --n) {
            const std::u16string older = generation(current, n);
            if (fileSize(files, older).state != FileSize::State::Missing)
                files.rename(older, generation(current, n + 1));
        }
        files.rename(current, generation(current, 1));
    }

    std::string record = formatLogTimestamp(platform::localNow());
    record += logTextToUtf8(text);
    record += '\n';
    platform::appendToFile(files, current, record);
}

void writeNetworkLog(std::u16string_view installDirectory, std::u16string_view text) {
    const std::u16string directory = settingsDirectory(installDirectory);
    platform::FileOps& files = platform::systemFileOps();
    if (const platform::SystemError error = files.createDirectories(directory); error != 0) {
        // A path made from UTF-16 text, never from narrow text (which Windows would read in
        // the ANSI code page).
        throw std::filesystem::filesystem_error(
            "create_directories", std::filesystem::path(directory),
            std::error_code(static_cast<int>(error), std::system_category()));
    }

    const std::u16string current = joinPath(directory, u"network.log");
    const FileSize size = fileSize(files, current);
    if (size.state == FileSize::State::Unreadable ||
        (size.state == FileSize::State::Known && size.bytes >= kLogRotationBytes)) {
        files.removeFile(generation(current, 2));
        files.rename(generation(current, 1), generation(current, 2));
        // The entry is dropped rather than appended to a file that is already over its size.
        if (files.rename(current, generation(current, 1)) != 0)
            return;
    }

    std::string entry = logTextToUtf8(text);
    entry += "\r\n\r\n";
    platform::appendToFile(files, current, entry);
}

}  // namespace dorevodar
