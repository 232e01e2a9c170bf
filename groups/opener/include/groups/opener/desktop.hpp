#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace app::groups {

// The desktop's handlers, behind a seam so tests can stand in for them.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Hands `uri` to the desktop's default handler for its scheme (the default
  // browser for http and https); no shell or command line in between.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows the items (full paths) selected in the desktop's file manager.
  virtual std::expected<void, std::string> show_items(const std::vector<std::string>& paths) = 0;
};

// GIO's default handlers, and the file manager over D-Bus
// (org.freedesktop.FileManager1), or the item's folder where that fails.
std::shared_ptr<Desktop> make_gio_desktop();

}  // namespace app::groups
