/*
 * Declares the start-up data the application is built from: parsed versions and URLs, each
 * window's settings, the program's configuration and package details, a default window icon, the
 * asset source and the permission authority. AppContext gathers all of it, and App takes one by
 * value when it is built. AppContext owns the asset source through a unique_ptr, so it can be
 * moved but not copied.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/command.hpp"
#include "shell/permissions.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  // Parsing either gives the major, minor and patch numbers with the pre-release and build parts,
  // or fails with a text.
  static std::expected<SemVer, std::string> parse(std::string_view text);
};

struct Url {
  std::string scheme, host;
  // An optional port keeps a URL without one distinct from one whose port is 0.
  std::optional<std::uint16_t> port;
  std::string path, query, fragment;
  static std::expected<Url, std::string> parse(std::string_view text);
  std::string origin() const;
};

// The settings of one window. Sizes in logical pixels; absent values are the
// shell's to decide.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;  // a page file, or a full URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool alwaysOnTop = false, alwaysOnBottom = false, visibleOnAllWorkspaces = false;
  bool contentProtected = false, skipTaskbar = false;
  std::optional<std::string> theme, parent, windowClassname, userAgent, additionalBrowserArgs;
  bool dragDropEnabled = true;
  bool incognito = false;
  std::optional<std::string> proxyUrl;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  bool javascriptDisabled = false;
  bool allowLinkPreview = true;
  bool disableFormAutofill = false;
};

struct Config {
  std::string productName;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  Url devUrl;
  std::string frontendDist;
  std::optional<std::string> csp, devCsp;
  bool freezePrototype = false;
  bool withGlobalApi = false;
  bool assetProtocolEnabled = false;
  bool trayIcon = false;
  // The group settings start as an empty object rather than null.
  Json groupSettings = Json::object();
  std::vector<std::string> bundleIcons;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string packageName;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  // The span owns no bytes, so the data it views must outlive every copy of the Icon.
  std::span<const std::uint8_t> rgba;  // refers to read-only data
};

// Everything the shell needs to build the application; made once at start-up
// and never changed afterwards.
struct AppContext {
  Config config;
  PackageInfo package;
  // This unique_ptr is what makes AppContext move-only.
  std::unique_ptr<AssetSource> assets;
  Icon defaultWindowIcon;
  // Shared with whoever else holds it, and read-only through this pointer.
  std::shared_ptr<const PermissionAuthority> authority;
};

}  // namespace shell
