/*
 * Maps each ConnectionMode to its stored name and display labels, finds the per-install settings
 * file location, and reads and writes that file and the context string. The mode's numeric value
 * is the index into the name and label tables, so the order of those tables defines the mapping.
 * loadNetworkSettings turns every failure into defaults plus one notice, and saveNetworkSettings
 * reports failure as false. The settings file holds "v1 " and a stored name ended by LF, which is
 * exactly what parseSettings accepts. formatNetworkContext and parseNetworkContext carry a mode, a
 * tick and an IPv4-failure flag as one short text, and the parser accepts what the formatter
 * writes.
 */
#include "net/connection_mode.h"

#include <array>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/patch_error.h"
#include "core/text.h"
#include "integrity/sha256.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_ops.h"

namespace dorevodar {
namespace {

// Index i is the ConnectionMode with value i, both in connectionModeFromName and when writing the
// file, so reordering these changes how existing settings files are read.
constexpr std::array<std::u16string_view, kConnectionModeCount> kStoredNames = {u"direct", u"system", u"auto",
                                                             u"ipv4"};
// Indexed the same way as kStoredNames; entry 0 doubles as the fallback for an out-of-range mode.
constexpr std::array<std::u16string_view, kConnectionModeCount> kListLabels = {
    u"直连：IPv4 优先，失败自动切换（默认）", u"跟随系统代理", u"直连：系统自动选择 IPv4/IPv6",
    u"直连：仅 IPv4"};
constexpr std::array<std::u16string_view, kConnectionModeCount> kReportLabels = {
    u"直连：IPv4 优先，失败自动切换", u"跟随系统代理（地址由系统或代理选择）",
    u"直连：系统自动选择 IPv4/IPv6", u"直连：仅 IPv4"};

constexpr const char* kInvalidMode = "连接方式无效。";
constexpr const char* kNoSettingsDirectory = "无法定位本程序设置目录。";
constexpr const char* kBadFileType = "设置文件类型无效。";
constexpr const char* kTooLargeOrUnreadable = "设置文件过大或不可读。";
constexpr const char* kBadFormat = "设置格式无效。";

// Notices returned to the caller in NetworkSettings.notice rather than thrown.
constexpr char16_t kCannotRead[] = u"无法读取连接设置，本次使用默认直连。";
constexpr char16_t kInvalidOrUnreadable[] = u"连接设置无效或无法读取，本次使用默认直连。";

// A file above this size is refused as too large; the read is asked for one byte more so an
// oversized file can be told apart from one of exactly 64 bytes.
constexpr std::size_t kMaxSettingsBytes = 64;
constexpr std::size_t kMinSettingsBytes = 5;  // "v1 " + at least one character + LF
// The longest formatted context is 32 units: a 6-unit name, ':', 20 digits of the largest uint64
// and ":auto".
constexpr std::size_t kMaxContextUnits = 40;

// The install directory in the form its settings directory is named after: absolute, "." and
// ".." resolved without touching the disk, separators as backslashes, no trailing separator.
std::u16string hashInputOf(std::u16string_view installDirectory) {
    // An empty path, or one absolutePath cannot resolve, throws, so no settings directory is ever
    // named after an empty input.
    const auto absolute =
        installDirectory.empty() ? std::nullopt : platform::absolutePath(installDirectory);
    if (!absolute) {
        throw std::filesystem::filesystem_error("absolute",
                                                std::make_error_code(std::errc::invalid_argument));
    }
    const std::u16string normal = platform::lexicallyNormal(*absolute, u'\\');
    // Only a-z change, like towupper in the "C" locale, so the name never depends on the
    // user's locale.
    return upperAscii(normal);
}

// Content checks of the settings file; each failure is replaced by one notice by the caller.
ConnectionMode parseSettings(const platform::SmallFileContent& content) {
    // NotPlainFile gets its own message; every other non-Ok status reads as too large or
    // unreadable.
    if (content.status != platform::SmallFileStatus::Ok) {
        if (content.status == platform::SmallFileStatus::NotPlainFile) {
            throw PatchError(kBadFileType);
        }
        throw PatchError(kTooLargeOrUnreadable);
    }
    const std::string& bytes = content.bytes;
    if (bytes.size() > kMaxSettingsBytes)
        throw PatchError(kTooLargeOrUnreadable);
    // "v1 x\n" is the shortest accepted file. A CRLF ending leaves '\r' in the name, so it matches
    // no stored name and is refused as bad format.
    if (bytes.size() < kMinSettingsBytes || !bytes.starts_with("v1 ") || bytes.back() != '\n') {
        throw PatchError(kBadFormat);
    }
    std::u16string name;
    // Bytes 3 to size-2 form the name: "v1 ipv4\n" gives "ipv4". Each byte is widened through
    // unsigned char, so a byte above 0x7F becomes a unit that matches no stored name.
    for (std::size_t i = 3; i + 1 < bytes.size(); ++i) {
        name += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
    }
    const auto mode = connectionModeFromName(name);
    if (!mode)
        throw PatchError(kBadFormat);
    return *mode;
}

// "C:\a\b.txt" gives "C:\a"; a separator at position 0 keeps the root "\"; a bare file name gives
// empty, and the caller then creates no directory.
std::u16string parentDirectory(std::u16string_view file) {
    const std::size_t separator = file.find_last_of(u"/\\");
    if (separator == std::u16string_view::npos)
        return {};
    if (separator == 0)
        return std::u16string(file.substr(0, 1));
    return std::u16string(file.substr(0, separator));
}

}  // namespace

std::u16string connectionModeName(ConnectionMode mode) {
    const auto index = static_cast<std::uint32_t>(mode);
    // Unlike the label functions, an out-of-range mode throws here rather than falling back.
    if (index >= kStoredNames.size())
        throw PatchError(kInvalidMode);
    return std::u16string(kStoredNames[index]);
}

std::optional<ConnectionMode> connectionModeFromName(std::u16string_view name) {
    for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
        if (name == kStoredNames[i])
            return static_cast<ConnectionMode>(i);
    }
    return std::nullopt;
}

