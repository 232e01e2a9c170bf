#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/folders.hpp"
#include "shell/glob.hpp"
#include "shell/permissions.hpp"

namespace shell {

// The shell's own page scheme and host: the page is app://localhost/.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
// Every scheme the shell registers with the web view; "<name>.localhost" on
// the page scheme is the shell's own origin too.
inline constexpr std::array<std::string_view, 2> kRegisteredSchemes = {"app", "ipc"};
// The shell's internal command for fetching channel data.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// True exactly when `page_url` is on the page scheme with the host
// "localhost" or "<registered scheme>.localhost", and no port.
bool is_local_origin(std::string_view page_url);

// What the check lets through: the grants kept for the call (empty for the
// program's own commands and the channel's fetch, which skip the table).
struct Grant {
  std::vector<const AllowedCommand*> entries;
};

// The table's part of the check, for a call whose key was already accepted:
// origin classification, then the denied and allowed commands for the
// calling window and web view. Fails with the text the page sees.
std::expected<Grant, std::string> check_command(const ResolvedPermissionTable& table, const Call& call);

// The scope lists a granted call works with: every kept entry's command
// scope, then the group's global scope.
std::vector<const ScopeEntryLists*> granted_scopes(const ResolvedPermissionTable& table, const Grant& grant,
                                                   std::string_view group);

// The HTTP group's cookie jar, in the program's own local data folder. No
// file-system command reaches it, nor the new copy that replaces it while it
// is written (atomic_write.hpp): the jar is the HTTP group's alone.
inline constexpr std::string_view kCookieJarName = ".cookies";

// The `path` entries of a call's scopes as glob patterns over full paths,
// with their folder variable expanded, and the cookie jar withheld.
using FolderLookup = std::function<std::optional<std::filesystem::path>(BaseDir)>;

class PathScope {
 public:
  static PathScope from(const std::vector<const ScopeEntryLists*>& scopes, const FolderLookup& folders);
  // `path` must already be absolute and normalised. It passes when it
  // matches as written and when the path it names on disk (resolve_on_disk)
  // matches the scope whose folders are resolved the same way: a link inside
  // a scope folder leads nowhere else, and a scope folder that is itself a
  // link (a replay folder moved to another disk) keeps working.
  bool allows(std::string_view path) const;

 private:
  std::vector<Glob> allow_, deny_;
  std::vector<Glob> resolved_allow_, resolved_deny_;
};

// The path that an absolute, normalised `path` names on disk: the symbolic
// links among its existing components followed, and the part that does not
// exist yet kept as written below its deepest existing parent. A dangling
// link counts as its target. nullopt when the links loop or nest too deep.
std::optional<std::string> resolve_on_disk(std::string_view path);

// A scope entry's path pattern with its leading folder variable replaced by
// that folder (glob characters in the folder escaped); nullopt when the
// variable is unknown or the platform has no such folder.
std::optional<std::string> expand_path_pattern(std::string_view pattern, const FolderLookup& folders);

}  // namespace shell
