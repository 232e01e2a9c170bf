/*
 * Checks the permission catalogue that app::build_permission_catalogue returns: a map from group
 * key to manifest, where each manifest holds permissions keyed by identifier, named permission
 * sets and a default set. The small helpers fetch a manifest or permission and throw
 * std::runtime_error on a miss, so a missing key fails the test and carries its name. The tests
 * first pin the catalogue's shape: counts, key order, command lists and scope entries. They then
 * check app::expand_permission_set, which follows set members within and across groups into
 * "plugin:<group>|<command>" names, and check app::page_command_name, which forms those names.
 */
#include "src/context/builtin_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using shell::Permission;
using shell::PermissionCatalogue;
using shell::PermissionManifest;
using shell::PermissionSet;
using shell::ScopeEntry;
using Texts = std::vector<std::string>;

// The function-local static builds the catalogue once, on first use, and every test in the process
// shares that one const instance.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = app::build_permission_catalogue();
  return built;
}

const PermissionManifest& manifest(const std::string& key) {
  auto it = catalogue().find(key);
  // Throwing instead of returning end() means a missing group stops the test with its key rather
  // than dereferencing past the map.
  if (it == catalogue().end()) throw std::runtime_error("no manifest " + key);
  return it->second;
}

const Permission& permission(const std::string& key, const std::string& identifier) {
  const auto& permissions = manifest(key).permissions;
  auto it = permissions.find(identifier);
  if (it == permissions.end()) throw std::runtime_error("no permission " + identifier);
  return it->second;
}

