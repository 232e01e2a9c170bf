#include "shell/permission_check.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "shell/app_context.hpp"
#include "shell/atomic_write.hpp"
#include "shell/paths.hpp"

namespace shell {

bool is_local_origin(std::string_view page_url) {
  auto url = Url::parse(page_url);
  if (!url || url->scheme != kPageScheme || url->port) return false;
  if (url->host == kPageHost) return true;
  for (std::string_view scheme : kRegisteredSchemes)
    if (url->host == fmt::format("{}.{}", scheme, kPageHost)) return true;
  return false;
}

namespace {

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
  if (name == kChannelFetchCommand) return Grant{};
  if (!name.starts_with("plugin:") && local && !table.appCommandsChecked) return Grant{};

  auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", name)); };
  if (table.deniedCommands.contains(name)) return refused();
  auto allowed = table.allowedCommands.find(name);
  if (allowed == table.allowedCommands.end()) return refused();
  Grant grant;
  for (const AllowedCommand& entry : allowed->second)
    if (entry_matches(entry, local, call.origin)) grant.entries.push_back(&entry);
  if (grant.entries.empty()) return refused();
  return grant;
}

std::vector<const ScopeEntryLists*> granted_scopes(const ResolvedPermissionTable& table, const Grant& grant,
                                                   std::string_view group) {
  std::vector<const ScopeEntryLists*> out;
  for (const AllowedCommand* entry : grant.entries) {
    if (!entry->scopeNumber) continue;
    auto it = table.commandScopes.find(*entry->scopeNumber);
    if (it != table.commandScopes.end()) out.push_back(&it->second);
  }
  auto global = table.globalScopes.find(std::string(group));
  if (global != table.globalScopes.end()) out.push_back(&global->second);
  return out;
}

namespace {

constexpr bool kWindows = paths::kNative == paths::Style::windows;
// The characters that mean something in a path glob; on Windows the
// backslash separates and escapes nothing.
constexpr std::string_view kGlobCharacters = kWindows ? "*?[]" : "*?[]\\";

// A folder's text as a glob that matches only itself: each glob character
// escaped, by a backslash or, on Windows, as a class of its own ("[*]").
std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (kGlobCharacters.find(c) == std::string_view::npos) {
      out += c;
    } else if (kWindows) {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

bool has_glob_character(std::string_view text) { return text.find_first_of(kGlobCharacters) != std::string_view::npos; }

// Scope entries are written with "/"; on Windows the separator is "\\".
std::string native_separators(std::string_view pattern) {
  std::string out(pattern);
  if (kWindows) std::replace(out.begin(), out.end(), '/', paths::kSeparator);
  return out;
}

// The pattern as `expand_path_pattern` gives it, but with its leading folder
// (the variable's folder and the components after it up to the first one
// with a glob character) as that folder lies on disk.
std::optional<std::string> expand_on_disk(std::string_view written, const FolderLookup& folders) {
  std::string native = native_separators(written);
  std::string_view pattern = native;
  std::string literal;
  std::string_view rest;
  if (pattern.starts_with('$')) {
    std::size_t slash = pattern.find(paths::kSeparator);
    auto dir = base_dir_from_variable(pattern.substr(0, slash));
    auto folder = dir ? folders(*dir) : std::nullopt;
    if (!folder || !paths::is_absolute(paths::text_of(*folder))) return std::nullopt;
    literal = paths::text_of(*folder);
    rest = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash + 1);
  } else if (paths::is_absolute(pattern)) {
    literal = paths::root(pattern);
    rest = pattern.substr(literal.size());
  } else {
    return std::nullopt;
  }
  while (!rest.empty()) {
    std::size_t end = rest.find(paths::kSeparator);
    std::string_view part = rest.substr(0, end);
    if (has_glob_character(part)) break;
    literal += paths::kSeparator;
    literal += part;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  auto real = resolve_on_disk(paths::normalize(literal));
  if (!real) return std::nullopt;
  std::string out = escape_glob(*real);
  if (!rest.empty()) {
    if (!out.ends_with(paths::kSeparator)) out += paths::kSeparator;
    out += rest;
  }
  return out;
}

using Expand = std::optional<std::string> (*)(std::string_view, const FolderLookup&);

void add_patterns(const std::vector<Json>& entries, std::vector<Glob>& into, const FolderLookup& folders,
                  Expand expand) {
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    auto expanded = expand(path->get_ref<const std::string&>(), folders);
    if (!expanded) continue;
    if (auto glob = Glob::parse(*expanded, paths::kSeparator)) into.push_back(std::move(*glob));
  }
}

}  // namespace

std::optional<std::string> expand_path_pattern(std::string_view written, const FolderLookup& folders) {
  std::string native = native_separators(written);
  std::string_view pattern = native;
  if (!pattern.starts_with('$')) return native;
  std::size_t slash = pattern.find(paths::kSeparator);
  std::string_view variable = pattern.substr(0, slash);
  auto dir = base_dir_from_variable(variable);
  if (!dir) return std::nullopt;
  auto folder = folders(*dir);
  if (!folder) return std::nullopt;
  // The folder is matched as written after normalising, so "$X/**" can only
  // ever stand for what lies below the folder itself.
  std::string out = escape_glob(paths::normalize(paths::text_of(*folder)));
  if (slash != std::string_view::npos) {
    if (!out.ends_with(paths::kSeparator)) out += paths::kSeparator;
    out += pattern.substr(slash + 1);
  }
  return out;
}

PathScope PathScope::from(const std::vector<const ScopeEntryLists*>& scopes, const FolderLookup& folders) {
  PathScope scope;
  for (const ScopeEntryLists* lists : scopes) {
    add_patterns(lists->allowEntries, scope.allow_, folders, expand_path_pattern);
    add_patterns(lists->denyEntries, scope.deny_, folders, expand_path_pattern);
    add_patterns(lists->allowEntries, scope.resolved_allow_, folders, expand_on_disk);
    add_patterns(lists->denyEntries, scope.resolved_deny_, folders, expand_on_disk);
  }
  std::string jar = fmt::format("$APPLOCALDATA/{}", kCookieJarName);
  const std::vector<Json> withheld = {
      {{"path", jar}}, {{"path", fmt::format("$APPLOCALDATA/{}{}.*{}", kTempPrefix, kCookieJarName, kTempSuffix)}}};
  add_patterns(withheld, scope.deny_, folders, expand_path_pattern);
  add_patterns(withheld, scope.resolved_deny_, folders, expand_on_disk);
  return scope;
}

namespace {

bool passes(const std::vector<Glob>& allow, const std::vector<Glob>& deny, std::string_view path) {
  for (const Glob& g : deny)
    if (g.matches(path)) return false;
  for (const Glob& g : allow)
    if (g.matches(path)) return true;
  return false;
}

}  // namespace

bool PathScope::allows(std::string_view path) const {
  if (!passes(allow_, deny_, path)) return false;
  auto on_disk = resolve_on_disk(path);
  return on_disk && passes(resolved_allow_, resolved_deny_, *on_disk);
}

}  // namespace shell
