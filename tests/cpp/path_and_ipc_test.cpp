#include <gtest/gtest.h>

#include "shell/ipc.hpp"
#include "shell/paths.hpp"
#include "shell_harness.hpp"

namespace {

using shell::Json;
using test_support::Harness;
using test_support::json_of;

TEST(PathCommands, TextOperationsWithTheSlashSeparator) {
  struct Case {
    const char* name;
    Json args;
    Json value;
  } cases[] = {
      {"join", {{"paths", {"/data/app", "sync-ledger.json"}}}, "/data/app/sync-ledger.json"},
      {"join", {{"paths", {"/data/", "a", "./b", "../c"}}}, "/data/a/c"},
      {"join", {{"paths", {"a", "", "b"}}}, "a/b"},
      {"join", {{"paths", {"", "a"}}}, "a"},
      {"join", {{"paths", Json::array()}}, "."},
      {"join", {{"paths", {"/a", "/b"}}}, "/a/b"},
      {"join", {{"paths", {"..", "a"}}}, "../a"},
      {"join", {{"paths", {"/", ".."}}}, "/"},
      {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w"},
      {"basename", {{"path", "/a/b.replay"}}, "b.replay"},
      {"basename", {{"path", "/a/b.replay"}, {"ext", ".replay"}}, "b"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"dirname", {{"path", "/a/b.replay"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "b"}}, "."},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.profile"}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
  };
  Harness h;
  for (const Case& c : cases) {
    auto answer = h.call(fmt::format("plugin:path|{}", c.name), c.args);
    ASSERT_TRUE(answer) << c.name << " " << c.args << ": " << h.error_of(answer);
    EXPECT_EQ(json_of(answer), c.value) << c.name << " " << c.args;
  }
  EXPECT_EQ(h.error_of(h.call("plugin:path|basename", Json{{"path", "/"}})), "the path / has no base name");
  EXPECT_EQ(h.error_of(h.call("plugin:path|join", Json{{"paths", {"a", 1}}})),
            "invalid args `paths` for command `join`: invalid type: number, expected a string");
  EXPECT_EQ(h.error_of(h.call("plugin:path|join", Json::object())),
            "invalid args `paths` for command `join`: command join missing required key paths");
}

TEST(PathCommands, ResolveDirectoryKnowsEveryBaseFolderThePlatformHas) {
  Harness h;
  auto resolve = [&](int n) { return h.call("plugin:path|resolve_directory", Json{{"directory", n}}); };
  EXPECT_EQ(json_of(resolve(5)), h.local_data().string());
  EXPECT_EQ(json_of(resolve(15)), h.app_local_data().string());
  EXPECT_EQ(json_of(resolve(14)), h.local_data().string() + "/com.veravazuvideraved.app");
  EXPECT_EQ(json_of(resolve(17)), h.app_local_data().string() + "/logs");
  for (int n = 1; n <= shell::kBaseDirCount; ++n) EXPECT_TRUE(resolve(n)) << n;
  for (int n : {0, 24, -1}) EXPECT_EQ(h.error_of(resolve(n)), "unknown path") << n;
  h.folders().remove(shell::BaseDir::Desktop);
  EXPECT_EQ(h.error_of(resolve(18)), "unknown path");
  EXPECT_EQ(h.error_of(h.call("plugin:path|resolve_directory", Json{{"directory", "5"}})),
            "invalid args `directory` for command `resolve_directory`: invalid type: string, expected an integer");
}

TEST(CoreGroups, PlainCommandsAnswerAndTheOthersSayTheyAreNotSupported) {
  Harness h;
  EXPECT_EQ(json_of(h.call("plugin:app|name")), "Rivodazava - DidiRizazuru");
  EXPECT_EQ(json_of(h.call("plugin:app|version")), "0.1.0");
  EXPECT_EQ(json_of(h.call("plugin:app|bundle_type")), nullptr);
  EXPECT_EQ(json_of(h.call("plugin:window|title")), "T");
  EXPECT_EQ(json_of(h.call("plugin:webview|webview_size")), (Json{{"width", 10}, {"height", 20}}));
  EXPECT_EQ(h.error_of(h.call("plugin:image|new")), "image commands are not supported by this shell");
  EXPECT_EQ(h.error_of(h.call("plugin:menu|popup")), "menu commands are not supported by this shell");
  EXPECT_EQ(h.error_of(h.call("plugin:window|title", Json{{"label", "other"}})), "window not found: other");
}

TEST(CoreGroups, EventsReachTheListenersOfTheirNameUntilUnlistened) {
  Harness h;
  auto id = json_of(h.call("plugin:event|listen", Json{{"event", "sync"}, {"handler", 77}, {"target", {{"kind", "Any"}}}}));
  h.call("plugin:event|listen", Json{{"event", "other"}, {"handler", 78}});
  EXPECT_TRUE(h.call("plugin:event|emit", Json{{"event", "sync"}, {"payload", {{"n", 1}}}}));
  EXPECT_TRUE(h.call("plugin:event|emit_to", Json{{"target", "main"}, {"event", "sync"}}));
  EXPECT_TRUE(h.call("plugin:event|unlisten", Json{{"event", "sync"}, {"eventId", id}}));
  EXPECT_TRUE(h.call("plugin:event|emit", Json{{"event", "sync"}}));
  ASSERT_EQ(h.backend().scripts.size(), 2u);
  EXPECT_EQ(h.backend().scripts[0].first, "main");
  EXPECT_NE(h.backend().scripts[0].second.find(
                fmt::format("runCallback(77, {{\"event\":\"sync\",\"id\":{},\"payload\":{{\"n\":1}}}})", id.get<int>())),
            std::string::npos)
      << h.backend().scripts[0].second;
}

TEST(IpcProtocol, CallsAreMadeFromTheirTransportParts) {
  struct Case {
    const char* label;
    const char* name;
    const char* type;
    std::string body;
    std::string decoded_name;
    shell::Body expected;
    std::string error;
  } cases[] = {
      {"JSON", "plugin%3Afs%7Cexists", "application/json", R"({"path":"/x"})", "plugin:fs|exists", Json{{"path", "/x"}}, ""},
      {"JSON with a charset", "greet", "Application/JSON; charset=utf-8", "{}", "greet", Json::object(), ""},
      {"an empty JSON body", "greet", "application/json", "", "greet", Json::object(), ""},
      {"raw bytes", "a", "application/octet-stream", std::string("\0\xff", 2), "a", shell::Bytes{0, 255}, ""},
      {"no content type", "a", "", "x", "a", shell::Bytes{'x'}, ""},
      {"broken JSON", "a", "application/json", "{", "", Json(), "the call's body is not valid JSON"},
      {"a broken escape", "a%2", "application/json", "{}", "", Json(), "invalid command name: malformed percent-encoding in `a%2`"},
      {"a name that is not UTF-8", "%FF", "application/json", "{}", "", Json(), "invalid command name: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    shell::Headers headers;
    if (*c.type) headers.emplace_back("Content-Type", c.type);
    headers.emplace_back("Path", "x%20y");
    auto call = shell::ipc::make_call(c.name, headers, shell::Bytes(c.body.begin(), c.body.end()), {});
    std::string error = call ? "" : call.error();
    if (call)
      if (auto parsed = shell::ipc::parse_json_body(*call); !parsed) error = parsed.error();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(error.empty()) << c.label << ": " << error;
    EXPECT_EQ(call->name, c.decoded_name) << c.label;
    EXPECT_EQ(call->body, c.expected) << c.label;
    ASSERT_NE(call->header("path"), nullptr);
    EXPECT_EQ(*call->header("path"), "x%20y");
  }
}

TEST(IpcProtocol, AJsonBodyIsParsedOnlyForACallThatPassedTheCheck) {
  test_support::Harness h;
  shell::Headers json{{"content-type", "application/json"}};
  auto bytes = [](std::string_view text) { return shell::Body(shell::Bytes(text.begin(), text.end())); };
  const std::string missing = (h.replays() / "none").string();
  struct Case {
    const char* label;
    std::string name, body, error;
  } cases[] = {
      {"refused, never parsed", "plugin:fs|remove", "{not json", "Command plugin:fs|remove not allowed by ACL"},
      {"allowed, parsed", "plugin:fs|exists", shell::Json{{"path", missing}}.dump(), ""},
      {"allowed, broken", "plugin:fs|exists", "{not json", "the call's body is not valid JSON"},
      {"the program's own, parsed", "greet", R"({"name":"Ann"})", ""},
  };
  for (const Case& c : cases) {
    auto answer = h.call(c.name, bytes(c.body), json);
    EXPECT_EQ(h.error_of(answer), c.error) << c.label;
  }
}

TEST(IpcProtocol, AnswersCarryTheirKindAndFailuresTheirText) {
  auto ok = shell::ipc::encode_answer(shell::Reply::json(Json{{"a", 1}}));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.content_type, "application/json");
  auto bytes = shell::ipc::encode_answer(shell::Reply::bytes(std::string("\0\1", 2)));
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\1", 2));
  EXPECT_EQ(shell::ipc::encode_answer(shell::Reply::text("t")).content_type, "text/plain");
  auto failed = shell::ipc::encode_answer(shell::fail("failed to open file at path: /a\xff"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "\"failed to open file at path: /a\xEF\xBF\xBD\"");
}

TEST(IpcProtocol, TheInvokeKeyIsFreshEachRunAndOnlyItPasses) {
  auto a = shell::ipc::make_invoke_key(), b = shell::ipc::make_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(shell::ipc::keys_equal(*a, *a));
  for (std::string other : {*b, std::string(), a->substr(0, 63), *a + "0"}) EXPECT_FALSE(shell::ipc::keys_equal(*a, other));

  Harness h;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.app().accepts_key("wrong", "plugin:fs|exists"));
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "shell: dropped a call to `plugin:fs|exists`: it did not carry this run's invoke key\n");
  // The bridge carries the key; the log line never does.
  std::string script = h.app().page_scripts();
  auto at = script.find("var KEY = \"");
  ASSERT_NE(at, std::string::npos);
  std::string key = script.substr(at + 11, 64);
  EXPECT_TRUE(h.app().accepts_key(key, "x"));
  EXPECT_EQ(line.find(key), std::string::npos);
}

}  // namespace
