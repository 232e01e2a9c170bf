#pragma once

#include <string_view>

namespace shell::ipc {

// The page bridge and the relay as the build writes them from
// shell/bridge/, each holding kKeyMark once where the invoke key goes.
extern const std::string_view kKeyMark;
extern const std::string_view kBridgeText;
extern const std::string_view kRelayText;

}  // namespace shell::ipc
