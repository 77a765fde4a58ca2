// The two support logs: the program log "Tollane.log", shared by every installation of the user,
// and the per-installation "network.log" beside the network settings. Both are appended to one
// record at a time and rotated by size before a write; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace dorevodar {

// A current log file of this many bytes or more is rotated before the next record.
inline constexpr std::uint64_t kLogRotationBytes = 1048576;

// Appends the local time, `text` (UTF-16; invalid text is logged as "日志文字转换失败") and
// one LF to Tollane.log in Kelvory/Tollane under the local application data folder, keeping
// four rotated generations. Never throws for a file-system reason: a log that cannot be
// written must not end a run.
void writeMainLog(std::u16string_view text);

// Appends `text` and CR LF CR LF to network.log in the settings directory of the installation
// at `installDirectory` (the updater's own directory), keeping two rotated generations. Throws
// what settingsDirectory throws, and std::filesystem::filesystem_error ("create_directories")
// when that directory cannot be created; an entry that cannot be written is dropped silently.
void writeNetworkLog(std::u16string_view installDirectory, std::u16string_view text);

// "YYYY-MM-DD hh:mm:ss " (each field zero-padded, one trailing blank): the head of a program
// log line.
std::string formatLogTimestamp(const platform::LocalTime& time);

}  // namespace dorevodar
