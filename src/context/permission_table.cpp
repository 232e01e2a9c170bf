/*
 * Builds the resolved permission table from two constant lists. Every group command in kAllowed
 * becomes an allowed entry under its page command name, `plugin:<group>|<command>`, tied to one
 * window glob and to non-remote pages only. The seven commands in kScoped then get a scope number,
 * and commandScopes maps those numbers to path or URL patterns. globalScopes gives the fs and
 * opener groups patterns that apply to all their commands. The glob is parsed once and copied into
 * each entry, and a failed parse stops the process.
 */
#include "permission_table.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "shell/fatal.hpp"

namespace app {
namespace {

// One row of kAllowed: a group's short name and its command names, which build_permission_table
// joins into page command names.
struct GroupCommands {
  const char* group;
  std::initializer_list<const char*> commands;
};

// Every allowed command, by group; the map sorts the keys.
const GroupCommands kAllowed[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "stat", "write_text_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// The commands with a scope of their own, by scope number.
const std::pair<std::uint64_t, const char*> kScoped[] = {
    {1, "plugin:fs|write_text_file"},     {2, "plugin:fs|mkdir"},        {3, "plugin:http|fetch"},
    {4, "plugin:http|fetch_cancel"},      {5, "plugin:http|fetch_send"}, {6, "plugin:http|fetch_read_body"},
    {7, "plugin:http|fetch_cancel_body"},
};

// Wraps each pattern in a one-key JSON object under `field`. For example, entries("path",
// {"$APPLOCALDATA"}) gives [{"path":"$APPLOCALDATA"}], the shape the scope lists hold.
std::vector<shell::Json> entries(const char* field, std::initializer_list<const char*> patterns) {
  std::vector<shell::Json> out;
  for (const char* p : patterns) out.push_back(shell::Json{{field, p}});
  return out;
}

}  // namespace

shell::ResolvedPermissionTable build_permission_table(std::string_view window_pattern) {
  auto glob = shell::Glob::parse(window_pattern);
  // A pattern that does not parse ends the process here rather than producing a table whose
  // entries match no window.
  if (!glob) shell::fatal_stop(fmt::format("expected a value but the result held an error: {}", glob.error()));

  shell::ResolvedPermissionTable table;
  for (const GroupCommands& g : kAllowed) {
    for (const char* command : g.commands) {
      shell::AllowedCommand entry;
      entry.windowPatterns = {*glob};
      entry.executionContext = {.remote = false, .urlPattern = {}};
      // Assignment rather than insertion leaves each key holding exactly one entry, which the
      // front() call below relies on. For example, group "fs" with "exists" becomes the key
      // "plugin:fs|exists".
      table.allowedCommands[fmt::format("plugin:{}|{}", g.group, command)] = {entry};
    }
  }
  // at() throws if a kScoped key was not built above, so every scoped command must also be listed
  // in kAllowed under the same group and name.
  for (const auto& [number, key] : kScoped) table.allowedCommands.at(key).front().scopeNumber = number;

  const auto app_local_data = entries("path", {"$APPLOCALDATA", "$APPLOCALDATA/**"});
  const auto http = entries("url", {"http://localhost:3000/**", "http://127.0.0.1:3000/**", "https://**"});
  // Scope numbers 1 and 2 (write_text_file and mkdir) may only reach the app local data folder and
  // everything below it; the second member of each pair stays empty.
  table.commandScopes[1] = {app_local_data, {}};
  table.commandScopes[2] = {app_local_data, {}};
  // Numbers 3 to 7 are the five http fetch commands, and all of them share the same URL list.
  for (std::uint64_t n = 3; n <= 7; ++n) table.commandScopes[n] = {http, {}};

  // Every fs command is checked against these, in addition to any per-command scope: the replay
  // folder and the app local data folder, each as itself and as everything below it.
  table.globalScopes["fs"] = {entries("path", {"$LOCALDATA/Brenn/Saved/Demos", "$LOCALDATA/Brenn/Saved/Demos/**",
                                               "$APPLOCALDATA", "$APPLOCALDATA/**"}),
                              {}};
  table.globalScopes["opener"] = {entries("url", {"mailto:*", "tel:*", "http://*", "https://*"}), {}};
  table.appCommandsChecked = false;
  return table;
}

}  // namespace app
