/*
 * Builds the built-in permission catalogue from constant tables, and expands permission sets into
 * the page command names they allow and deny. build_permission_catalogue makes one manifest per
 * group key. Each core group, plus the http and opener groups, gets an allow- and a deny-
 * permission per command and a default set. The fs group adds command bundles, per-folder scope
 * permissions and folder sets, and a bare core group holds only a default set.
 * expand_permission_set then walks a set's members through an Expander, crossing groups where a
 * member is qualified, and collects the commands the reached permissions list.
 */
#include "builtin_catalogue.hpp"

#include <array>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "shell/folders.hpp"
#include "shell/text.hpp"

namespace app {
namespace {

using shell::Permission;
using shell::PermissionCatalogue;
using shell::PermissionManifest;
using shell::PermissionSet;
using shell::ScopeEntry;
using Names = std::span<const std::string_view>;

// ---- core groups: every command gets an allow and a deny permission -------

constexpr std::string_view app_commands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
// Members name permissions of the same group by identifier, looked up unqualified in core:app.
// Only eight of the fifteen app commands are in the default, so app_hide, for example, needs
// allow-app-hide granted on its own.
constexpr std::string_view app_default[] = {
    "allow-version",         "allow-name",
    "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

// Command names keep their underscores, while permission identifiers use hyphens, so emit_to is
// governed by allow-emit-to and deny-emit-to.
constexpr std::string_view event_commands[] = {"emit", "emit_to", "listen", "unlisten"};
// All four event commands are allowed by default.
constexpr std::string_view event_default[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view image_commands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// All five image commands are allowed by default.
constexpr std::string_view image_default[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                              "allow-size"};

constexpr std::string_view menu_commands[] = {
    "append",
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
    "text",
};
// All twenty-two menu commands are allowed by default, including the two nsapp ones.
constexpr std::string_view menu_default[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view path_commands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
// All eight path commands are allowed by default.
constexpr std::string_view path_default[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute",
};

constexpr std::string_view resources_commands[] = {"close"};
// The single resources command, close, is allowed by default.
constexpr std::string_view resources_default[] = {"allow-close"};

constexpr std::string_view tray_commands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
// All twelve tray commands are allowed by default.
constexpr std::string_view tray_default[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view webview_commands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Only four of the eighteen webview commands are in the default. Creating, showing, hiding or
// closing a webview needs its own allow permission.
constexpr std::string_view webview_default[] = {
    "allow-get-all-webviews",
    "allow-webview-position",
    "allow-webview-size",
    "allow-internal-toggle-devtools",
};

constexpr std::string_view window_commands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// The window default holds these twenty-eight entries and no set_ command. show, hide, close,
// create and destroy also each need their own allow permission.
constexpr std::string_view window_default[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

// One core group: its catalogue key, the commands that get allow- and deny- permissions, and the
// identifiers in its default set. The spans view the namespace-scope constant arrays above, so
// they stay valid for the whole run.
struct CommandGroup {
  std::string_view key;
  Names commands;
  Names defaultMembers;
};

// Every key starts with core:, which page_command_name strips, so core:window commands reach the
// page as plugin:window|<command>.
constexpr CommandGroup core_groups[] = {
    {"core:app", app_commands, app_default},          {"core:event", event_commands, event_default},
    {"core:image", image_commands, image_default},    {"core:menu", menu_commands, menu_default},
    {"core:path", path_commands, path_default},       {"core:resources", resources_commands, resources_default},
    {"core:tray", tray_commands, tray_default},       {"core:webview", webview_commands, webview_default},
    {"core:window", window_commands, window_default},
};

// Every member here is qualified, so expansion splits it at the last colon. For example,
// core:path:default becomes group core:path and identifier default, and that group's default set
// is followed.
constexpr std::string_view core_default[] = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

// ---- fs ---------------------------------------------------------------------

constexpr std::string_view fs_commands[] = {
    "copy_file",
    "create",
    "exists",
    "fstat",
    "ftruncate",
    "lstat",
    "mkdir",
    "open",
    "read",
    "read_dir",
    "read_file",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "remove",
    "rename",
    "seek",
    "size",
    "start_accessing_security_scoped_resource",
    "stat",
    "stop_accessing_security_scoped_resource",
    "truncate",
    "unwatch",
    "watch",
    "write",
    "write_file",
    "write_text_file",
};

// Allowing these commands alone would be of no use, so their allow
// permissions bring the commands they need along; their deny permissions
// still deny the one command.
constexpr std::string_view allow_read_text_file_lines[] = {"read_text_file_lines", "read_text_file_lines_next"};
constexpr std::string_view allow_write_file[] = {"write_file", "open", "write"};

// An identifier paired with a list of names. It serves both as an allow exception keyed by command
// name and as a bundle keyed by permission identifier.
struct NamedList {
  std::string_view identifier;
  Names entries;
};

// Matched by exact command name in fs_manifest; a command not listed here allows only itself.
constexpr NamedList fs_allow_exceptions[] = {
    {"read_text_file_lines", allow_read_text_file_lines},
    {"write_file", allow_write_file},
};

// read-all is the union of read-dirs and read-files, plus watch and unwatch. size appears only in
// read-meta.
constexpr std::string_view read_all[] = {
    "read_dir",
    "read_file",
    "read",
    "open",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "seek",
    "stat",
    "lstat",
    "fstat",
    "exists",
    "watch",
    "unwatch",
};
constexpr std::string_view read_dirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
constexpr std::string_view read_files[] = {
    "read_file", "read",  "open",  "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
    "stat",      "lstat", "fstat", "exists",
};
constexpr std::string_view read_meta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
// write-all is write-files plus mkdir.
constexpr std::string_view write_all[] = {
    "mkdir",    "create",    "copy_file", "remove",     "rename",
    "truncate", "ftruncate", "write",     "write_file", "write_text_file",
};
constexpr std::string_view write_files[] = {
    "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file",
};
// The last entry of these two is a scope permission's identifier, not a
// command; it is kept as stored, and nothing that follows commands treats it
// as one.
constexpr std::string_view create_app_specific_dirs[] = {"mkdir", "scope-app-index"};
// Because expansion drops scope-app-recursive as a command, granting this bundle yields exactly
// its six fs read commands.
constexpr std::string_view read_app_specific_dirs_recursive[] = {
    "read_dir", "read_file",           "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "exists",   "scope-app-recursive",
};

// Each bundle becomes one permission, named by its identifier, with these entries as its allow
// list and no deny list.
constexpr NamedList fs_bundles[] = {
    {"read-all", read_all},
    {"read-dirs", read_dirs},
    {"read-files", read_files},
    {"read-meta", read_meta},
    {"write-all", write_all},
    {"write-files", write_files},
    {"create-app-specific-dirs", create_app_specific_dirs},
    {"read-app-specific-dirs-recursive", read_app_specific_dirs_recursive},
};

// The five variables that the single folder name app stands for. scope-app and its -index and
// -recursive forms each list all five.
constexpr std::string_view app_folder_variables[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};

// Every base folder's scope variable, as the shell numbers and names them,
// and "$LOG", which has permissions of its own though no base folder answers it.
std::vector<std::string_view> folder_variables() {
  std::vector<std::string_view> out;
  // Every number from 1 to kBaseDirCount is expected to name a base folder, since each result is
  // used at once.
  for (int n = 1; n <= shell::kBaseDirCount; ++n)
    out.push_back(shell::base_dir_variable(*shell::base_dir_from_number(n)));
  // Appended last, so $LOG gets the same three scopes and six folder sets as each base folder.
  out.push_back("$LOG");
  return out;
}

// Each becomes a permission with no commands and no scope entries, and the deny-default set refers
// to them.
constexpr std::string_view webview_data_permissions[] = {"deny-webview-data-linux", "deny-webview-data-windows"};

// Expanding fs:default gives mkdir, read_dir, read_file, read_text_file, both text-lines commands
// and exists. deny-default adds no commands.
constexpr std::string_view fs_default[] = {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                           "deny-default"};

// A folder set pairs a bundle of commands with one of the folder's scope
// permissions. Metadata alone needs no listing of the folder's children, so
// its plain form takes the index scope, which holds the folder itself.
struct FolderSetKind {
  std::string_view kind;
  std::string_view bundle;
  std::string_view plainScopeSuffix;
};

// For the name app these give allow-app-meta = {read-meta, scope-app-index}, allow-app-read =
// {read-all, scope-app} and allow-app-write = {write-all, scope-app}. Each also gets a -recursive
// twin that uses scope-app-recursive instead.
constexpr FolderSetKind folder_set_kinds[] = {
    {"meta", "read-meta", "-index"},
    {"read", "read-all", ""},
    {"write", "write-all", ""},
};

// ---- http and opener ---------------------------------------------------------

constexpr std::string_view http_commands[] = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body",
                                              "fetch_send"};
// The http default allows all five fetch commands.
constexpr std::string_view http_default[] = {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                             "allow-fetch-read-body", "allow-fetch-cancel-body"};

constexpr std::string_view opener_commands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// open_path is left out of the default, so allow-open-path exists but must be granted on its own.
constexpr std::string_view opener_default[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
// Each pattern is stored as a url scope entry of allow-default-urls.
constexpr std::string_view opener_default_urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// ---- building ----------------------------------------------------------------

std::vector<std::string> texts(Names names) { return {names.begin(), names.end()}; }

// Turns a command name into its identifier form: set_icon_as_template becomes
// set-icon-as-template.
std::string stem(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Drops the first character and lowercases ASCII, so $LOG becomes log, which yields scope-log and
// allow-log-read.
std::string folder_name(std::string_view variable) { return shell::ascii_lower(variable.substr(1)); }

// Only the identifier is set; callers fill in commands or scope afterwards.
Permission permission(std::string identifier) {
  Permission p;
  p.identifier = std::move(identifier);
  return p;
}

// Built-in data with a repeated identifier is a mistake in this file.
template <class T>
void insert_unique(shell::TextMap<T>& map, T value) {
  // The key is copied before value is moved into the map, so the error can still name it.
  const std::string key = value.identifier;
  // A false second means the identifier was already present, and the existing entry is left as it
  // was.
  if (!map.try_emplace(key, std::move(value)).second) {
    throw std::logic_error("repeated identifier " + key);
  }
}

// Adds allow-<stem>, which allows the given commands, and deny-<stem>, which denies command alone.
// For write_file this means allow-write-file lists write_file, open and write, while
// deny-write-file lists only write_file.
void add_allow_deny(PermissionManifest& manifest, std::string_view command, Names allowed) {
  Permission allow = permission("allow-" + stem(command));
  allow.commands.allow = texts(allowed);
  insert_unique(manifest.permissions, std::move(allow));

  Permission deny = permission("deny-" + stem(command));
  deny.commands.deny = {std::string(command)};
  insert_unique(manifest.permissions, std::move(deny));
}

// In this form each command allows only itself. The one-element span points at the loop variable,
// which texts copies before the next iteration.
void add_allow_deny(PermissionManifest& manifest, Names commands) {
  for (std::string_view command : commands) {
    add_allow_deny(manifest, command, Names(&command, 1));
  }
}

// The set's identifier is default, the name expansion looks for when it falls back to a manifest's
// defaultSet.
PermissionSet default_set(Names members) { return {"default", "", texts(members)}; }

// A scope entry with a single path field.
ScopeEntry path_entry(std::string path) { return {{"path", std::move(path)}}; }

// The three scope permissions of one folder name: the folder and its children,
// the folder alone, and the folder with everything below it.
void add_folder_scopes(PermissionManifest& manifest, const std::string& name, Names variables) {
  std::vector<ScopeEntry> plain, index, recursive;
  for (std::string_view v : variables) {
    const std::string var(v);
    plain.push_back(path_entry(var));
    plain.push_back(path_entry(var + "/*"));
    index.push_back(path_entry(var));
    recursive.push_back(path_entry(var));
    recursive.push_back(path_entry(var + "/**"));
  }
  const std::string id = "scope-" + name;
  // Each vector is moved out exactly once, into scope-<name>, scope-<name>-index and
  // scope-<name>-recursive in turn.
  for (auto [suffix, entries] :
       {std::pair{"", &plain}, std::pair{"-index", &index}, std::pair{"-recursive", &recursive}}) {
    Permission p = permission(id + suffix);
    p.scope.allow = std::move(*entries);
    insert_unique(manifest.permissions, std::move(p));
  }
}

// Makes six sets per folder name: three kinds, each in a plain form and a -recursive form.
void add_folder_sets(PermissionManifest& manifest, const std::string& name) {
  for (const FolderSetKind& kind : folder_set_kinds) {
    const std::string id = "allow-" + name + "-" + std::string(kind.kind);
    const std::string scope = "scope-" + name;
    insert_unique(manifest.permissionSets,
                  PermissionSet{id, "", {std::string(kind.bundle), scope + std::string(kind.plainScopeSuffix)}});
    insert_unique(manifest.permissionSets,
                  PermissionSet{id + "-recursive", "", {std::string(kind.bundle), scope + "-recursive"}});
  }
}

PermissionManifest fs_manifest() {
  PermissionManifest m;
  m.defaultSet = default_set(fs_default);

  // The allow list is the command itself unless an exception matches. The span stays on the loop
  // variable only until add_allow_deny copies it.
  for (std::string_view command : fs_commands) {
    Names allowed(&command, 1);
    for (const NamedList& exception : fs_allow_exceptions) {
      if (exception.identifier == command) allowed = exception.entries;
    }
    add_allow_deny(m, command, allowed);
  }
  for (const NamedList& bundle : fs_bundles) {
    Permission p = permission(std::string(bundle.identifier));
    p.commands.allow = texts(bundle.entries);
    insert_unique(m.permissions, std::move(p));
  }

  // The bare scope permission holds no commands and no scope entries.
  insert_unique(m.permissions, permission("scope"));
  add_folder_scopes(m, "app", app_folder_variables);
  // Each folder variable gets its own three scopes, and insert_unique throws if a folder name
  // repeats one already used.
  for (std::string_view variable : folder_variables()) {
    add_folder_scopes(m, folder_name(variable), Names(&variable, 1));
  }
  // Both are inserted as empty permissions, and only the deny-default set refers to them.
  for (std::string_view id : webview_data_permissions) {
    insert_unique(m.permissions, permission(std::string(id)));
  }

  // Set members are stored as plain identifiers and are not checked here. They are resolved only
  // during expansion, so a wrong name surfaces there as an error.
  add_folder_sets(m, "app");
  for (std::string_view variable : folder_variables()) add_folder_sets(m, folder_name(variable));
  insert_unique(m.permissionSets, PermissionSet{"deny-default", "", texts(webview_data_permissions)});
  return m;
}

PermissionManifest opener_manifest() {
  PermissionManifest m;
  m.defaultSet = default_set(opener_default);
  add_allow_deny(m, opener_commands);
  Permission urls = permission("allow-default-urls");
  // emplace makes the optional scope list present and empty before the URLs are appended.
  urls.scope.allow.emplace();
  for (std::string_view url : opener_default_urls) {
    // Each URL becomes an entry with a single url field.
    urls.scope.allow->push_back({{"url", std::string(url)}});
  }
  insert_unique(m.permissions, std::move(urls));
  return m;
}

// ---- expansion ---------------------------------------------------------------

struct Expander {
  // A single expansion call creates the expander on its stack and reads the catalogue through this
  // reference.
  const PermissionCatalogue& catalogue;
  // Commands are inserted, so a command reached along several paths is kept once.
  ExpandedPermissionSet out;
  std::vector<std::string> open;  // sets being followed, to catch a set inside itself

  // Names the set group:identifier, refuses it if that name is already on the open chain, then
  // follows the members in order and stops at the first error. A set reached along two separate
  // branches is followed twice; only nesting inside itself is an error.
  std::expected<void, std::string> follow_set(std::string_view group, const PermissionSet& set) {
    std::string name = std::string(group) + ":" + set.identifier;
    for (const std::string& o : open) {
      if (o == name) return std::unexpected("permission set " + name + " contains itself");
    }
    open.push_back(std::move(name));
    for (const std::string& member : set.members) {
      if (auto r = follow_member(group, member); !r) return r;
    }
    // Popped only after every member succeeds. After an error the expander is discarded, so the
    // leftover chain is never consulted.
    open.pop_back();
    return {};
  }

  // Unqualified members stay in the current group. Qualified ones split at the last colon, so
  // core:window:default gives group core:window and identifier default.
  std::expected<void, std::string> follow_member(std::string_view group, std::string_view member) {
    std::string_view identifier = member;
    if (auto colon = member.rfind(':'); colon != std::string_view::npos) {
      group = member.substr(0, colon);
      identifier = member.substr(colon + 1);
    }
    auto manifest = catalogue.find(group);
    if (manifest == catalogue.end()) {
      return std::unexpected("no permission group " + std::string(group));
    }
    const PermissionManifest& m = manifest->second;
    // Permissions are tried first, then named sets, then the default set, so a permission or named
    // set called default would be found before the default set.
    if (auto p = m.permissions.find(identifier); p != m.permissions.end()) {
      apply(group, m, p->second);
      return {};
    }
    if (auto s = m.permissionSets.find(identifier); s != m.permissionSets.end()) {
      return follow_set(group, s->second);
    }
    // The default set lives in defaultSet, not in permissionSets, so it is matched by name only
    // here.
    if (identifier == "default" && m.defaultSet) return follow_set(group, *m.defaultSet);
    return std::unexpected("no permission or set " + std::string(identifier) + " in group " + std::string(group));
  }

  // Only command lists are read; the scope entries of p are not collected into out.
  void apply(std::string_view group, const PermissionManifest& m, const Permission& p) {
    // Each command becomes a page name such as plugin:fs|mkdir. scope-app-index in
    // create-app-specific-dirs is a permission of fs, so it is skipped.
    for (const std::string& c : p.commands.allow) {
      // An entry that names a permission of the group is not a command.
      if (!m.permissions.contains(c)) out.allowedCommands.insert(page_command_name(group, c));
    }
    for (const std::string& c : p.commands.deny) {
      if (!m.permissions.contains(c)) out.deniedCommands.insert(page_command_name(group, c));
    }
  }
};

}  // namespace

// core:window with close gives plugin:window|close, and fs with mkdir gives plugin:fs|mkdir. Only
// a leading core: is removed, so the bare key core is kept as it is.
std::string page_command_name(std::string_view group_key, std::string_view command) {
  constexpr std::string_view core_prefix = "core:";
  if (group_key.starts_with(core_prefix)) group_key.remove_prefix(core_prefix.size());
  std::string out = "plugin:";
  out.append(group_key).append("|").append(command);
  return out;
}

shell::PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  // Each manifest is complete before it goes in under its key.
  auto add = [&catalogue](std::string_view key, PermissionManifest manifest) {
    // A repeated key throws rather than replacing the manifest already stored.
    if (!catalogue.emplace(std::string(key), std::move(manifest)).second) {
      throw std::logic_error("repeated group key " + std::string(key));
    }
  };

  // The bare core group has no permissions of its own. Expanding core:default reaches all nine
  // core groups' default sets through its qualified members.
  PermissionManifest core;
  core.defaultSet = default_set(core_default);
  add("core", std::move(core));

  for (const CommandGroup& group : core_groups) {
    PermissionManifest m;
    m.defaultSet = default_set(group.defaultMembers);
    add_allow_deny(m, group.commands);
    add(group.key, std::move(m));
  }

  add("fs", fs_manifest());

  PermissionManifest http;
  http.defaultSet = default_set(http_default);
  add_allow_deny(http, http_commands);
  add("http", std::move(http));

  add("opener", opener_manifest());
  return catalogue;
}

// The starting identifier must name a set. A single permission such as allow-mkdir fails here,
// even though follow_member accepts one as a member.
std::expected<ExpandedPermissionSet, std::string> expand_permission_set(const shell::PermissionCatalogue& catalogue,
                                                                        std::string_view group_key,
                                                                        std::string_view identifier) {
  auto manifest = catalogue.find(group_key);
  if (manifest == catalogue.end()) {
    return std::unexpected("no permission group " + std::string(group_key));
  }
  const PermissionManifest& m = manifest->second;
  const PermissionSet* set = nullptr;
  if (auto s = m.permissionSets.find(identifier); s != m.permissionSets.end()) {
    set = &s->second;
  } else if (identifier == "default" && m.defaultSet) {
    set = &*m.defaultSet;
  } else {
    return std::unexpected("no permission set " + std::string(identifier) + " in group " + std::string(group_key));
  }
  // A fresh expander starts with an empty result and an empty open chain.
  Expander expander{catalogue, {}, {}};
  // The starting set joins the open chain under group_key, so a member that leads back to it is
  // reported as containing itself.
  if (auto r = expander.follow_set(group_key, *set); !r) return std::unexpected(r.error());
  return std::move(expander.out);
}

}  // namespace app
