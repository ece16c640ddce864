#pragma once
// The zones of the active space: the drive root's folders, each with whether the program may
// write into it (the server's Allow answer to OPTIONS, then the user's forced lists).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::app {
class AppState;
}

namespace homvale::cloud {

struct ZoneInfo {
    std::string path;
    std::string name;
    bool writable = false;
    bool serverWritable = false;
    bool forced = false;
    std::optional<std::string> allow;
    bool operator==(const ZoneInfo&) const = default;
};

// What one OPTIONS probe tells.
struct ZoneProbe {
    bool server_writable = true;
    std::optional<std::string> allow;
};

// From the first Allow header of a response (none: no header). A header with a byte other
// than tab or visible ASCII counts as none; otherwise writable when a comma-separated piece,
// blanks trimmed, is "PUT" in any case.
ZoneProbe probe_from_allow(std::optional<std::string_view> allow);

// The row of one zone, overrides applied (exact text match; read-only wins).
ZoneInfo zone_row(std::string path, std::string name, ZoneProbe probe, const std::vector<std::string>& forced_writable,
                  const std::vector<std::string>& forced_readonly);

// The drive root's folders in listing order, each probed with OPTIONS one after the other.
// NotConnected without an active client; a failed root listing is returned unchanged; a failed
// probe only makes the zone server-writable with no Allow text.
Result<std::vector<ZoneInfo>> list_zones(app::AppState& state);

// The reply: a compact JSON array of rows, keys in declaration order.
std::string zones_json(const std::vector<ZoneInfo>& zones);

}  // namespace homvale::cloud
