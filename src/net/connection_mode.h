// Connection modes, the per-installation settings file that remembers one, and the network
// context text handed to a restarted updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar {

// The ways of connecting to the CDN, numbered as the window's list shows them. A value from
// outside (a list index) may be out of range; every function below says what it makes of one.
enum class ConnectionMode : std::uint32_t {
    Direct = 0,  // "direct": IPv4 first, then the system's choice after an IPv4 failure; default
    System = 1,  // "system": through the system's proxy
    Auto = 2,    // "auto": the system chooses IPv4 or IPv6
    Ipv4 = 3,    // "ipv4": IPv4 only
};
inline constexpr std::uint32_t kConnectionModeCount = 4;

// The settings file's name in the settings directory.
inline constexpr std::u16string_view kNetworkSettingsFileName = u"network-settings.txt";

struct NetworkSettings {
    ConnectionMode mode = ConnectionMode::Direct;
    bool remember = false;
    std::u16string notice;
};

struct NetworkContext {
    ConnectionMode mode = ConnectionMode::Direct;
    std::uint64_t notBeforeTick = 0;
    bool ipv4Failed = false;
};

// Stored name; throws PatchError "连接方式无效。" above 3.
std::u16string connectionModeName(ConnectionMode mode);
// Whole, case-sensitive match against the four stored names.
std::optional<ConnectionMode> connectionModeFromName(std::u16string_view name);
// Label in the window's list (index above 3: the default's).
std::u16string connectionModeListLabel(ConnectionMode mode);
// Label in diagnostic reports (any index other than 0, 2, 3: that of "system").
std::u16string connectionModeLabel(ConnectionMode mode);

std::u16string settingsDirectory(std::u16string_view installDirectory);
NetworkSettings loadNetworkSettings(std::u16string_view settingsFile);
bool saveNetworkSettings(std::u16string_view settingsFile, ConnectionMode mode, bool remember);

std::u16string formatNetworkContext(const NetworkContext& context);
std::optional<NetworkContext> parseNetworkContext(std::u16string_view text);

}  // namespace dorevodar
