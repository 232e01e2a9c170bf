/*
 * Answers each BaseDir with a desktop folder, using GLib's user and special folder queries, two
 * environment variables and the executable's link in /proc. make_platform_folders hands out a
 * GlibFolders, which keeps no state of its own. Every GLib or environment answer passes through
 * `from`, so a null or empty answer becomes no folder rather than an empty path. Kinds without a
 * case, and lookups that fail, give nothing.
 */
#include <glib.h>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

std::optional<std::filesystem::path> from(const char* dir) {
  // GLib returns null for a special folder the desktop has not set, and a variable can be set but
  // empty; both count as absent.
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

// The desktop's folders as GLib reports them (the XDG base and user folders).
class GlibFolders final : public PlatformFolders {
 public:
  std::optional<std::filesystem::path> folder(BaseDir dir) const override {
    switch (dir) {
      case BaseDir::Audio: return from(g_get_user_special_dir(G_USER_DIRECTORY_MUSIC));
      case BaseDir::Cache: return from(g_get_user_cache_dir());
      case BaseDir::Config: return from(g_get_user_config_dir());
      case BaseDir::Data:
      // Data and LocalData share the one user data folder.
      case BaseDir::LocalData: return from(g_get_user_data_dir());
      case BaseDir::Document: return from(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
      case BaseDir::Download: return from(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
      case BaseDir::Picture: return from(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
      case BaseDir::Public: return from(g_get_user_special_dir(G_USER_DIRECTORY_PUBLIC_SHARE));
      case BaseDir::Video: return from(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS));
      case BaseDir::Desktop: return from(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
      case BaseDir::Template: return from(g_get_user_special_dir(G_USER_DIRECTORY_TEMPLATES));
      case BaseDir::Temp: return from(g_get_tmp_dir());
      case BaseDir::Home: return from(g_get_home_dir());
      case BaseDir::Font: {
        auto data = from(g_get_user_data_dir());
        // Fonts live under the data folder: /home/u/.local/share gives /home/u/.local/share/fonts.
        // There is no font folder when the data folder is absent.
        return data ? std::optional(*data / "fonts") : std::nullopt;
      }
      case BaseDir::Runtime:
        // GLib falls back to the cache folder; only a real runtime folder counts.
        return from(g_getenv("XDG_RUNTIME_DIR"));
      case BaseDir::Executable: {
        // A set, non-empty XDG_BIN_HOME wins. Otherwise the folder is .local/bin under home, so
        // /home/u gives /home/u/.local/bin.
        if (auto bin = from(g_getenv("XDG_BIN_HOME"))) return bin;
        auto home = from(g_get_home_dir());
        return home ? std::optional(*home / ".local" / "bin") : std::nullopt;
      }
      case BaseDir::Resource: {
        std::error_code ec;
        // The error_code overload reports failure instead of throwing, for example when /proc is
        // not mounted. Resource is then absent rather than a guess.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe.parent_path();
      }
      default: return std::nullopt;
    }
  }
};

}  // namespace

std::shared_ptr<const PlatformFolders> make_platform_folders() { return std::make_shared<GlibFolders>(); }

}  // namespace shell::gtk
