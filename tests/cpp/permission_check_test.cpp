/*
 * Tests the shell's command permission checks against the table the app builds. They cover the
 * table's shape, the refusal texts a page receives, which origins count as local, and how path
 * scopes expand folder variables and judge files on disk. One lazily built table is shared by the
 * direct check tests. The routing and scope tests go through a Harness that answers calls the way
 * a page would see them. The last test keeps one path scope and, between opens, rearranges the
 * folders under it with renames and symlinks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "shell/permission_check.hpp"
#include "shell_harness.hpp"
#include "src/context/permission_table.hpp"

namespace {

using test_support::Harness;

// The function-local static builds the table once, on first use, so every test reads the same
// instance.
const shell::ResolvedPermissionTable& table() {
  static const shell::ResolvedPermissionTable t = app::build_permission_table();
  return t;
}

// Builds a call with an empty JSON object body and empty headers. The window name fills both of
// the first two origin fields, and url gives the page's origin.
shell::Call call_from(std::string name, std::string window, std::string url) {
  return shell::Call{std::move(name), shell::Json::object(), {}, {window, window, std::move(url)}};
}

// 107 distinct keys, each with one entry that is limited to the window pattern "main", has no
// webview patterns and is not remote. Scope numbers run 1 to 7: the fs writes come first, then the
// http fetch family.
TEST(PermissionTable, HoldsEveryGrantOnceForTheMainWindowAndTheScopesInOrder) {
  const auto& t = table();
  EXPECT_EQ(t.allowedCommands.size(), 107u);
  EXPECT_TRUE(t.deniedCommands.empty());
  EXPECT_FALSE(t.appCommandsChecked);
  EXPECT_TRUE(t.allowedCommands.contains("plugin:app|shell_version"));
  std::map<std::string, std::uint64_t> scoped;
  for (const auto& [key, entries] : t.allowedCommands) {
    // This is an ASSERT rather than an EXPECT, so a key holding several entries stops the loop
    // before front() is read as its only entry.
    ASSERT_EQ(entries.size(), 1u) << key;
    const auto& e = entries.front();
    ASSERT_EQ(e.windowPatterns.size(), 1u);
    EXPECT_EQ(e.windowPatterns[0].pattern(), "main");
    EXPECT_TRUE(e.webviewPatterns.empty());
    EXPECT_FALSE(e.executionContext.remote);
    if (e.scopeNumber) scoped[key] = *e.scopeNumber;
  }
  EXPECT_EQ(scoped, (std::map<std::string, std::uint64_t>{{"plugin:fs|write_text_file", 1},
                                                          {"plugin:fs|mkdir", 2},
                                                          {"plugin:http|fetch", 3},
                                                          {"plugin:http|fetch_cancel", 4},
                                                          {"plugin:http|fetch_send", 5},
                                                          {"plugin:http|fetch_read_body", 6},
                                                          {"plugin:http|fetch_cancel_body", 7}}));
  // There is one scope list per number. Scope 1 (write_text_file) allows the app local data folder
  // itself and everything under it. Scope 5 (fetch_send) allows two local port-3000 origins and
  // any https URL.
  ASSERT_EQ(t.commandScopes.size(), 7u);
  EXPECT_EQ(t.commandScopes.at(1).allowEntries,
            (std::vector<shell::Json>{{{"path", "$APPLOCALDATA"}}, {{"path", "$APPLOCALDATA/**"}}}));
  EXPECT_EQ(t.commandScopes.at(5).allowEntries, (std::vector<shell::Json>{{{"url", "http://localhost:3000/**"}},
                                                                          {{"url", "http://127.0.0.1:3000/**"}},
                                                                          {{"url", "https://**"}}}));
  std::vector<std::string> globals;
  // The expected vector fixes both which global groups exist and the order in which the table
  // yields them.
  for (const auto& [group, lists] : t.globalScopes) globals.push_back(group);
  EXPECT_EQ(globals, (std::vector<std::string>{"fs", "opener"}));
  EXPECT_EQ(t.globalScopes.at("fs").allowEntries.front(), (shell::Json{{"path", "$LOCALDATA/Brenn/Saved/Demos"}}));
  EXPECT_EQ(t.globalScopes.at("opener").allowEntries.back(), (shell::Json{{"url", "https://*"}}));
}

TEST(PermissionTable, AWindowPatternThatIsNoGlobStopsTheBuild) {
  // A malformed window pattern makes the build exit the process with code 101 and a message naming
  // the glob error, instead of returning a table.
  EXPECT_EXIT(app::build_permission_table("[main"), testing::ExitedWithCode(101), "unclosed character class");
}

// Every granted key is allowed from "main" on the local page. The same ACL text refuses another
// window label, a remote origin with the main label, and a label differing only in case.
TEST(PermissionCheck, EveryKeyIsAllowedLocallyInMainAndRefusedElsewhere) {
  for (const auto& [key, entries] : table().allowedCommands) {
    EXPECT_TRUE(shell::check_command(table(), call_from(key, "main", test_support::kLocalPage))) << key;
    std::string refusal = fmt::format("Command {} not allowed by ACL", key);
    for (const auto& [window, url] : std::vector<std::pair<std::string, std::string>>{
             {"other", test_support::kLocalPage}, {"main", "http://localhost:3000/"}, {"Main", "app://localhost/"}}) {
      auto checked = shell::check_command(table(), call_from(key, window, url));
      ASSERT_FALSE(checked) << key << " from " << window << " at " << url;
      EXPECT_EQ(checked.error(), refusal);
    }
  }
}

// Local means the app scheme, matched case-insensitively, with host localhost, ipc.localhost or
// app.localhost and no port. Other subdomains, suffixed hosts, a port, other schemes (including
// http on localhost), "null" and the empty string are all non-local.
TEST(PermissionCheck, LocalMeansTheShellsOwnSchemeAndHost) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost", true},
      {"app://ipc.localhost/x", true},
      {"app://app.localhost/", true},
      {"APP://LOCALHOST/", true},
      {"app://localhost:8080/", false},
      {"app://other.localhost/", false},
      {"app://localhost.evil.example/", false},
      {"ipc://localhost/", false},
      {"http://localhost:3000/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::is_local_origin(c.url), c.local) << c.url;
}

// The cases show the order of checks. The ACL refuses before routing, so "tray not found" appears
// only for a group the table grants but the shell lacks. Plain app commands such as greet pass
// from any window of the local page but are refused from a remote one. "Greet" passes the origin
// check but finds no handler.
TEST(PermissionCheck, RefusalsAndRoutingFailuresReachThePageAsTexts) {
  Harness h;
  struct Case {
    const char* label;
    const char* name;
    const char* url;
    const char* window;
    const char* error;  // "" when answered
  } cases[] = {
      {"a command no grant names", "plugin:fs|remove", test_support::kLocalPage, "main",
       "Command plugin:fs|remove not allowed by ACL"},
      {"a name differing only in case", "plugin:fs|Exists", test_support::kLocalPage, "main",
       "Command plugin:fs|Exists not allowed by ACL"},
      {"a group the table names but the shell lacks", "plugin:tray|new", test_support::kLocalPage, "main",
       "plugin tray not found"},
      {"an unknown group", "plugin:nothing|here", test_support::kLocalPage, "main",
       "Command plugin:nothing|here not allowed by ACL"},
      {"greet from the own page", "greet", test_support::kLocalPage, "main", ""},
      {"greet from another window of the own page", "greet", test_support::kLocalPage, "other", ""},
      {"greet from a remote page", "greet", "http://localhost:3000/", "main", "Command greet not allowed by ACL"},
      {"Greet from the own page", "Greet", test_support::kLocalPage, "main", "Command Greet not found"},
      {"an allowed command from a remote page", "plugin:app|version", "https://example.com/", "main",
       "Command plugin:app|version not allowed by ACL"},
  };
  for (const Case& c : cases) {
    auto answer = h.call(c.name, shell::Json{{"name", "Ann"}}, {}, {c.window, c.window, c.url});
    EXPECT_EQ(h.error_of(answer), c.error) << c.label;
  }
}

TEST(PermissionCheck, AllowedCommandsReachTheirGroupWithTheirScopes) {
  // The global fs scope keeps only the replay folder here, so the program's
  // own folder is open exactly where a command's own scope number names it.
  Harness h({}, [](shell::AppContext& context) {
    // Copy-constructs the authority so that only this harness sees the change. It then drops the
    // global fs entries starting with $APPLOCALDATA, leaving commands with their own scope number
    // as the only way into that folder.
    auto authority = std::make_shared<shell::PermissionAuthority>(*context.authority);
    std::erase_if(authority->table.globalScopes.at("fs").allowEntries, [](const shell::Json& entry) {
      return entry.at("path").get<std::string>().starts_with("$APPLOCALDATA");
    });
    context.authority = std::move(authority);
  });
  // Both app commands answer without a body; the answer is compared as JSON with the shell's and
  // app's constants.
  EXPECT_EQ(test_support::json_of(h.call("plugin:app|shell_version")), shell::kShellVersion);
  EXPECT_EQ(test_support::json_of(h.call("plugin:app|identifier")), app::kIdentifier);
  std::string folder = h.app_local_data().string();
  std::string ledger = folder + "/sync-ledger.json";
  struct Case {
    const char* name;
    shell::Body body;
    shell::Headers headers;
    std::string error;  // "" when answered
  } cases[] = {
      {"plugin:fs|mkdir", shell::Json{{"path", folder}, {"options", {{"recursive", true}}}}, {}, ""},
      {"plugin:fs|write_text_file",
       shell::Bytes{'{', '}'},
       {{"path", "sync-ledger.json"}, {"options", R"({"baseDir":15})"}},
       ""},
      {"plugin:fs|exists", shell::Json{{"path", folder}}, {}, "forbidden path: " + folder},
      {"plugin:fs|read_text_file", shell::Json{{"path", ledger}}, {}, "forbidden path: " + ledger},
  };
  // mkdir and write_text_file carry scopes 2 and 1 and succeed. exists and read_text_file have no
  // scope of their own, so they are refused for the same folder and file. The write sends its
  // bytes as the body and a relative path with a baseDir option in the headers.
  for (const Case& c : cases) EXPECT_EQ(h.error_of(h.call(c.name, c.body, c.headers)), c.error) << c.name;
  // The ledger exists at the absolute path, so the relative path in the write was resolved inside
  // the app local data folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(ledger));
}

TEST(PathScopes, FolderVariablesExpandAndGlobCharactersInTheFolderAreLiteral) {
  // The local data folder holds brackets and doubled and trailing slashes, to show escaping and
  // normalisation. Any other base folder is unknown.
  shell::FolderLookup folders = [](shell::BaseDir d) -> std::optional<std::filesystem::path> {
    if (d == shell::BaseDir::LocalData) return "/home/a[b]/.local//share/";
    if (d == shell::BaseDir::AppLocalData) return "/home/x/app";
    return std::nullopt;
  };
  // Brackets in the folder are escaped so they stay literal in the glob, and the extra slashes
  // collapse. An unknown base folder or an unknown variable yields nullopt.
  EXPECT_EQ(shell::expand_path_pattern("$LOCALDATA/Brenn/**", folders), "/home/a\\[b\\]/.local/share/Brenn/**");
  EXPECT_EQ(shell::expand_path_pattern("$APPLOCALDATA", folders), "/home/x/app");
  EXPECT_EQ(shell::expand_path_pattern("$DOCUMENT/**", folders), std::nullopt);
  EXPECT_EQ(shell::expand_path_pattern("$NOPE/**", folders), std::nullopt);

  // The first list allows and the second denies. The denial wins for /home/x/app/secret.
  // "/home/x/apple" and "/home/x/app2/a" are refused because the folder pattern matches whole path
  // components, not a text prefix.
  shell::ScopeEntryLists lists{{{{"path", "$APPLOCALDATA"}}, {{"path", "$APPLOCALDATA/**"}}},
                               {{{"path", "$APPLOCALDATA/secret"}}}};
  auto scope = shell::PathScope::from({&lists}, folders);
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/x/app", true},         {"/home/x/app/a", true},  {"/home/x/app/a/b/c.json", true},
      {"/home/x/app/secret", false}, {"/home/x/apple", false}, {"/home/x", false},
      {"/home/x/app2/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

// One scope, built once and kept: each open is judged by what its folders are
// on disk at that moment, not when the scope was built.
TEST(PathScopes, AScopeBuiltOnceJudgesTheFoldersAsTheyAreAtEachOpen) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the X's in place, so afterwards pattern names the directory it created.
  std::string pattern = (fs::temp_directory_path() / "scopes-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  fs::path root = pattern, app = root / "app", outside = root / "outside", disk = root / "disk";
  auto write = [](const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write(app / "sub" / "a.txt", "a");
  write(outside / "secret.txt", "secret");
  fs::create_directories(disk);
  shell::FolderLookup folders = [&](shell::BaseDir d) -> std::optional<fs::path> {
    if (d == shell::BaseDir::AppLocalData) return app;
    return std::nullopt;
  };
  shell::ScopeEntryLists lists{{{{"path", "$APPLOCALDATA"}}, {{"path", "$APPLOCALDATA/**"}}}, {}};
  auto scope = shell::PathScope::from({&lists}, folders);
  // Returns the first 64 bytes of the file, "forbidden" for a scope refusal, or the OS error text.
  // This keeps a refusal distinct from a file that is simply missing.
  auto contents = [&](const fs::path& p) -> std::string {
    auto file = scope.open(p.string(), shell::OpenFor::Reading);
    if (!file) return file.error().forbidden ? "forbidden" : std::strerror(file.error().error);
    char buffer[64];
    ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    return n < 0 ? "unread" : std::string(buffer, static_cast<std::size_t>(n));
  };
  struct Step {
    const char* label;
    std::function<void()> change;
    fs::path path;
    std::string expected;
  } steps[] = {
      {"a file in the folder", [] {}, app / "sub" / "a.txt", "a"},
      {"a folder in it swapped for a link out",
       [&] {
         // sub becomes a symlink to outside. A path that reads as lying under app then resolves
         // outside the scope and is refused.
         fs::rename(app / "sub", app / "kept");
         fs::create_directory_symlink(outside, app / "sub");
       },
       app / "sub" / "secret.txt", "forbidden"},
      {"the folder moved to another disk and linked from its place",
       [&] {
         // The scope folder itself becomes a link to its new place. Opens through it still
         // succeed, while the inner link out is still refused.
         fs::rename(app, disk / "app");
         fs::create_directory_symlink(disk / "app", app);
       },
       app / "kept" / "a.txt", "a"},
      {"a link out of the moved folder", [] {}, app / "sub" / "secret.txt", "forbidden"},
      {"the folder back in its place",
       [&] {
         // fs::remove deletes only the symlink, leaving the moved folder to be renamed back.
         fs::remove(app);
         fs::rename(disk / "app", app);
       },
       app / "kept" / "a.txt", "a"},
      {"a missing file beyond a link out, refused alike", [] {}, app / "sub" / "none.txt", "forbidden"},
      {"a missing file in the folder", [] {}, app / "kept" / "none.txt", "No such file or directory"},
  };
  // The steps must run in this order, because each change builds on the folders left by the one
  // before.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(contents(step.path), step.expected) << step.label;
  }
  // Deletes the temporary tree, including the symlinks, so later runs start from a fresh
  // directory.
  fs::remove_all(root);
}

}  // namespace
