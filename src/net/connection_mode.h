// Connection modes, the per-installation settings file that remembers one, and the network
// context text handed to a restarted updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorevodar {

// 0 "direct" (IPv4 first, default), 1 "system", 2 "auto", 3 "ipv4".
using ConnectionMode = std::uint32_t;

struct NetworkSettings {
    ConnectionMode mode = 0;
    bool remember = false;
    std::u16string notice;
};

struct NetworkContext {
    ConnectionMode mode = 0;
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
