#pragma once

// The shell's description of its command groups' named permissions and
// permission sets. It is data fixed when the program is built; the permission
// check decides from the resolved table, never from this catalogue.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// One scope entry: a JSON object whose fields all hold text, such as
// {"path": "$APPDATA/**"} or {"url": "https://*"}. Every entry the shell's
// groups use has that form, so no general JSON value is needed here.
using ScopeEntry = std::map<std::string, std::string, std::less<>>;

enum class TargetPlatform { Linux, Windows, MacOS, Android, IOS };

struct PermissionCommands {
  std::vector<std::string> allow;  // bare command names, `version` not `plugin:app|version`
  std::vector<std::string> deny;
};

struct PermissionScopes {
  std::optional<std::vector<ScopeEntry>> allow;
  std::optional<std::vector<ScopeEntry>> deny;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  PermissionCommands commands;
  PermissionScopes scope;
  std::optional<std::vector<TargetPlatform>> platforms;
  std::optional<std::uint32_t> version;  // greater than 0 when present

  bool operator==(const Permission&) const = default;
};

// A member is either an identifier of the same group or `<group key>:<identifier>`;
// identifiers never hold ':', so the text after the last ':' is the identifier.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // stored order, not sorted

  bool operator==(const PermissionSet&) const = default;
};

// Maps keyed by text iterate in byte order: std::char_traits<char> compares
// as unsigned char, so `core` sorts before `core:app` and `-` before letters.
template <class T>
using TextMap = std::map<std::string, T, std::less<>>;

struct PermissionManifest {
  std::optional<PermissionSet> defaultSet;
  TextMap<Permission> permissions;
  TextMap<PermissionSet> permissionSets;         // the named sets other than the default set
  std::optional<std::string> globalScopeSchema;  // the schema as JSON text

  bool operator==(const PermissionManifest&) const = default;
};

// Group key (`core`, `core:app`, `fs`) to that group's manifest. A class of
// its own rather than an alias, so that headers which only pass it along can
// declare it without pulling in this one.
struct PermissionCatalogue : TextMap<PermissionManifest> {
  using TextMap<PermissionManifest>::TextMap;
};

}  // namespace shell
