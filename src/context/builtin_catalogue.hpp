#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "shell/permission_catalogue.hpp"

namespace app {

// The thirteen manifests: `core`, the nine `core:` groups, `fs`, `http`, `opener`.
shell::PermissionCatalogue build_permission_catalogue();

// The page command name of a group's command: `plugin:app|version` for
// `version` of `core:app`, `plugin:fs|exists` for `exists` of `fs`.
std::string page_command_name(std::string_view group_key, std::string_view command);

// What a permission set grants once every member is followed down to its
// permissions, under page command names.
struct ExpandedPermissionSet {
  std::set<std::string, std::less<>> allowedCommands;
  std::set<std::string, std::less<>> deniedCommands;
};

// Follows the set `identifier` of the group `group_key` (`default` names the
// manifest's default set) through its members, across groups where a member
// names another group. Fails with a text naming the group, set or member that
// does not exist, or a set that contains itself.
std::expected<ExpandedPermissionSet, std::string> expand_permission_set(const shell::PermissionCatalogue& catalogue,
                                                                        std::string_view group_key,
                                                                        std::string_view identifier);

}  // namespace app
