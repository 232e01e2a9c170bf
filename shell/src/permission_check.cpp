/*
 * Decides whether a call's command may run, given the resolved permission table and the calling
 * page's origin, and gathers the scope entry lists that a granted call may use. check_command
 * yields a Grant holding the table's allow entries that fit this origin. granted_scopes then maps
 * those entries' scope numbers, plus a named global group, to their entry lists. escape_glob and
 * expand_path_pattern turn a pattern that starts with a folder variable into a glob rooted at that
 * folder.
 */
#include "shell/permission_check.hpp"

#include <fmt/format.h>

#include "path_glob.hpp"
#include "shell/app_context.hpp"
#include "shell/paths.hpp"

namespace shell {

// A page is local only if its URL uses the page scheme with no port, and its host is the page host
// or a registered scheme's name, a dot and the page host.
bool is_local_origin(std::string_view page_url) {
  auto url = Url::parse(page_url);
  if (!url || url->scheme != kPageScheme || url->port) return false;
  if (url->host == kPageHost) return true;
  for (std::string_view scheme : kRegisteredSchemes)
    if (url->host == fmt::format("{}.{}", scheme, kPageHost)) return true;
  return false;
}

namespace {

// Remote entries fit only non-local callers whose URL matches the entry's URL pattern, and other
// entries fit only local callers; after that, a webview or window label match decides, so an entry
// with neither pattern list fits nothing.
bool entry_matches(const AllowedCommand& entry, bool local, const CallOrigin& origin) {
  if (entry.executionContext.remote) {
    if (local) return false;
    auto pattern = Glob::parse(entry.executionContext.urlPattern);
    if (!pattern || !pattern->matches(origin.url)) return false;
  } else if (!local) {
    return false;
  }
  for (const Glob& g : entry.webviewPatterns)
    if (g.matches(origin.webview_label)) return true;
  for (const Glob& g : entry.windowPatterns)
    if (g.matches(origin.window_label)) return true;
  return false;
}

}  // namespace

std::expected<Grant, std::string> check_command(const ResolvedPermissionTable& table, const Call& call) {
  const std::string& name = call.name;
  bool local = is_local_origin(call.origin.url);
  // Granted with no entries, before the deny list is consulted.
  if (name == kChannelFetchCommand) return Grant{};
  // The app's own commands, those without the "plugin:" prefix, pass from local pages unless the
  // table says they are checked.
  if (!name.starts_with("plugin:") && local && !table.appCommandsChecked) return Grant{};

  auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", name)); };
  // A denial wins even when the command also has allow entries.
  if (table.deniedCommands.contains(name)) return refused();
  auto allowed = table.allowedCommands.find(name);
  if (allowed == table.allowedCommands.end()) return refused();
  Grant grant;
  for (const AllowedCommand& entry : allowed->second)
    if (entry_matches(entry, local, call.origin)) grant.entries.push_back(&entry);
  // A command listed as allowed is still refused when none of its entries fit this origin.
  if (grant.entries.empty()) return refused();
  return grant;
}

std::vector<const ScopeEntryLists*> granted_scopes(const ResolvedPermissionTable& table, const Grant& grant,
                                                   std::string_view group) {
  std::vector<const ScopeEntryLists*> out;
  for (const AllowedCommand* entry : grant.entries) {
    // Entries without a scope number add nothing, and a number missing from the table is skipped.
    if (!entry->scopeNumber) continue;
    auto it = table.commandScopes.find(*entry->scopeNumber);
    if (it != table.commandScopes.end()) out.push_back(&it->second);
  }
  auto global = table.globalScopes.find(std::string(group));
  if (global != table.globalScopes.end()) out.push_back(&global->second);
  return out;
}

std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, "a*b" becomes "a\*b".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> expand_path_pattern(std::string_view pattern, const FolderLookup& folders) {
  // A pattern without a leading '$' is returned unchanged and unescaped.
  if (!pattern.starts_with('$')) return std::string(pattern);
  std::size_t slash = pattern.find(paths::kSeparator);
  std::string_view variable = pattern.substr(0, slash);
  auto dir = base_dir_from_variable(variable);
  if (!dir) return std::nullopt;
  auto folder = folders(*dir);
  if (!folder) return std::nullopt;
  // The folder is matched as written after normalising, so "$X/**" can only
  // ever stand for what lies below the folder itself.
  std::string out = escape_glob(paths::normalize(folder->string()));
  if (slash != std::string_view::npos) {
    // For the root folder no second separator is added, so "$X/a" with X at "/" gives "/a".
    if (out != "/") out += paths::kSeparator;
    out += pattern.substr(slash + 1);
  }
  return out;
}

}  // namespace shell
