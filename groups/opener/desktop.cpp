/*
 * Implements Desktop with GIO. URIs go to the default handler for their scheme. Items are shown
 * through the session bus's FileManager1 ShowItems call, and if that call fails for any reason,
 * each item's parent folder is opened instead. Errors are returned as the GError's message, or as
 * a fixed text when none was set.
 */
#include "groups/opener/desktop.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "shell/glib_ptr.hpp"

namespace app::groups {
namespace {

using shell::GCharsPtr;
using shell::GErrorPtr;

class GioDesktop final : public Desktop {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GErrorPtr error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return {};
    return std::unexpected(error ? std::string(error->message) : std::string("no handler for the url"));
  }

  std::expected<void, std::string> show_items(const std::vector<std::string>& paths) override {
    // Any failure of the D-Bus path leads to the fallback, not just a missing file manager, and
    // its error text is dropped.
    if (auto shown = show_over_dbus(paths); shown) return {};
    // No file manager on the bus: open each item's folder instead.
    for (const std::string& path : paths) {
      // For /home/u/a.txt this opens /home/u; two items in one folder open it twice.
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      GCharsPtr uri = GCharsPtr::adopt(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
      // A failure stops at that item, and folders already opened stay open.
      if (!uri) return std::unexpected("the path " + path + " cannot be shown");
      if (auto opened = open_uri(uri.get()); !opened) return opened;
    }
    return {};
  }

 private:
  static std::expected<void, std::string> show_over_dbus(const std::vector<std::string>& paths) {
    GErrorPtr error;
    shell::GPtr<GDBusConnection> bus =
        shell::GPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return std::unexpected(error ? std::string(error->message) : std::string("no session bus"));

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& path : paths) {
      GCharsPtr uri = GCharsPtr::adopt(g_filename_to_uri(path.c_str(), nullptr, nullptr));
      if (!uri) {
        // The builder must be cleared when it is abandoned, because its contents were never handed
        // over to a variant.
        g_variant_builder_clear(&uris);
        return std::unexpected("the path " + path + " cannot be shown");
      }
      g_variant_builder_add(&uris, "s", uri.get());
    }
    // The floating tuple is taken over by the call.
    shell::GVariantPtr reply = shell::GVariantPtr::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
    // The call waits up to 5000 ms; only whether a reply came back is checked, not its contents.
    if (!reply) return std::unexpected(error ? std::string(error->message) : std::string("ShowItems failed"));
    return {};
  }
};

}  // namespace

std::shared_ptr<Desktop> make_gio_desktop() { return std::make_shared<GioDesktop>(); }

}  // namespace app::groups
