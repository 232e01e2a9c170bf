// The URL-opener group against a stand-in for the desktop's handlers.

#include <gtest/gtest.h>

#include <fstream>

#include "groups/opener/opener_group.hpp"
#include "shell_harness.hpp"
#include "tests/http-server/test_support.hpp"

namespace {

using shell::Json;
using test_support::error_text;

// Stands in for the desktop: records every request and succeeds unless fail is set.
class RecordingDesktop final : public app::groups::Desktop {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    // Recorded before the failure check, so a failed open still shows up in opened.
    opened.push_back(uri);
    if (fail) return std::unexpected(std::string("no handler"));
    return {};
  }
  std::expected<void, std::string> show_items(const std::vector<std::string>& paths) override {
    // Each call's list is kept whole, so calls can be compared one by one.
    shown.push_back(paths);
    return {};
  }
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> shown;
  bool fail = false;
};

class Opener : public ::testing::Test {
 protected:
  // Starts the command with the opener scope and blocks until its answer arrives.
  shell::Answer call(const std::string& command, Json args) {
    auto f = test_support::start_call(*group_, runtime_, command, std::move(args), {&test_support::opener_scope()});
    return test_support::await(f);
  }
  // Declared before group_ so it is made first; the group is built around this same object, which
  // lets the tests read what it recorded.
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::unique_ptr<shell::CommandGroup> group_ = app::groups::make_opener_group(desktop_);
  test_support::TestRuntime runtime_;
};

TEST_F(Opener, HandsUrlsInTheScopeToTheDefaultHandler) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://rivodazava.example/api/steam/login?desktop=1", "https://rivodazava.example/api/steam/login?desktop=1"},
      {"http://127.0.0.1:3000/auth/reset-password", "http://127.0.0.1:3000/auth/reset-password"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+123", "tel:+123"},
      {"HTTPS://rivodazava.example/", "https://rivodazava.example/"},
  };
  // The last case shows the scheme lowercased before the URL is handed on; the others pass through
  // unchanged.
  for (const auto& [url, handed] : cases) {
    auto answer = call("open_url", Json{{"url", url}});
    ASSERT_TRUE(answer) << url << ": " << error_text(answer);
    // A successful open answers with JSON null.
    EXPECT_EQ(answer->data, "null");
    ASSERT_FALSE(desktop_->opened.empty());
    EXPECT_EQ(desktop_->opened.back(), handed);
  }
  // One hand-off per case, so nothing was opened twice.
  EXPECT_EQ(desktop_->opened.size(), std::size(cases));
}

TEST_F(Opener, RefusesUrlsOutsideTheScopeAndNamedPrograms) {
  struct Case {
    Json args;
    std::string error;
  };
  // Three kinds of refusal: schemes outside the scope, any call that names a program in with, and
  // arguments of the wrong shape; an array is reported as a missing url key because it has no
  // keys.
  const Case cases[] = {
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "ftp://example.com/"}}, "Not allowed to open url ftp://example.com/"},
      {{{"url", "https://example.com/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com/ with firefox"},
      {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", 5}}, "invalid args `url` for command `open_url`: invalid type: number, expected a string"},
      {{{"url", nullptr}}, "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {Json::array({"https://example.com/"}),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", "https://example.com/"}, {"with", 1}},
       "invalid args `with` for command `open_url`: invalid type: number, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call("open_url", c.args)), c.error) << c.args.dump();
  // Every refusal happens before the desktop is reached.
  EXPECT_TRUE(desktop_->opened.empty());
}

TEST_F(Opener, ReportsAHandlerThatFails) {
  // The desktop's own error text is appended after the URL.
  desktop_->fail = true;
  EXPECT_EQ(error_text(call("open_url", Json{{"url", "https://example.com/"}})),
            "failed to open url https://example.com/: no handler");
}

// Through the whole application, so that the file-system group's scopes of
// the built-in table apply.
TEST(OpenerReveal, ShowsItemsThatExistWithinTheFileSystemScopesOnly) {
  namespace fs = std::filesystem;
  // The opener group is added to the whole application, so its reveal command is checked against
  // the file-system group's scopes.
  auto desktop = std::make_shared<RecordingDesktop>();
  std::vector<std::unique_ptr<shell::CommandGroup>> extra;
  extra.push_back(app::groups::make_opener_group(desktop));
  test_support::Harness h(std::move(extra));
  // Creates any missing parent folders, then a one-byte file.
  auto write = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  std::string replay = (h.replays() / "a.replay").string();
  write(replay);
  write(h.local_data() / "elsewhere.txt");
  // A link inside the replay folder whose target lies outside the scopes.
  fs::create_symlink(h.local_data() / "elsewhere.txt", h.replays() / "link.replay");
  std::string data = h.local_data().string();
  std::string demos = h.replays().string();

  struct Case {
    const char* label;
    Json args;
    std::string error;  // "" when shown
  } cases[] = {
      {"a replay", {{"path", replay}}, ""},
      {"a list of items", {{"paths", {replay, demos}}}, ""},
      {"a replay not there",
       {{"paths", {demos + "/gone.replay"}}},
       "failed to reveal " + demos + "/gone.replay: no such item"},
      {"a file outside the scopes", {{"path", data + "/elsewhere.txt"}}, "forbidden path: " + data + "/elsewhere.txt"},
      {"a missing file outside, answered alike",
       {{"path", data + "/gone.txt"}},
       "forbidden path: " + data + "/gone.txt"},
      {"a climb out of the replay folder",
       {{"path", demos + "/../../../elsewhere.txt"}},
       "forbidden path: " + data + "/elsewhere.txt"},
      {"a link out of the replay folder",
       {{"path", demos + "/link.replay"}},
       "forbidden path: " + demos + "/link.replay"},
      {"one item of a list outside", {{"paths", {replay, "/etc/passwd"}}}, "forbidden path: /etc/passwd"},
      {"a NUL byte",
       {{"path", replay + std::string(1, '\0') + "/../../../../elsewhere.txt"}},
       "invalid args `path` for command `reveal_item_in_dir`: expected a path"},
      {"no item", Json::object(),
       "invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths"},
      {"a null list",
       {{"paths", nullptr}},
       "invalid args `paths` for command `reveal_item_in_dir`: invalid type: null, expected a sequence"},
      {"an empty list",
       {{"paths", Json::array()}},
       "invalid args `paths` for command `reveal_item_in_dir`: expected at least one path"},
  };
  // A missing file outside the scopes gets the same error as an existing one, so a refusal never
  // tells whether a path exists; a climb is reported by its resolved path, a link by its own name,
  // and one bad item refuses the whole list.
  for (const Case& c : cases)
    EXPECT_EQ(h.error_of(h.call("plugin:opener|reveal_item_in_dir", c.args)), c.error) << c.label;
  // Only the two successful calls reached the desktop: the list holding one forbidden item was
  // refused before any of its items were shown.
  EXPECT_EQ(desktop->shown, (std::vector<std::vector<std::string>>{{replay}, {replay, demos}}));
}

TEST_F(Opener, KeepsItsPageScriptAndRunsOffTheMainThread) {
  // The group keeps the page script it was built with.
  EXPECT_EQ(group_->page_script(), app::groups::kOpenerPageScript);
  for (const char* name : {"open_url", "reveal_item_in_dir"}) {
    const shell::Command* command = group_->find(name);
    ASSERT_NE(command, nullptr) << name;
    // Both commands are marked to run on a worker thread rather than the main one.
    EXPECT_EQ(command->runs_on, shell::RunsOn::Worker) << name;
  }
}

}  // namespace
