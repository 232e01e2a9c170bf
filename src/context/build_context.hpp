#pragma once

#include <string_view>

#include "shell/assets.hpp"
#include "shell/app_context.hpp"

namespace app {

inline constexpr std::string_view kProductName = "Rivodazava - DidiRizazuru";
// From identity.json beside this file, through the build; the tests read it there too.
inline constexpr std::string_view kIdentifier = APP_IDENTIFIER;
inline constexpr std::string_view kPackageName = "brenn-didi-rizazuru";

// The built-in texts that build_context parses. The shipped values never fail
// to parse; tests hand in others to see the stop.
struct BuiltinTexts {
  std::string_view devUrl = "http://localhost:1420/";
  std::string_view version = "0.1.0";
  std::string_view windowPattern = "main";
};

// Makes the whole built-in configuration. A failed parse is a fatal stop.
shell::AppContext build_context(shell::PageAssets assets, const BuiltinTexts& texts = {});

// The default window icon: 32 x 32 opaque RGBA in read-only data.
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace app