std::u16string connectionModeListLabel(ConnectionMode mode) {
    const auto index = static_cast<std::uint32_t>(mode);
    return std::u16string(kListLabels[index < kListLabels.size() ? index : 0]);
}

std::u16string connectionModeLabel(ConnectionMode mode) {
    // System and any value outside the table fall through to System's report label.
    const ConnectionMode shown = mode == ConnectionMode::Direct || mode == ConnectionMode::Auto ||
                                         mode == ConnectionMode::Ipv4
                                     ? mode
                                     : ConnectionMode::System;
    return std::u16string(kReportLabels[static_cast<std::uint32_t>(shown)]);
}

std::u16string settingsDirectory(std::u16string_view installDirectory) {
    auto folder = platform::localAppDataFolder();
    if (!folder)
        throw PatchError(kNoSettingsDirectory);

    // Spellings of one install directory that differ only in a-z case or in "." and ".." segments
    // map to the same settings directory.
    const std::u16string normal = hashInputOf(installDirectory);
    // The units are hashed as UTF-16LE bytes written out explicitly, so the name does not depend
    // on the host's byte order.
    std::string littleEndian;
    littleEndian.reserve(normal.size() * 2);
    for (char16_t unit : normal) {
        littleEndian += static_cast<char>(unit & 0xFF);
        littleEndian += static_cast<char>(unit >> 8);
    }
    const std::u16string name = digestToHex(sha256OfBuffer(littleEndian));

    return platform::joinPath(platform::joinPath(platform::joinPath(*folder, u"Kelvory"), u"Tollane"),
                              name);
}

