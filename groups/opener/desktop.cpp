#include "groups/opener/desktop.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace app::groups {
namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

class GioDesktop final : public Desktop {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
    ErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : std::string("no handler for the url"));
  }

  std::expected<void, std::string> show_items(const std::vector<std::string>& paths) override {
    if (auto shown = show_over_dbus(paths); shown) return {};
    // No file manager on the bus: open each item's folder instead.
    for (const std::string& path : paths) {
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
      if (!uri) return std::unexpected("the path " + path + " cannot be shown");
      std::unique_ptr<gchar, decltype(&g_free)> owned(uri, &g_free);
      if (auto opened = open_uri(uri); !opened) return opened;
    }
    return {};
  }

 private:
  static std::expected<void, std::string> show_over_dbus(const std::vector<std::string>& paths) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!bus) return std::unexpected(error ? std::string(error->message) : std::string("no session bus"));
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> owned_bus(bus, &g_object_unref);

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& path : paths) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      if (!uri) {
        g_variant_builder_clear(&uris);
        return std::unexpected("the path " + path + " cannot be shown");
      }
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
    }
    // The floating tuple is taken over by the call.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    error.reset(raw);
    if (!reply) return std::unexpected(error ? std::string(error->message) : std::string("ShowItems failed"));
    g_variant_unref(reply);
    return {};
  }
};

}  // namespace

std::shared_ptr<Desktop> make_gio_desktop() { return std::make_shared<GioDesktop>(); }

}  // namespace app::groups
