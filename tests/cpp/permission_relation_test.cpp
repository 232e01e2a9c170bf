// Ties the catalogue to the resolved table: the table grants exactly what
// the catalogue's default sets name, with the same scope entries. A change to
// either side alone breaks these tests.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/context/builtin_catalogue.hpp"
#include "src/context/permission_table.hpp"

namespace {

// The catalogue is built once, on first use, and shared by every test in this file; a
// function-local static is initialised safely even if tests run on several threads.
const shell::PermissionCatalogue& catalogue() {
  static const shell::PermissionCatalogue c = app::build_permission_catalogue();
  return c;
}

// Built once and shared, like the catalogue above, so every test compares against the same
// resolved table.
const shell::ResolvedPermissionTable& table() {
  static const shell::ResolvedPermissionTable t = app::build_permission_table();
  return t;
}

// The table's allowed keys of the groups whose page name is one of `groups`.
std::set<std::string, std::less<>> table_commands(std::initializer_list<std::string_view> groups) {
  // The set uses std::less<> so it can be compared directly with the expanded permission's allowed
  // commands.
  std::set<std::string, std::less<>> out;
  for (const auto& [key, grants] : table().allowedCommands) {
    // The group is the text between the seventh character and the first '|'. For example,
    // "plugin:path|join" gives substr(7, 11 - 7), which is "path". A key with no '|' makes the
    // length npos - 7, so the group becomes everything after the seventh character.
    std::string_view group = std::string_view(key).substr(7, key.find('|') - 7);
    for (std::string_view g : groups)
      if (g == group) out.insert(key);
  }
  return out;
}

// Turns each scope entry's field/value pairs into one JSON object, keeping the entries in order,
// so they can be compared with the table's allowEntries and denyEntries.
std::vector<shell::Json> as_json(const std::vector<shell::ScopeEntry>& entries) {
  std::vector<shell::Json> out;
  for (const auto& entry : entries) {
    shell::Json object = shell::Json::object();
    for (const auto& [field, value] : entry) object[field] = value;
    out.push_back(object);
  }
  return out;
}

// Both lookups use at(), so an unknown group or identifier throws std::out_of_range, and gtest
// reports the test as failed.
const shell::Permission& permission(std::string_view group, std::string_view identifier) {
  return catalogue().at(std::string(group)).permissions.at(std::string(identifier));
}

TEST(CatalogueAndTable, DefaultSetsExpandToTheAllowedCommands) {
  struct Case {
    std::string_view catalogue_group;
    std::initializer_list<std::string_view> page_groups;
    std::size_t count;
  } cases[] = {
      {"core", {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}, 92},
      {"http", {"http"}, 5},
      {"opener", {"opener"}, 2},
  };
  // Each case checks two things: the expansion matches the table's keys for the listed page
  // groups, and the fixed count pins that number. A change to both sides at once still fails on
  // the count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalogue_group);
    auto expanded = app::expand_permission_set(catalogue(), c.catalogue_group, "default");
    ASSERT_TRUE(expanded) << expanded.error();
    // A default set that denied anything would give the table a grant that the allow list alone
    // does not show.
    EXPECT_TRUE(expanded->deniedCommands.empty());
    EXPECT_EQ(expanded->allowedCommands.size(), c.count);
    EXPECT_EQ(expanded->allowedCommands, table_commands(c.page_groups));
  }
}

// Every listed fs permission must grant exactly one command and deny none. The page names of those
// eight commands must equal all of the table's fs keys, so no other fs permission reaches the
// table.
TEST(CatalogueAndTable, FsCommandsAreTheEightOneCommandPermissions) {
  std::set<std::string, std::less<>> granted;
  for (const char* id : {"allow-exists", "allow-mkdir", "allow-open", "allow-read-dir", "allow-read-file",
                         "allow-read-text-file", "allow-stat", "allow-write-text-file"}) {
    const shell::Permission& p = permission("fs", id);
    ASSERT_EQ(p.commands.allow.size(), 1u) << id;
    EXPECT_TRUE(p.commands.deny.empty()) << id;
    // page_command_name turns the catalogue's command into the key form the table uses, so the two
    // sets compare like for like.
    granted.insert(app::page_command_name("fs", p.commands.allow.front()));
  }
  EXPECT_EQ(granted, table_commands({"fs"}));
}

TEST(CatalogueAndTable, ScopesAreTheCataloguesEntries) {
  const auto& urls = permission("opener", "allow-default-urls");
  ASSERT_TRUE(urls.scope.allow);
  EXPECT_EQ(table().globalScopes.at("opener").allowEntries, as_json(*urls.scope.allow));
  EXPECT_TRUE(table().globalScopes.at("opener").denyEntries.empty());

  const auto& folder = permission("fs", "scope-applocaldata-recursive");
  ASSERT_TRUE(folder.scope.allow);
  // Command scopes are keyed by number, and both entries, 1 and 2, must carry the recursive
  // app-local-data scope with no deny entries.
  for (std::uint64_t number : {1u, 2u}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(table().commandScopes.at(number).allowEntries, as_json(*folder.scope.allow));
    EXPECT_TRUE(table().commandScopes.at(number).denyEntries.empty());
  }
}

}  // namespace