// Keys are copied in iteration order, so comparing with an expected vector checks their order as
// well as their content.
template <class Map>
Texts keys_of(const Map& map) {
  Texts out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Command names use underscores and identifiers use hyphens: "read_text_file" becomes
// "read-text-file", and "allow-" plus that gives the permission's identifier.
std::string stem(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// Wraps each pattern as a scope entry whose only pair is keyed "path", the form the fs scope
// permissions store.
std::vector<ScopeEntry> paths(const Texts& patterns) {
  std::vector<ScopeEntry> out;
  for (const auto& p : patterns) out.push_back({{"path", p}});
  return out;
}

// There are 24 variables. Their order must match the byte order of the lowercased names, because
// RunThroughFolderNamesThenKinds builds the expected set identifiers in this order.
const Texts folder_variables = {
    "$APPCACHE", "$APPCONFIG", "$APPDATA",  "$APPLOCALDATA", "$APPLOG",  "$AUDIO", "$CACHE",    "$CONFIG",
    "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",     "$EXE",     "$FONT",  "$HOME",     "$LOCALDATA",
    "$LOG",      "$PICTURE",   "$PUBLIC",   "$RESOURCE",     "$RUNTIME", "$TEMP",  "$TEMPLATE", "$VIDEO",
};

// Drops the leading '$' and lowercases, so "$APPLOCALDATA" becomes "applocaldata"; the unsigned
// char parameter keeps std::tolower defined for every byte.
std::string folder_name(const std::string& variable) {
  std::string out = variable.substr(1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// ---- the catalogue as a whole ---------------------------------------------------

TEST(PermissionCatalogue, HoldsThirteenGroupsInByteOrderOfKey) {
  // "core" comes first because it is a prefix of every "core:..." key, and all "core:" keys sort
  // before "fs".
  EXPECT_EQ(keys_of(catalogue()),
            (Texts{"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
                   "core:tray", "core:webview", "core:window", "fs", "http", "opener"}));
}

TEST(PermissionCatalogue, FindsAGroupOnlyUnderItsExactKey) {
  EXPECT_NE(catalogue().find("core:app"), catalogue().end());
  // Lookup is exact: case changes, a trailing space, a bare group name and a "plugin:" prefix all
  // miss.
  for (const char* miss :
       {"app", "Core:app", "core:App", "core:app ", "core:", "plugin:app", "plugin:fs", "FS", "", "window"}) {
    EXPECT_EQ(catalogue().find(miss), catalogue().end()) << miss;
  }
}

TEST(PermissionCatalogue, EveryDefaultSetIsNamedDefaultWithAnEmptyDescription) {
  for (const auto& [key, m] : catalogue()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(m.defaultSet.has_value());
    EXPECT_EQ(m.defaultSet->identifier, "default");
    EXPECT_EQ(m.defaultSet->description, "");
    // "default" exists only as defaultSet and never also as a named set in the same group.
    EXPECT_FALSE(m.permissionSets.contains("default"));
    EXPECT_FALSE(m.globalScopeSchema.has_value());
    for (const auto& [id, set] : m.permissionSets) EXPECT_EQ(set.description, "") << id;
  }
}

// Only the folder scope permissions of `fs` and `allow-default-urls` carry
// scope entries; no permission anywhere has the other optional fields.
TEST(PermissionCatalogue, PermissionsLeaveTheirOptionalFieldsAbsent) {
  // Counts scope-carrying permissions across every group, so one stray scope outside fs or opener
  // changes the total.
  int with_scope = 0;
  for (const auto& [key, m] : catalogue()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      // The map key and the stored identifier must agree.
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value());
      EXPECT_FALSE(p.scope.deny.has_value());
      EXPECT_FALSE(p.platforms.has_value());
      EXPECT_FALSE(p.version.has_value());
      if (p.scope.allow) {
        ++with_scope;
        EXPECT_TRUE((key == "fs" && id.starts_with("scope-")) || (key == "opener" && id == "allow-default-urls"));
      }
    }
  }
  // 75 fs scopes are 24 folders times three (plain, index, recursive) plus the three app scopes;
  // the 1 is the opener's allow-default-urls.
  EXPECT_EQ(with_scope, 75 + 1);
}

// ---- core groups ------------------------------------------------------------------

struct CoreGroupCase {
  // One row per core group: commands is how many commands the group covers, each with one allow
  // and one deny permission, and defaultMembers is the size of its default set.
  std::string key;
  std::size_t commands;
  std::size_t defaultMembers;
};

// Totals used below: commands 15+4+5+22+8+1+12+18+78 = 163, and default members
// 8+4+5+22+8+1+12+4+28 = 92.
const std::vector<CoreGroupCase> core_group_cases = {
    {"core:app", 15, 8},   {"core:event", 4, 4},    {"core:image", 5, 5},
    {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
    {"core:tray", 12, 12}, {"core:webview", 18, 4}, {"core:window", 78, 28},
};

TEST(CoreGroups, EachCommandHasExactlyOneAllowAndOneDenyPermission) {
  std::size_t commands = 0, permissions = 0, members = 0;
  for (const auto& c : core_group_cases) {
    SCOPED_TRACE(c.key);
    const auto& m = manifest(c.key);
    // The walk below advances the iterator c.commands times, so it needs that many entries to
    // exist.
    ASSERT_EQ(m.permissions.size(), 2 * c.commands);
    EXPECT_TRUE(m.permissionSets.empty());

    // "allow-" sorts before "deny-", so in byte order the first c.commands entries are the allow
    // permissions and the rest are denies.
    auto it = m.permissions.begin();
    for (std::size_t i = 0; i < c.commands; ++i, ++it) {
      const Permission& allow = it->second;
      ASSERT_TRUE(allow.identifier.starts_with("allow-")) << allow.identifier;
      ASSERT_EQ(allow.commands.allow.size(), 1u);
      EXPECT_TRUE(allow.commands.deny.empty());
      const std::string command = allow.commands.allow[0];
      EXPECT_EQ(allow.identifier, "allow-" + stem(command));
      EXPECT_FALSE(allow.scope.allow.has_value());

      const Permission& deny = permission(c.key, "deny-" + stem(command));
      EXPECT_TRUE(deny.commands.allow.empty());
      EXPECT_EQ(deny.commands.deny, Texts{command});
      EXPECT_FALSE(deny.scope.allow.has_value());
    }
    // Whatever is left after the allow entries must all be deny permissions.
    for (; it != m.permissions.end(); ++it) EXPECT_TRUE(it->first.starts_with("deny-"));

    commands += c.commands;
    permissions += m.permissions.size();
    members += m.defaultSet->members.size();
  }
  // The core manifest's nine members raise 92 to 101.
  members += manifest("core").defaultSet->members.size();
  EXPECT_EQ(commands, 163u);
  EXPECT_EQ(permissions, 326u);
  EXPECT_EQ(members, 101u);
}

TEST(CoreGroups, DefaultSetsNameOwnAllowPermissionsWithoutRepeats) {
  for (const auto& c : core_group_cases) {
    SCOPED_TRACE(c.key);
    const auto& m = manifest(c.key);
    const Texts& members = m.defaultSet->members;
    EXPECT_EQ(members.size(), c.defaultMembers);
    // Collapsing into a std::set keeps the size only when no member repeats.
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size());
    for (const auto& member : members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(m.permissions.contains(member)) << member;
    }
  }
}

// Each case lists identifiers that must appear in this order: a prefix sorts first
// ("allow-set-size" before "allow-set-size-constraints"), and otherwise the first differing byte
// decides ('b' before 'd' in "maximizable" and "maximized").
TEST(CoreGroups, IdentifiersFollowByteOrder) {
  struct Case {
    std::string key;
    Texts ascending;
  };
  const std::vector<Case> cases = {
      {"core:window", {"allow-set-size", "allow-set-size-constraints"}},
      {"core:window", {"allow-is-maximizable", "allow-is-maximized"}},
      {"core:tray", {"allow-set-icon", "allow-set-icon-as-template", "allow-set-icon-with-as-template"}},
      {"core:app", {"allow-set-dock-visibility", "allow-shell-version", "allow-supports-multiple-windows"}},
      {"core:app", {"allow-version", "deny-app-hide"}},
      {"core:menu", {"allow-remove", "allow-remove-at"}},
  };
  for (const auto& c : cases) {
    const Texts keys = keys_of(manifest(c.key).permissions);
    std::vector<std::ptrdiff_t> positions;
    for (const auto& id : c.ascending) {
      auto at = std::find(keys.begin(), keys.end(), id);
      ASSERT_NE(at, keys.end()) << c.key << " " << id;
      // Records each identifier's position in the key list; is_sorted then checks their relative
      // order.
      positions.push_back(at - keys.begin());
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << c.key << " " << c.ascending[0];
  }
}

TEST(CoreGroups, ResourcesHoldsOnlyTheClosePermissions) {
  const auto& m = manifest("core:resources");
  EXPECT_EQ(keys_of(m.permissions), (Texts{"allow-close", "deny-close"}));
  EXPECT_EQ(m.defaultSet->members, Texts{"allow-close"});
}

TEST(CoreGroups, CoreManifestOnlyBundlesTheNineDefaultSets) {
  const auto& m = manifest("core");
  EXPECT_TRUE(m.permissions.empty());
  EXPECT_TRUE(m.permissionSets.empty());
  for (const auto& member : m.defaultSet->members) {
    // rfind takes the last colon, so "core:path:default" splits into group "core:path" and set
    // "default".
    const auto colon = member.rfind(':');
    ASSERT_NE(colon, std::string::npos) << member;
    EXPECT_EQ(member.substr(colon + 1), "default");
    EXPECT_TRUE(manifest(member.substr(0, colon)).defaultSet.has_value()) << member;
  }
}

// Member lists keep their stored order rather than sorted order: core:path puts
// "allow-resolve-directory" before "allow-resolve", which byte order would reverse.
TEST(DefaultSets, KeepTheirStoredOrder) {
  struct Case {
    std::string key;
    Texts members;
  };
  const std::vector<Case> cases = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"fs", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
      {"http",
       {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest(c.key).defaultSet->members, c.members) << c.key;
}

// ---- the file-system group's permissions ----------------------------------------

TEST(FsPermissions, HoldsOneHundredFortyFromAllowCopyFileToWriteFiles) {
  const auto& permissions = manifest("fs").permissions;
  // 140 adds up as 27 allow/deny pairs (54), 75 scope permissions, six read/write bundles, the two
  // app-specific permissions, "scope", and the two webview-data denies.
  ASSERT_EQ(permissions.size(), 140u);
  EXPECT_EQ(permissions.begin()->first, "allow-copy-file");
  EXPECT_EQ(permissions.rbegin()->first, "write-files");
}

TEST(FsPermissions, CommandListsOfNamedPermissions) {
  struct Case {
    std::string identifier;
    Texts allow;
    Texts deny;
  };
  // "scope" and the two webview-data denies have empty command lists and no scope entries.
  const std::vector<Case> cases = {
      {"allow-write-file", {"write_file", "open", "write"}, {}},
      {"deny-write-file", {}, {"write_file"}},
      {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
      {"allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
      {"deny-read-text-file-lines", {}, {"read_text_file_lines"}},
      {"allow-exists", {"exists"}, {}},
      {"allow-mkdir", {"mkdir"}, {}},
      {"allow-open", {"open"}, {}},
      {"allow-read-dir", {"read_dir"}, {}},
      {"allow-read-file", {"read_file"}, {}},
      {"allow-read-text-file", {"read_text_file"}, {}},
      {"allow-stat", {"stat"}, {}},
      {"allow-write-text-file", {"write_text_file"}, {}},
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"},
       {}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}, {}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
        "stat", "lstat", "fstat", "exists"},
       {}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"},
       {}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"},
       {}},
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
        "scope-app-recursive"},
       {}},
      {"scope", {}, {}},
      {"deny-webview-data-linux", {}, {}},
      {"deny-webview-data-windows", {}, {}},
  };
  for (const auto& c : cases) {
    const Permission& p = permission("fs", c.identifier);
    EXPECT_EQ(p.commands.allow, c.allow) << c.identifier;
    EXPECT_EQ(p.commands.deny, c.deny) << c.identifier;
    // None of the command-bearing permissions listed here carries scope entries.
    EXPECT_FALSE(p.scope.allow.has_value()) << c.identifier;
  }
}

// The allow and deny families pair up over the 27 commands; the deny family
// is strictly one command each, the allow family has exactly two exceptions.
TEST(FsPermissions, AllowFamilyHasExactlyTwoExceptions) {
  std::set<std::string> commands, exceptions;
  for (const auto& [id, deny] : manifest("fs").permissions) {
    // Only deny permissions with a deny command are paired, so the webview-data denies, whose
    // lists are empty, are skipped.
    if (!id.starts_with("deny-") || deny.commands.deny.empty()) continue;
    ASSERT_EQ(deny.commands.deny.size(), 1u) << id;
    EXPECT_TRUE(deny.commands.allow.empty()) << id;
    const std::string command = deny.commands.deny[0];
    EXPECT_EQ(id, "deny-" + stem(command));
    commands.insert(command);

    const Permission& allow = permission("fs", "allow-" + stem(command));
    EXPECT_TRUE(allow.commands.deny.empty());
    // The allow list must start with its own command; it may add others, and any such extra makes
    // it an exception.
    EXPECT_EQ(allow.commands.allow.front(), command);
    if (allow.commands.allow != Texts{command}) exceptions.insert(allow.identifier);
  }
  // 27 commands give the 54 paired permissions counted in the 140.
  EXPECT_EQ(commands.size(), 27u);
  EXPECT_EQ(exceptions, (std::set<std::string>{"allow-read-text-file-lines", "allow-write-file"}));
}

TEST(FsPermissions, ScopePermissionsListTheirFolders) {
  EXPECT_EQ(permission("fs", "scope-app-index").scope.allow,
            paths({"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(permission("fs", "scope-app").scope.allow,
            paths({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                   "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(permission("fs", "scope-app-recursive").scope.allow,
            paths({"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**",
                   "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));

  for (const auto& v : folder_variables) {
    const std::string id = "scope-" + folder_name(v);
    EXPECT_EQ(permission("fs", id).scope.allow, paths({v, v + "/*"})) << id;
    EXPECT_EQ(permission("fs", id + "-index").scope.allow, paths({v})) << id;
    EXPECT_EQ(permission("fs", id + "-recursive").scope.allow, paths({v, v + "/**"})) << id;
  }

  // 145 entries: the app scopes have 5+10+10 = 25, and each of the 24 folders has 2+1+2, which is
  // 120.
  std::size_t carrying = 0, entries = 0;
  for (const auto& [id, p] : manifest("fs").permissions) {
    if (!p.scope.allow) continue;
    EXPECT_TRUE(p.commands.allow.empty() && p.commands.deny.empty()) << id;
    ++carrying;
    entries += p.scope.allow->size();
  }
  EXPECT_EQ(carrying, 75u);
  EXPECT_EQ(entries, 145u);
}

// Neither command appears in a bundle such as read-all or in any set-like permission; only its own
// allow and deny permissions hold it.
TEST(FsPermissions, SecurityScopedCommandsOccurOnlyInTheirOwnPermissions) {
  for (const std::string command :
       {"start_accessing_security_scoped_resource", "stop_accessing_security_scoped_resource"}) {
    std::set<std::string> holders;
    for (const auto& [id, p] : manifest("fs").permissions) {
      // Both lists of every permission are searched, so a command in either list counts as held.
      for (const Texts* list : {&p.commands.allow, &p.commands.deny}) {
        if (std::find(list->begin(), list->end(), command) != list->end()) holders.insert(id);
      }
    }
    EXPECT_EQ(holders, (std::set<std::string>{"allow-" + stem(command), "deny-" + stem(command)}));
  }
}

// ---- the file-system group's sets -------------------------------------------------

TEST(FsPermissionSets, HoldOneHundredFiftyOneFromAllowAppMetaToDenyDefault) {
  const auto& sets = manifest("fs").permissionSets;
  // 151 is 25 names (app plus the 24 folders) times six kinds, plus deny-default.
  ASSERT_EQ(sets.size(), 151u);
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(sets.rbegin()->first, "deny-default");
}

TEST(FsPermissionSets, MembersOfNamedSets) {
  const std::map<std::string, Texts> cases = {
      {"allow-appdata-meta", {"read-meta", "scope-appdata-index"}},
      {"allow-appdata-meta-recursive", {"read-meta", "scope-appdata-recursive"}},
      {"allow-appdata-read", {"read-all", "scope-appdata"}},
      {"allow-appdata-read-recursive", {"read-all", "scope-appdata-recursive"}},
      {"allow-appdata-write", {"write-all", "scope-appdata"}},
      {"allow-appdata-write-recursive", {"write-all", "scope-appdata-recursive"}},
      {"allow-app-meta", {"read-meta", "scope-app-index"}},
      {"allow-app-read-recursive", {"read-all", "scope-app-recursive"}},
      {"allow-app-write", {"write-all", "scope-app"}},
      {"allow-video-write-recursive", {"write-all", "scope-video-recursive"}},
      {"allow-temp-read", {"read-all", "scope-temp"}},
      {"allow-template-meta", {"read-meta", "scope-template-index"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
  };
  const auto& sets = manifest("fs").permissionSets;
  for (const auto& [id, members] : cases) {
    auto it = sets.find(id);
    ASSERT_NE(it, sets.end()) << id;
    EXPECT_EQ(it->second.members, members) << id;
  }
}

// Byte order of the identifiers walks the folder names in their listed order
// and the six kinds within each; every member is a permission of the group.
TEST(FsPermissionSets, RunThroughFolderNamesThenKinds) {
  // '-' sorts before any letter, so "allow-app-meta" precedes "allow-appcache-meta" and
  // "allow-temp-..." precedes "allow-template-...", which lets plain nested loops give byte order.
  Texts names = {"app"};
  for (const auto& v : folder_variables) names.push_back(folder_name(v));
  Texts expected;
  for (const auto& name : names) {
    for (const char* kind : {"meta", "meta-recursive", "read", "read-recursive", "write", "write-recursive"}) {
      expected.push_back("allow-" + name + "-" + kind);
    }
  }
  expected.push_back("deny-default");
  const auto& m = manifest("fs");
  EXPECT_EQ(keys_of(m.permissionSets), expected);

  std::set<std::string> referenced;
  for (const auto& [id, set] : m.permissionSets) {
    // ASSERT because members[0] and members[1] are indexed below.
    ASSERT_EQ(set.members.size(), 2u) << id;
    for (const auto& member : set.members) {
      EXPECT_TRUE(m.permissions.contains(member)) << id << " " << member;
      referenced.insert(member);
    }
    if (id != "deny-default") {
      EXPECT_TRUE(set.members[0] == "read-meta" || set.members[0] == "read-all" || set.members[0] == "write-all") << id;
      EXPECT_TRUE(set.members[1].starts_with("scope-")) << id;
    }
  }
  // 80 distinct members: all 75 scope permissions (each kind picks plain, index or recursive),
  // read-meta, read-all, write-all, and the two webview-data denies.
  EXPECT_EQ(referenced.size(), 80u);
}

// ---- HTTP and URL opener ----------------------------------------------------------

TEST(HttpAndOpener, CommandPermissionsFollowTheOneCommandRule) {
  // http has 5 commands, giving 10 permissions; opener has 3, giving 6, plus allow-default-urls.
  struct Case {
    std::string key;
    Texts commands;
    std::size_t permissions;
  };
  const std::vector<Case> cases = {
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}, 10},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& m = manifest(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions);
    EXPECT_TRUE(m.permissionSets.empty());
    for (const auto& command : c.commands) {
      const Permission& allow = permission(c.key, "allow-" + stem(command));
      EXPECT_EQ(allow.commands.allow, Texts{command});
      EXPECT_TRUE(allow.commands.deny.empty());
      EXPECT_FALSE(allow.scope.allow.has_value());
      const Permission& deny = permission(c.key, "deny-" + stem(command));
      EXPECT_TRUE(deny.commands.allow.empty());
      EXPECT_EQ(deny.commands.deny, Texts{command});
      EXPECT_FALSE(deny.scope.allow.has_value());
    }
  }
}

TEST(HttpAndOpener, DefaultUrlsAddFourUrlEntriesAndNoCommand) {
  const Permission& p = permission("opener", "allow-default-urls");
  EXPECT_TRUE(p.commands.allow.empty());
  EXPECT_TRUE(p.commands.deny.empty());
  // The entries are keyed "url" rather than "path", and with no command this permission adds
  // nothing to an expansion's command lists.
  EXPECT_EQ(p.scope.allow,
            (std::vector<ScopeEntry>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
}

// ---- expanding sets into commands -------------------------------------------------

TEST(PermissionSetExpansion, CoreDefaultAllowsTheNinetyTwoCommandsOfTheNineDefaults) {
  // The result is either the expanded sets or an error message; 92 matches the sum of the nine
  // group defaults.
  const auto expanded = app::expand_permission_set(catalogue(), "core", "default");
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_EQ(expanded->allowedCommands.size(), 92u);
  EXPECT_TRUE(expanded->deniedCommands.empty());

  // Names drop the "core:" part of the key, so each group is counted by its "plugin:<group>|"
  // prefix against its defaultMembers.
  const std::map<std::string, std::size_t> per_group = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  for (const auto& [group, count] : per_group) {
    const std::string prefix = "plugin:" + group + "|";
    EXPECT_EQ(std::count_if(expanded->allowedCommands.begin(), expanded->allowedCommands.end(),
                            [&](const std::string& c) { return c.starts_with(prefix); }),
              static_cast<std::ptrdiff_t>(count))
        << group;
  }
  for (const char* in : {"plugin:window|title", "plugin:app|shell_version", "plugin:path|join",
                         "plugin:resources|close", "plugin:webview|internal_toggle_devtools"}) {
    EXPECT_TRUE(expanded->allowedCommands.contains(in)) << in;
  }
  // "plugin:window|close" is absent because core:window's default lacks allow-close, while
  // core:resources' default includes it.
  for (const char* out :
       {"plugin:window|set_title", "plugin:app|app_hide", "plugin:webview|print", "plugin:window|close"}) {
    EXPECT_FALSE(expanded->allowedCommands.contains(out)) << out;
  }
}

TEST(PermissionSetExpansion, GroupSetsAllowTheirCommands) {
  struct Case {
    std::string key;
    std::string set;
    std::set<std::string> allowed;
  };
  // For fs default only the plain commands of its first two members appear: no
  // "plugin:fs|scope-..." name is expected, and deny-default adds nothing because both its members
  // have empty lists.
  const std::vector<Case> cases = {
      {"fs",
       "default",
       {"plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|read_file", "plugin:fs|read_text_file",
        "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next", "plugin:fs|exists"}},
      {"http",
       "default",
       {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
        "plugin:http|fetch_cancel_body"}},
      {"opener", "default", {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}},
      {"core:resources", "default", {"plugin:resources|close"}},
      {"fs", "deny-default", {}},
      {"fs",
       "allow-app-meta",
       {"plugin:fs|read_dir", "plugin:fs|stat", "plugin:fs|lstat", "plugin:fs|fstat", "plugin:fs|exists",
        "plugin:fs|size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.set);
    const auto expanded = app::expand_permission_set(catalogue(), c.key, c.set);
    ASSERT_TRUE(expanded.has_value()) << expanded.error();
    EXPECT_EQ(std::set<std::string>(expanded->allowedCommands.begin(), expanded->allowedCommands.end()), c.allowed);
    EXPECT_TRUE(expanded->deniedCommands.empty());
  }
}

TEST(PermissionSetExpansion, FailsOnNamesThatDoNotExist) {
  struct Case {
    std::string key;
    std::string set;
  };
  // Each miss must fail with a non-empty message.
  const std::vector<Case> cases = {
      {"app", "default"},               // a bare core group name is no key
      {"fs", "allow-exists"},           // a permission, not a set
      {"fs", "allow-downloads-write"},  // the folder name is `download`
      {"core:app", "Default"},
  };
  for (const auto& c : cases) {
    const auto expanded = app::expand_permission_set(catalogue(), c.key, c.set);
    ASSERT_FALSE(expanded.has_value()) << c.key << " " << c.set;
    EXPECT_FALSE(expanded.error().empty());
  }
}

// Hand-made catalogues for what the built-in one never holds: a dangling
// member, a set inside itself, a deny, and a set reached twice.
TEST(PermissionSetExpansion, FollowsMembersAcrossGroupsAndCatchesBadSets) {
  // Builds group "core:g" with allow-a, deny-b, the given named sets and a default of {"one"},
  // plus a "top" group whose default names sets across groups as "<key>:<set>".
  auto make = [](std::vector<std::pair<std::string, Texts>> sets) {
    PermissionCatalogue c;
    PermissionManifest& g = c["core:g"];
    Permission a;
    a.identifier = "allow-a";
    a.commands.allow = {"a"};
    Permission d;
    d.identifier = "deny-b";
    d.commands.deny = {"b"};
    g.permissions = {{"allow-a", a}, {"deny-b", d}};
    for (auto& [id, members] : sets) g.permissionSets[id] = PermissionSet{id, "", members};
    g.defaultSet = PermissionSet{"default", "", {"one"}};
    c["top"].defaultSet = PermissionSet{"default", "", {"core:g:default", "core:g:two"}};
    return c;
  };

  // top reaches core:g:default, then one, then allow-a and two; it also reaches two directly. The
  // set two is thus reached twice and "a" several times, yet each command appears once.
  const auto good = make({{"one", {"allow-a", "two"}}, {"two", {"deny-b", "allow-a"}}});
  const auto expanded = app::expand_permission_set(good, "top", "default");
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_EQ(std::set<std::string>(expanded->allowedCommands.begin(), expanded->allowedCommands.end()),
            std::set<std::string>{"plugin:g|a"});
  EXPECT_EQ(std::set<std::string>(expanded->deniedCommands.begin(), expanded->deniedCommands.end()),
            std::set<std::string>{"plugin:g|b"});

  // one and two contain each other, so the expansion must fail rather than recurse forever.
  const auto cyclic = make({{"one", {"two"}}, {"two", {"one"}}});
  EXPECT_FALSE(app::expand_permission_set(cyclic, "top", "default").has_value());

  // "one" is valid, but top also reaches two, and two names a group that does not exist, which
  // fails the whole expansion.
  const auto dangling = make({{"one", {"allow-a"}}, {"two", {"core:missing:default"}}});
  EXPECT_FALSE(app::expand_permission_set(dangling, "top", "default").has_value());
}

TEST(PageCommandName, DropsTheCorePrefixOnly) {
  // "core:app" loses its "core:" prefix; "fs" and "opener" are kept whole; every name gains
  // "plugin:" and "|".
  EXPECT_EQ(app::page_command_name("core:app", "version"), "plugin:app|version");
  EXPECT_EQ(app::page_command_name("fs", "read_dir"), "plugin:fs|read_dir");
  EXPECT_EQ(app::page_command_name("opener", "open_url"), "plugin:opener|open_url");
}

}  // namespace
