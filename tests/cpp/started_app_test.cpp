// The application exactly as the program's start-up builds it, taken from
// `run_with` just before it would open the window.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "groups/opener/opener_group.hpp"
#include "shell/app.hpp"
#include "src/lib.hpp"

namespace {

struct Started {
  std::vector<std::string> groups;
  std::set<std::string> registered;  // "plugin:" + group + "|" + command
  std::set<std::string> allowed;     // the resolved table's keys
  std::string page_scripts;
};

const Started& started() {
  static const Started out = [] {
    struct Taken {};
    Started s;
    app::StartupSeams seams;
    seams.run_app = [&s](shell::App& app) -> int {
      s.groups = app.groups().names();
      for (const auto& g : app.groups().items())
        for (const shell::Command& c : g->commands()) s.registered.insert("plugin:" + g->name() + "|" + c.name);
      for (const auto& [key, grants] : app.context().authority->table.allowedCommands) s.allowed.insert(key);
      s.page_scripts = app.page_scripts();
      throw Taken{};
    };
    try {
      app::run_with(seams);
    } catch (const Taken&) {
    }
    return s;
  }();
  return out;
}

TEST(GroupList, AfterStartUpHoldsTheProgramsGroupsThenTheCoreOnes) {
  EXPECT_EQ(started().groups, (std::vector<std::string>{"opener", "fs", "http", "path", "event", "window", "webview",
                                                        "app", "resources", "image", "menu", "__channel__"}));
  // Every group's page script is injected; the opener's is among them.
  EXPECT_NE(started().page_scripts.find(app::groups::kOpenerPageScript), std::string::npos);
}

// A command the table allows but no group registers would fail for a page
// that may call it, and one registered but not allowed is dead: the two sets
// agree but for the tray, whose group the host leaves out on purpose.
TEST(GroupList, RegisteredCommandsAreTheAllowedOnes) {
  std::vector<std::string> not_allowed, not_registered;
  for (const std::string& key : started().registered)
    if (!started().allowed.contains(key)) not_allowed.push_back(key);
  for (const std::string& key : started().allowed)
    if (!started().registered.contains(key) && !key.starts_with("plugin:tray|")) not_registered.push_back(key);
  EXPECT_EQ(not_allowed, std::vector<std::string>{});
  EXPECT_EQ(not_registered, std::vector<std::string>{});
  for (const std::string& group : started().groups) EXPECT_NE(group, "tray");
}

}  // namespace