NetworkSettings loadNetworkSettings(std::u16string_view settingsFile) {
    NetworkSettings settings;
    const platform::SmallFileContent content =
        platform::readSmallFile(platform::systemFileOps(), settingsFile, kMaxSettingsBytes + 1);
    // A missing file is the normal first-run case: defaults, and no notice.
    if (content.status == platform::SmallFileStatus::NotFound)
        return settings;
    if (content.status == platform::SmallFileStatus::OpenFailed) {
        settings.notice = kCannotRead;
        return settings;
    }
    try {
        settings.mode = parseSettings(content);
        // remember is true only when a file was read and parsed, so a later save without a change
        // keeps it.
        settings.remember = true;
    } catch (...) {
        // Loading settings must never end the program: whatever went wrong, the defaults
        // apply and the user is told once.
        settings.mode = ConnectionMode::Direct;
        settings.remember = false;
        settings.notice = kInvalidOrUnreadable;
    }
    return settings;
}

bool saveNetworkSettings(std::u16string_view settingsFile, ConnectionMode mode, bool remember) {
    platform::FileOps& files = platform::systemFileOps();
    // Not remembering means deleting the file; a file already absent counts as success.
    if (!remember) {
        const platform::SystemError error = files.removeFile(settingsFile);
        return error == 0 || platform::isNotFound(error);
    }
    const auto index = static_cast<std::uint32_t>(mode);
    if (index >= kStoredNames.size())
        return false;
    // Produces "v1 <name>\n", the one format parseSettings accepts, for example "v1 auto\n".
    std::string content = "v1 ";
    for (char16_t unit : kStoredNames[index])
        content += static_cast<char>(unit);
    content += '\n';

    const std::u16string directory = parentDirectory(settingsFile);
    if (!directory.empty() && files.createDirectories(directory) != 0)
        return false;

    // Process id and tick keep two writers (two updaters, or two saves) off one temporary file.
    std::u16string temporary(settingsFile);
    // For example "<settingsFile>.tmp-1234-567890".
    temporary += u".tmp-";
    temporary += decimal(platform::processId());
    temporary += u'-';
    temporary += decimal(platform::tickMs());

    {
        std::unique_ptr<platform::WriteHandle> file;
        if (files.openWrite(temporary, platform::WriteMode::CreateNew, false, file) != 0)
            return false;
        // The content is written, synced and closed before the rename below, so the settings name
        // only ever points at fully written content; on any failure the temporary is removed and
        // the old file stays.
        const bool stored = file->write(content.data(), content.size()) == 0 &&
                            file->sync() == 0 && file->close() == 0;
        if (!stored) {
            file->close();
            files.removeFile(temporary);
            return false;
        }
    }
    if (files.rename(temporary, settingsFile) != 0) {
        files.removeFile(temporary);
        return false;
    }
    return true;
}

std::u16string formatNetworkContext(const NetworkContext& context) {
    // Mode Ipv4, tick 1500 and a failed IPv4 attempt give "ipv4:1500:auto".
    std::u16string text = connectionModeName(context.mode);
    text += u':';
    text += decimal(context.notBeforeTick);
    if (context.ipv4Failed)
        text += u":auto";
    return text;
}

std::optional<NetworkContext> parseNetworkContext(std::u16string_view text) {
    const std::size_t first = text.find(u':');
    if (first == std::u16string_view::npos || text.size() > kMaxContextUnits)
        return std::nullopt;
    const std::size_t second = text.find(u':', first + 1);
    // Anything after the second colon must be exactly ":auto", so "ipv4:1500:auto:x" and
    // "ipv4:1500:" are refused.
    if (second != std::u16string_view::npos && text.substr(second) != u":auto") {
        return std::nullopt;
    }

    NetworkContext context;
    const auto mode = connectionModeFromName(text.substr(0, first));
    if (!mode)
        return std::nullopt;
    context.mode = *mode;

    const std::u16string_view digits = text.substr(
        first + 1, (second == std::u16string_view::npos ? text.size() : second) - first - 1);
    // "auto::auto" has empty digits and is refused rather than read as tick 0.
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t unit : digits) {
        if (unit < u'0' || unit > u'9')
            return std::nullopt;
        const std::uint64_t digit = unit - u'0';
        // Refuses before multiplying, so a 21-digit tick returns nullopt instead of wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    context.notBeforeTick = value;
    // The flag comes only from the presence of ":auto", which was already checked to be the whole
    // tail.
    context.ipv4Failed = second != std::u16string_view::npos;
    return context;
}

}  // namespace dorevodar
