/*
 * Assembles the application's built-in context: its configuration with one main window, the page
 * assets, the package details, the permission authority and a default icon drawn at compile time.
 * Texts from BuiltinTexts go through expect_value, which turns a parse error into a fatal stop
 * whose message carries the error.
 */
#include "build_context.hpp"

#include <array>
#include <fmt/format.h>

#include "builtin_catalogue.hpp"
#include "permission_table.hpp"
#include "shell/fatal.hpp"

namespace app {
namespace {

template <class T>
T expect_value(std::expected<T, std::string> result) {
  // Only the error text is kept in the stop message; the value type plays no part.
  if (!result) shell::fatal_stop(fmt::format("expected a value but the result held an error: {}", result.error()));
  return std::move(*result);
}

// A honey-coloured hexagon on a dark ground, every pixel opaque.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Offsets are measured from the centre in half pixels, so both are odd numbers from 1 to 31.
      // Pixel (15,15) has dx = dy = 1, and pixel (0,0) has 31.
      int dx = x * 2 - 31, dy = y * 2 - 31;
      dx = dx < 0 ? -dx : dx;
      dy = dy < 0 ? -dy : dy;
      // The shape spans rows within 26 and columns within 24 half pixels, and 2dx + dy <= 54 cuts
      // the corners. Pixel (4,15) gives 2*23+1 = 47 and is inside. Pixel (4,3) gives 2*23+25 = 71
      // and is outside.
      bool inside = dy <= 26 && dx * 2 + dy <= 54 && dx <= 24;
      // Four bytes per pixel, row by row, with the fourth byte always 0xFF.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      p[0] = inside ? 0xE8 : 0x1D;
      p[1] = inside ? 0xA8 : 0x2B;
      p[2] = inside ? 0x38 : 0x3A;
      p[3] = 0xFF;
    }
  }
  return px;
}

// Computed at compile time as a 4096-byte array. Both default_icon_rgba and the context's default
// window icon view this same array.
constexpr auto kIcon = make_icon();

shell::WindowSettings main_window() {
  shell::WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1080.0;
  w.height = 700.0;
  w.minWidth = 860.0;
  w.minHeight = 560.0;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.fullscreen = w.maximized = false;
  w.visible = w.focus = w.focusable = true;
  w.decorations = w.shadow = true;
  w.transparent = false;
  w.alwaysOnTop = w.alwaysOnBottom = w.visibleOnAllWorkspaces = false;
  w.contentProtected = false;
  w.skipTaskbar = false;
  w.dragDropEnabled = true;
  w.incognito = false;
  w.zoomHotkeysEnabled = false;
  w.browserExtensionsEnabled = false;
  w.useHttpsScheme = false;
  w.javascriptDisabled = false;
  w.allowLinkPreview = true;
  return w;
}

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() { return kIcon; }

shell::AppContext build_context(shell::PageAssets assets, const BuiltinTexts& texts) {
  shell::AppContext ctx;
  shell::Config& config = ctx.config;
  config.productName = std::string(kProductName);
  config.version = std::string(texts.version);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window());
  config.devUrl = expect_value(shell::Url::parse(texts.devUrl));
  config.frontendDist = "../dist";
  config.bundleIcons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  config.groupSettings = shell::Json::object();

  ctx.assets = std::make_unique<shell::AssetSource>(assets);

  ctx.package = {std::string(kProductName), expect_value(shell::SemVer::parse(texts.version)), "you",
                 "Uploads Brenn match replays to the statistics service", std::string(kPackageName)};

  // The catalogue is shared and read-only. The table is built from texts.windowPattern, which is
  // main unless a test passes another.
  auto authority = std::make_shared<shell::PermissionAuthority>();
  authority->catalogue = std::make_shared<const shell::PermissionCatalogue>(build_permission_catalogue());
  authority->table = build_permission_table(texts.windowPattern);
  authority->table.appCommandsChecked = false;
  ctx.authority = std::move(authority);

  ctx.defaultWindowIcon = {32, 32, kIcon};
  return ctx;
}

}  // namespace app
