/*
 * Checks the path and core command groups, and the transport layer beneath every call. Path, app,
 * window and event commands go through a Harness that routes them as the page would, and json_of
 * and error_of read the answers. The protocol tests build calls with ipc::make_call from a
 * percent-encoded name, headers and a body, then check parsing, the nesting limit, raw byte
 * arguments, stated body lengths, parted bodies and answer encoding. The batch tests pack several
 * calls into one body with batch_body, run them on the harness's main loop through run_batch, and
 * check that each call is admitted, answered or sent back on its own, in order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "shell/ipc.hpp"
#include "shell/paths.hpp"
#include "shell_harness.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using test_support::Harness;
using test_support::json_of;

// join skips empty segments and resolves . and .. as text, without touching the disk. A later
// absolute segment does not restart the path; resolve does that instead. Example: /data/ + a + ./b
// + ../c becomes /data/a/b, then /data/a/c.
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
  // The root has no last segment to name, so basename fails instead of answering with an empty
  // name.
  EXPECT_EQ(h.error_of(h.call("plugin:path|basename", Json{{"path", "/"}})), "the path / has no base name");
  EXPECT_EQ(h.error_of(h.call("plugin:path|join", Json{{"paths", {"a", 1}}})),
            "invalid args `paths` for command `join`: invalid type: number, expected a string");
  EXPECT_EQ(h.error_of(h.call("plugin:path|join", Json::object())),
            "invalid args `paths` for command `join`: command join missing required key paths");
}

TEST(PathCommands, ResolveDirectoryKnowsEveryBaseFolderThePlatformHas) {
  Harness h;
  // The directory is chosen by number; the numbers read back below map to the harness's local data
  // folder, its app folder, the identifier under local data, and logs under the app folder.
  auto resolve = [&](int n) { return h.call("plugin:path|resolve_directory", Json{{"directory", n}}); };
  EXPECT_EQ(json_of(resolve(5)), h.local_data().string());
  EXPECT_EQ(json_of(resolve(15)), h.app_local_data().string());
  EXPECT_EQ(json_of(resolve(14)), (h.local_data() / app::kIdentifier).string());
  EXPECT_EQ(json_of(resolve(17)), h.app_local_data().string() + "/logs");
  // Every number from 1 to kBaseDirCount resolves, while 0, 24 and -1 fall outside that range.
  for (int n = 1; n <= shell::kBaseDirCount; ++n) EXPECT_TRUE(resolve(n)) << n;
  for (int n : {0, 24, -1}) EXPECT_EQ(h.error_of(resolve(n)), "unknown path") << n;
  // Removing the desktop folder from the harness makes 18 fail as well, so the lookup reads the
  // folder table at the time of the call.
  h.folders().remove(shell::BaseDir::Desktop);
  EXPECT_EQ(h.error_of(resolve(18)), "unknown path");
  // A number sent as a string is refused, not converted.
  EXPECT_EQ(h.error_of(h.call("plugin:path|resolve_directory", Json{{"directory", "5"}})),
            "invalid args `directory` for command `resolve_directory`: invalid type: string, expected an integer");
}

TEST(CoreGroups, PlainCommandsAnswerAndTheOthersSayTheyAreNotSupported) {
  Harness h;
  EXPECT_EQ(json_of(h.call("plugin:app|name")), "Rivodazava - DidiRizazuru");
  EXPECT_EQ(json_of(h.call("plugin:app|version")), "0.1.0");
  // A null bundle type is still an answer, not a failure.
  EXPECT_EQ(json_of(h.call("plugin:app|bundle_type")), nullptr);
  EXPECT_EQ(json_of(h.call("plugin:window|title")), "T");
  EXPECT_EQ(json_of(h.call("plugin:webview|webview_size")), (Json{{"width", 10}, {"height", 20}}));
  // Commands of groups this shell does not support fail with a text that names the group.
  EXPECT_EQ(h.error_of(h.call("plugin:image|new")), "image commands are not supported by this shell");
  EXPECT_EQ(h.error_of(h.call("plugin:menu|popup")), "menu commands are not supported by this shell");
  // A label that names no window fails.
  EXPECT_EQ(h.error_of(h.call("plugin:window|title", Json{{"label", "other"}})), "window not found: other");
}

TEST(CoreGroups, EventsReachTheListenersOfTheirNameUntilUnlistened) {
  Harness h;
  // listen answers with the new listener's id, which unlisten needs later and which the delivered
  // event carries.
  auto id =
      json_of(h.call("plugin:event|listen", Json{{"event", "sync"}, {"handler", 77}, {"target", {{"kind", "Any"}}}}));
  h.call("plugin:event|listen", Json{{"event", "other"}, {"handler", 78}});
  // The first emit and the emit_to reach handler 77, handler 78 listens on another name, and after
  // unlisten the last emit reaches no one, so exactly two scripts are sent.
  EXPECT_TRUE(h.call("plugin:event|emit", Json{{"event", "sync"}, {"payload", {{"n", 1}}}}));
  EXPECT_TRUE(h.call("plugin:event|emit_to", Json{{"target", "main"}, {"event", "sync"}}));
  EXPECT_TRUE(h.call("plugin:event|unlisten", Json{{"event", "sync"}, {"eventId", id}}));
  EXPECT_TRUE(h.call("plugin:event|emit", Json{{"event", "sync"}}));
  ASSERT_EQ(h.backend().scripts.size(), 2u);
  EXPECT_EQ(h.backend().scripts[0].first, "main");
  // The doubled braces are fmt's escapes for literal braces in the expected runCallback call.
  EXPECT_NE(h.backend().scripts[0].second.find(fmt::format(
                "runCallback(77, {{\"event\":\"sync\",\"id\":{},\"payload\":{{\"n\":1}}}})", id.get<int>())),
            std::string::npos)
      << h.backend().scripts[0].second;
}

// make_call percent-decodes the name and picks the body's kind from the content type: a JSON type,
// matched regardless of case or parameters, is parsed, an empty JSON body counts as an empty
// object, and anything else stays as raw bytes.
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
      {"JSON", "plugin%3Afs%7Cexists", "application/json", R"({"path":"/x"})", "plugin:fs|exists", Json{{"path", "/x"}},
       ""},
      {"JSON with a charset", "greet", "Application/JSON; charset=utf-8", "{}", "greet", Json::object(), ""},
      {"an empty JSON body", "greet", "application/json", "", "greet", Json::object(), ""},
      {"raw bytes", "a", "application/octet-stream", std::string("\0\xff", 2), "a", shell::Bytes{0, 255}, ""},
      {"no content type", "a", "", "x", "a", shell::Bytes{'x'}, ""},
      {"broken JSON", "a", "application/json", "{", "", Json(), "the call's body is not valid JSON"},
      {"a broken escape", "a%2", "application/json", "{}", "", Json(),
       "invalid command name: malformed percent-encoding in `a%2`"},
      {"a name that is not UTF-8", "%FF", "application/json", "{}", "", Json(),
       "invalid command name: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    shell::Headers headers;
    if (*c.type) headers.emplace_back("Content-Type", c.type);
    headers.emplace_back("Path", "x%20y");
    auto call = shell::ipc::make_call(c.name, headers, shell::Bytes(c.body.begin(), c.body.end()), {});
    // make_call catches errors in the name, but a body that is not JSON only shows up when
    // parse_json_body runs, so both kinds of error end up in one string.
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
    // Header lookup ignores case, and a header's value is not percent-decoded.
    ASSERT_NE(call->header("path"), nullptr);
    EXPECT_EQ(*call->header("path"), "x%20y");
  }
}

// A refused command with a broken body gets the ACL error, not the JSON error, so admission runs
// before the body is parsed.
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

// Wraps inner in depth brackets on each side: nested(2) is [[1]].
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(IpcProtocol, TooDeepFindsTheMemberThatNestsPastTheLimit) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> member;
  } cases[] = {
      {"flat", R"({"a":[1,{"b":2}]})", std::nullopt},
      {"at the limit", "{\"a\":" + nested(511) + "}", std::nullopt},
      {"one past it", "{\"a\":" + nested(512) + "}", "a"},
      {"the second member", "{\"a\":1,\"b\\\"c\":" + nested(600) + "}", "b\"c"},
      {"brackets inside texts do not count", "{\"a\":\"" + std::string(2000, '[') + "\"}", std::nullopt},
      {"an escaped quote does not end a text", "{\"a\":\"\\\"" + std::string(2000, '{') + "\"}", std::nullopt},
      {"a deep list at the top", nested(1000), ""},
      {"not JSON at all", std::string(100000, '{'), ""},
  };
  // Inside an object, nested(511) puts the innermost value 512 levels down, counting the object,
  // which is allowed; nested(512) reaches 513 and names member a. The member comes back unescaped,
  // a list at the top gives an empty name, a text that never closes also gives an empty name, and
  // nullopt means the text stays within the limit.
  for (const Case& c : cases) EXPECT_EQ(shell::ipc::too_deep(c.text), c.member) << c.label;
}

TEST(IpcProtocol, ArgumentsNestedTooDeepAreRefusedBeforeAnyWork) {
  Harness h;
  // 100000 levels, far beyond the limit, placed in each argument slot the cases use.
  const std::string deep = nested(100000);
  shell::Headers json{{"content-type", "application/json"}};
  auto bytes = [](std::string_view text) { return shell::Body(shell::Bytes(text.begin(), text.end())); };
  struct Case {
    const char* label;
    std::string name, body;
    shell::Headers headers;
    std::string error;
  } cases[] = {
      {"an event's payload", "plugin:event|emit", R"({"event":"e","payload":)" + deep + "}", json,
       "invalid args `payload` for command `emit`: nested deeper than 512 levels"},
      {"a path", "plugin:fs|exists", R"({"path":)" + deep + "}", json,
       "invalid args `path` for command `exists`: nested deeper than 512 levels"},
      {"the program's own command", "greet", R"({"name":)" + deep + "}", json,
       "invalid args `name` for command `greet`: nested deeper than 512 levels"},
      {"the rest of an argument whose bytes came raw",
       "plugin:fs|exists",
       "",
       {{"content-type", "application/octet-stream"},
        {"shell-args", R"(%7B%22path%22%3A)" + std::string(1000, '[') + "%7D"},
        {"shell-bytes-at", "/x"}},
       "invalid args `path` for command `exists`: nested deeper than 512 levels"},
      {"the options header of a write",
       "plugin:fs|write_text_file",
       "x",
       {{"content-type", "application/octet-stream"}, {"path", (h.app_local_data() / "a").string()}, {"options", deep}},
       "invalid args `options` for command `write_text_file`: nested deeper than 512 levels"},
      {"just within the limit", "plugin:fs|exists", R"({"path":"/x","o":)" + nested(511) + "}", json,
       "forbidden path: /x"},
  };
  // Each error names the argument and the command; the last case shows that 511 levels pass this
  // check and go on to the scope check.
  for (const Case& c : cases) EXPECT_EQ(h.error_of(h.call(c.name, bytes(c.body), c.headers)), c.error) << c.label;
  // The host is still there.
  EXPECT_EQ(json_of(h.call("plugin:app|version")), "0.1.0");
}

TEST(IpcProtocol, AByteArrayThatCameRawIsPutBackWhereTheArgumentHasItsPlace) {
  // Builds a call whose JSON argument travels percent-encoded in shell-args, with the raw body
  // bytes meant for the slash-separated place named by shell-bytes-at.
  auto split = [](std::string rest, std::string at, shell::Bytes body) {
    shell::Headers headers{{"content-type", "application/octet-stream"}, {"shell-args", std::move(rest)}};
    if (!at.empty()) headers.emplace_back("shell-bytes-at", std::move(at));
    return *shell::ipc::make_call("x", std::move(headers), std::move(body), {});
  };
  struct Case {
    const char* label;
    std::string rest, at;
    shell::Bytes bytes;
    std::string keep;
    Json tree;
    std::optional<shell::Bytes> kept;
    std::string error;
  } cases[] = {
      {"as the list of byte values",
       "%7B%22c%22%3A%7B%22data%22%3Anull%2C%22u%22%3A1%7D%7D",
       "/c/data",
       {0, 1, 255},
       "",
       Json::parse(R"({"c":{"data":[0,1,255],"u":1}})"),
       std::nullopt,
       ""},
      {"raw, for a command that takes it there",
       "%7B%22c%22%3A%7B%22data%22%3Anull%7D%7D",
       "/c/data",
       {9},
       "/c/data",
       Json::parse(R"({"c":{"data":null}})"),
       shell::Bytes{9},
       ""},
      {"empty, raw",
       "%7B%22c%22%3A%7B%22data%22%3Anull%7D%7D",
       "/c/data",
       {},
       "/c/data",
       Json::parse(R"({"c":{"data":null}})"),
       shell::Bytes{},
       ""},
      {"as a list where the command takes another place",
       "%7B%22a%22%3A%5Bnull%5D%7D",
       "/a/0",
       {7},
       "/c/data",
       Json::parse(R"({"a":[[7]]})"),
       std::nullopt,
       ""},
      {"no place named",
       "%7B%7D",
       "",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's byte array has no place in its argument"},
      {"a place that is not null",
       "%7B%22a%22%3A1%7D",
       "/a",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's byte array has no place in its argument"},
      {"a place that is not there",
       "%7B%7D",
       "/a/b",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's byte array has no place in its argument"},
      {"a malformed place",
       "%7B%22a%22%3Anull%7D",
       "a",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's byte array has no place in its argument"},
      {"a rest that is not JSON",
       "%7B",
       "/a",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's argument header is not valid JSON"},
      {"a broken escape",
       "%7",
       "/a",
       {1},
       "",
       Json(),
       std::nullopt,
       "the call's argument header is not valid percent-encoding"},
  };
  for (const Case& c : cases) {
    shell::Call call = split(c.rest, c.at, c.bytes);
    // The last field names where this command keeps bytes raw. If it equals the call's place, the
    // bytes stay in byte_argument and the tree keeps null there; otherwise they are written into
    // the tree as a list of numbers, even when the bytes are empty.
    auto parsed = shell::ipc::parse_json_body(call, "x", {false, c.keep});
    // The place must exist, hold null and start with a slash; otherwise, or when the header is not
    // JSON or not valid percent-encoding, parsing fails with the matching text.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(parsed) << c.label << ": " << parsed.error();
    EXPECT_EQ(std::get<Json>(call.body), c.tree) << c.label;
    if (c.kept) {
      ASSERT_TRUE(call.byte_argument) << c.label;
      EXPECT_EQ(call.byte_argument->bytes, *c.kept) << c.label;
    } else {
      EXPECT_FALSE(call.byte_argument) << c.label;
    }
  }
}

TEST(IpcProtocol, ABodyMustHaveTheLengthItStates) {
  // Builds a call whose only header is the stated body length, when one is given.
  auto with_length = [](std::optional<std::string> value) {
    shell::Headers headers;
    if (value) headers.emplace_back("Shell-Body-Length", *value);
    return *shell::ipc::make_call("x", std::move(headers), {}, {});
  };
  // One byte above the limit that the error message quotes.
  const std::string too_large = std::to_string(shell::ipc::kMaxBodyBytes + 1);
  struct Stated {
    std::optional<std::string> header;
    std::string error;
  } stated[] = {
      {"0", ""},
      {std::to_string(shell::ipc::kMaxBodyBytes), ""},
      {std::nullopt, "the call does not state its body's length"},
      {"", "the call's stated body length `` is not a whole number"},
      {"-1", "the call's stated body length `-1` is not a whole number"},
      {"1e3", "the call's stated body length `1e3` is not a whole number"},
      {too_large, "the call's body of " + too_large + " bytes is larger than the 268435456 bytes a call may send"},
  };
  // Only a plain decimal up to kMaxBodyBytes passes, and exactly the limit is allowed.
  for (const Stated& s : stated) {
    auto length = shell::ipc::stated_body_length(with_length(s.header));
    EXPECT_EQ(length ? "" : length.error(), s.error) << s.header.value_or("(none)");
  }

  struct Read {
    std::size_t stated, delivered;
    bool ok;
  } reads[] = {{0, 0, true}, {1, 1, true}, {3, 2, false}, {3, 4, false}, {0, 1, false}, {5, 0, false}};
  for (const Read& r : reads) {
    // The buffer has one byte more than stated, so a body that runs long fills it and is caught.
    shell::ipc::StatedBody body(r.stated);
    // A reader fills at most the buffer: one byte past the stated length.
    std::size_t got = std::min(r.delivered, body.capacity());
    for (std::size_t i = 0; i < got; ++i) body.data()[i] = static_cast<std::uint8_t>(i + 1);
    // take succeeds only when got equals the stated length. Example: 3 stated and 4 sent gives got
    // = min(4, 4) = 4, which is not 3, so it fails; 0 stated and 1 sent fails the same way.
    auto taken = std::move(body).take(got);
    EXPECT_EQ(taken.has_value(), r.ok) << r.stated << " stated, " << r.delivered << " sent";
    if (taken) EXPECT_EQ(taken->size(), r.stated);
    else EXPECT_EQ(taken.error(), fmt::format("the call's body does not have its stated length of {} bytes", r.stated));
  }
}

TEST(IpcProtocol, APartLiesWithinItsBodyAndStatesBothItsPlaceAndLength) {
  // Builds a call that states a part's offset and length, each only when given.
  auto with_part = [](std::optional<std::string> at, std::optional<std::string> length) {
    shell::Headers headers;
    if (at) headers.emplace_back("Shell-Part-At", *at);
    if (length) headers.emplace_back("Shell-Part-Length", *length);
    return *shell::ipc::make_call("x", std::move(headers), {}, {});
  };
  struct Case {
    std::optional<std::string> at, length;
    std::size_t total;
    std::string outcome;  // "whole", "at+length", or the failure
  } cases[] = {
      {std::nullopt, std::nullopt, 10, "whole"},
      {"0", "4", 10, "0+4"},
      {"8", "2", 10, "8+2"},
      {"0", "10", 10, "0+10"},
      {"0", std::nullopt, 10, "the call states only one of Shell-Part-At and Shell-Part-Length"},
      {std::nullopt, "4", 10, "the call states only one of Shell-Part-At and Shell-Part-Length"},
      {"x", "4", 10, "the call's Shell-Part-At `x` is not a whole number"},
      {"0", "-4", 10, "the call's Shell-Part-Length `-4` is not a whole number"},
      {"0", "0", 10, "the call's body part of 0 bytes at 0 does not lie within its 10 bytes"},
      {"8", "3", 10, "the call's body part of 3 bytes at 8 does not lie within its 10 bytes"},
      {"11", "1", 10, "the call's body part of 1 bytes at 11 does not lie within its 10 bytes"},
      {"1", "18446744073709551615", 10,
       "the call's body part of 18446744073709551615 bytes at 1 does not lie within its 10 bytes"},
  };
  for (const Case& c : cases) {
    // No headers means the whole body; otherwise a part needs both headers, must be non-empty and
    // must end within total. 8 + 3 = 11 exceeds 10. 1 + 18446744073709551615 wraps to 0 in 64-bit
    // arithmetic, and the part is still refused.
    auto part = shell::ipc::stated_body_part(with_part(c.at, c.length), c.total);
    // Flattens an error, no part (the whole body) or at+length into one string for the table.
    std::string got = !part ? part.error() : !*part ? "whole" : fmt::format("{}+{}", (*part)->at, (*part)->length);
    EXPECT_EQ(got, c.outcome) << c.at.value_or("-") << " " << c.length.value_or("-");
  }
}

TEST(IpcProtocol, PartsGatherInOrderIntoOneBodyOfTheStatedLength) {
  // Builds a call that carries only its name and callback id, which are what follows() compares.
  auto call_of = [](std::string name, std::string callback) {
    shell::Headers headers{{"Shell-Callback", std::move(callback)}};
    return *shell::ipc::make_call(name, std::move(headers), {}, {});
  };
  using shell::ipc::BodyPart;
  struct Step {
    std::string name, callback;
    BodyPart part;
    std::size_t delivered;  // bytes the reader gives
    std::string outcome;    // "follows", "refused" (not the next part), or what received() says
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    bool complete;
  } cases[] = {
      {"in order",
       {{"c", "1", {0, 4}, 4, "follows"}, {"c", "1", {4, 4}, 4, "follows"}, {"c", "1", {8, 2}, 2, "follows"}},
       true},
      {"a gap", {{"c", "1", {0, 4}, 4, "follows"}, {"c", "1", {5, 4}, 4, "refused"}}, false},
      {"a part again", {{"c", "1", {0, 4}, 4, "follows"}, {"c", "1", {0, 4}, 4, "refused"}}, false},
      {"another call's part", {{"c", "1", {0, 4}, 4, "follows"}, {"c", "2", {4, 4}, 4, "refused"}}, false},
      {"another command's part", {{"c", "1", {0, 4}, 4, "follows"}, {"d", "1", {4, 4}, 4, "refused"}}, false},
      {"a part shorter than it states",
       {{"c", "1", {0, 4}, 3, "the call's body part at 0 does not have its stated length of 4 bytes"}},
       false},
      {"a part longer than it states",
       {{"c", "1", {0, 4}, 4, "follows"},
        {"c", "1", {4, 4}, 5, "the call's body part at 4 does not have its stated length of 4 bytes"}},
       false},
      {"the last part longer than it states",
       {{"c", "1", {0, 4}, 4, "follows"},
        {"c", "1", {4, 4}, 4, "follows"},
        {"c", "1", {8, 2}, 3, "the call's body part at 8 does not have its stated length of 2 bytes"}},
       false},
  };
  for (const Case& c : cases) {
    // A body of 10 bytes for command c and callback 1; a part follows only for that same call and
    // only from where the last part ended, so gaps, repeats and other calls' parts are refused.
    shell::ipc::PartedBody body("c", "1", 10);
    // next keeps counting across parts, so a complete body holds 0 to 9 in order.
    std::uint8_t next = 0;
    for (const Step& step : c.steps) {
      if (!body.follows(call_of(step.name, step.callback), step.part)) {
        EXPECT_EQ("refused", step.outcome) << c.label;
        break;
      }
      // begin_read gives the place in the body where this part's bytes go.
      std::uint8_t* into = body.begin_read(step.part);
      // A reader fills at most the part's room: one byte past its length.
      std::size_t got = std::min(step.delivered, step.part.length + 1);
      for (std::size_t i = 0; i < got; ++i) into[i] = next++;
      // While a part is read, no other part follows.
      EXPECT_FALSE(body.follows(call_of("c", "1"), {step.part.end(), 1})) << c.label;
      // received fails unless exactly the part's length arrived, and a failed part leaves the body
      // incomplete.
      auto received = body.received(step.part, got);
      EXPECT_EQ(received ? "follows" : received.error(), step.outcome) << c.label;
      if (!received) break;
    }
    // complete() holds once all 10 bytes have arrived in order.
    EXPECT_EQ(body.complete(), c.complete) << c.label;
    if (c.complete) {
      auto taken = std::move(body).take();
      ASSERT_TRUE(taken) << c.label;
      EXPECT_EQ(*taken, (shell::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << c.label;
    }
  }
}

TEST(IpcProtocol, AnswersCarryTheirKindAndFailuresTheirText) {
  // Each kind of reply carries its own content type, and ok is false only for a failure.
  auto ok = shell::ipc::encode_answer(shell::Reply::json(Json{{"a", 1}}));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.content_type, "application/json");
  auto bytes = shell::ipc::encode_answer(shell::Reply::bytes(std::string("\0\1", 2)));
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\1", 2));
  EXPECT_EQ(shell::ipc::encode_answer(shell::Reply::text("t")).content_type, "text/plain");
  // The failure text is sent as a JSON string, with the invalid byte 0xFF replaced by U+FFFD.
  auto failed = shell::ipc::encode_answer(shell::fail("failed to open file at path: /a\xff"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "\"failed to open file at path: /a\xEF\xBF\xBD\"");
}

// A batch's body as the bridge writes it: the list of calls, a line feed,
// then their arguments.
struct Batched {
  std::string name;
  std::string argument;
};
// Example: call a with {} and call b with no argument give [[a,10,11,2],[b,12,13,0]] with their
// names quoted, then a line feed, then {}. Ids start at 10 and step by 2, one for the callback and
// one for the error.
std::string batch_body(const std::vector<Batched>& calls) {
  Json list = Json::array();
  std::string arguments;
  std::uint32_t id = 10;
  for (const Batched& c : calls) {
    list.push_back({c.name, id, id + 1, c.argument.size()});
    id += 2;
    arguments += c.argument;
  }
  return list.dump() + "\n" + arguments;
}

// The batch's calls run as the transport runs them, on the loop thread.
std::vector<shell::ipc::BatchAnswer> run_batch(Harness& h, const std::string& body, std::size_t count,
                                               shell::CallOrigin origin = {"main", "main", test_support::kLocalPage}) {
  // Shared by the posted closure and the final callback, which hands the answers to the waiting
  // test thread.
  auto answers = std::make_shared<std::promise<std::vector<shell::ipc::BatchAnswer>>>();
  auto done = answers->get_future();
  h.backend().post_to_main([&h, body, count, origin, answers] {
    auto calls = shell::ipc::unpack_batch(body, count, origin);
    if (!calls) throw std::runtime_error(calls.error());
    // As the transport does: a worker's command goes alone.
    auto alone = [&h](const shell::Call& c) {
      auto admission = h.app().admit(c);
      return admission && admission->command && admission->command->runs_on == shell::RunsOn::Worker;
    };
    shell::ipc::run_batch(
        std::move(*calls), alone,
        [&h](shell::Call c, shell::Responder r) { h.app().dispatch(std::move(c), std::move(r)); },
        [answers](std::vector<shell::ipc::BatchAnswer> a) { answers->set_value(std::move(a)); });
  });
  // Blocks until run_batch has answered every call.
  return done.get();
}

TEST(IpcBatch, EachCallIsACallOfItsOwnAnsweredInTheCallsOrder) {
  Harness h;
  fs::create_directories(h.replays() / "sub");
  std::string replays = h.replays().string();
  struct Case {
    const char* label;
    Batched call;
    std::string error;  // "" when answered
    Json answer = nullptr;
  } cases[] = {
      {"a worker's command, which is sent back to go alone",
       {"plugin%3Afs%7Cread_dir", Json{{"path", replays}}.dump()},
       "alone"},
      {"a main-thread command", {"plugin%3Aapp%7Cversion", ""}, "", "0.1.0"},
      {"a path outside the scopes",
       {"plugin%3Afs%7Cexists", R"({"path":"/etc/passwd"})"},
       "forbidden path: /etc/passwd"},
      {"a command no grant names",
       {"plugin%3Afs%7Cremove", R"({"path":"/x"})"},
       "Command plugin:fs|remove not allowed by ACL"},
      {"an argument nested too deep",
       {"plugin%3Afs%7Cexists", R"({"path":)" + nested(1000) + "}"},
       "invalid args `path` for command `exists`: nested deeper than 512 levels"},
      {"an argument that is no JSON", {"plugin%3Afs%7Cexists", "{"}, "the call's body is not valid JSON"},
      {"a malformed name",
       {"plugin%3Afs%zz", "{}"},
       "invalid command name: malformed percent-encoding in `plugin%3Afs%zz`"},
      {"the program's own command",
       {"greet", R"({"name":"Ann"})"},
       "",
       "Hello, Ann! This greeting was sent from the native side."},
      {"a join", {"plugin%3Apath%7Cjoin", R"({"paths":["/a","b"]})"}, "", "/a/b"},
  };
  std::vector<Batched> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  // All cases go in one batch, so answers[i] must belong to case i.
  auto answers = run_batch(h, batch_body(calls), calls.size());
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Case& c = cases[i];
    // Only the worker's command comes back without an answer.
    ASSERT_EQ(answers[i].has_value(), c.error != "alone") << c.label;
    if (!answers[i]) continue;
    EXPECT_EQ(h.error_of(*answers[i]), c.error) << c.label;
    if (c.error.empty() && !c.answer.is_null()) {
      EXPECT_EQ(json_of(*answers[i]), c.answer) << c.label;
    }
  }
  // The calls came from a page outside the program: each is refused on its own.
  auto remote = run_batch(h, batch_body({{"plugin%3Aapp%7Cversion", ""}, {"greet", R"({"name":"Ann"})"}}), 2,
                          {"main", "main", "https://example.com/"});
  // Even the program's own greet is refused for a remote origin, and each call gets its own error.
  EXPECT_EQ(h.error_of(remote[0].value()), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(h.error_of(remote[1].value()), "Command greet not allowed by ACL");
}

TEST(IpcBatch, ABatchOutsideItsLimitsOrNotAsTheProtocolWritesItFailsWhole) {
  using shell::ipc::kMaxBatchBytes;
  using shell::ipc::kMaxBatchCalls;
  struct HeadCase {
    const char* label;
    shell::Headers headers;
    std::string error;  // "" when it passes
  } heads[] = {
      {"within its limits", {{"shell-body-length", "10"}, {"shell-batch", "3"}}, ""},
      {"as many calls as a batch may hold",
       {{"shell-body-length", std::to_string(kMaxBatchBytes)}, {"shell-batch", std::to_string(kMaxBatchCalls)}},
       ""},
      {"a call too many",
       {{"shell-body-length", "10"}, {"shell-batch", std::to_string(kMaxBatchCalls + 1)}},
       fmt::format("a batch holds from 1 to {} calls", kMaxBatchCalls)},
      {"no calls",
       {{"shell-body-length", "10"}, {"shell-batch", "0"}},
       fmt::format("a batch holds from 1 to {} calls", kMaxBatchCalls)},
      {"a byte too many",
       {{"shell-body-length", std::to_string(kMaxBatchBytes + 1)}, {"shell-batch", "2"}},
       fmt::format("the batch's body of {} bytes is larger than the {} bytes a batch may send", kMaxBatchBytes + 1,
                   kMaxBatchBytes)},
      {"no stated length", {{"shell-batch", "2"}}, "the batch does not state its body's length"},
      {"a count that is no number",
       {{"shell-body-length", "10"}, {"shell-batch", "2x"}},
       "the call's number of calls `2x` is not a whole number"},
  };
  // stated_batch checks the head alone: a count from 1 to kMaxBatchCalls and a stated length up to
  // kMaxBatchBytes, with both exact limits allowed.
  for (const HeadCase& c : heads) {
    // A head call with no name and no body; only its headers matter here.
    shell::Call head{"", shell::Bytes{}, c.headers, {}};
    auto count = shell::ipc::stated_batch(head);
    EXPECT_EQ(count ? "" : count.error(), c.error) << c.label;
  }

  // One well-formed call with a two-byte argument, reused as the list in the body cases.
  std::string list = R"([["plugin%3Aapp%7Cversion",1,2,2]])";
  struct BodyCase {
    const char* label;
    std::string body;
    std::size_t count;
    std::string error;
  } bodies[] = {
      {"no line after the list", list + "{}", 1, "the batch's body has no list of its calls"},
      {"fewer calls than stated", list + "\n{}", 2, "the batch's body does not list its 2 calls"},
      {"a list that is no JSON", "[[\n{}", 1, "the batch's body does not list its 1 calls"},
      {"a list nested deeper than calls are",
       R"([[["x"],1,2,2]])"
       "\n{}",
       1, "the batch's body does not list its 1 calls"},
      {"a call of another shape",
       R"([["plugin%3Aapp%7Cversion",1,2]])"
       "\n{}",
       1, "a call in the batch is not [name, callback, error, length]"},
      {"a negative length",
       R"([["plugin%3Aapp%7Cversion",1,2,-2]])"
       "\n{}",
       1, "a call in the batch is not [name, callback, error, length]"},
      {"arguments shorter than stated", list + "\n{", 1, "the batch's arguments are shorter than its calls state"},
      {"arguments longer than stated", list + "\n{}{}", 1, "the batch's arguments are longer than its calls state"},
  };
  // The body must hold the list, a line feed, and then arguments whose total length equals the
  // lengths the list states, neither shorter nor longer.
  for (const BodyCase& c : bodies) {
    auto calls = shell::ipc::unpack_batch(c.body, c.count, {});
    EXPECT_EQ(calls ? "" : calls.error(), c.error) << c.label;
  }
}

TEST(IpcBatch, AnswersGoBackTogetherInTheCallsOrderEachWithItsKind) {
  std::vector<shell::ipc::BatchAnswer> answers;
  answers.push_back(shell::Reply::json(Json{{"a", 1}}));
  answers.push_back(std::nullopt);
  answers.push_back(shell::fail("forbidden path: /x"));
  answers.push_back(shell::Reply::bytes(std::string("\0\n\1", 3)));
  answers.push_back(shell::Reply::text("t"));
  // The header list gives [status, type, length] per answer, then a line feed, then the bodies
  // back to back. Example: {"a":1} is 7 bytes, and the quoted failure is 20, which is 18
  // characters plus two quotes. The alone entry has no type and 0 bytes, and the line feed inside
  // the byte answer is sent as it is, since the lengths mark where each body ends.
  shell::Reply reply = shell::ipc::encode_batch(std::move(answers));
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Bytes);
  EXPECT_EQ(reply.data, R"([["ok","application/json",7],["alone","",0],["error","application/json",20],)"
                        R"(["ok","application/octet-stream",3],["ok","text/plain",1]])"
                        "\n"
                        R"({"a":1}"forbidden path: /x")" +
                            std::string("\0\n\1", 3) + "t");
}

TEST(IpcProtocol, TheInvokeKeyIsFreshEachRunAndOnlyItPasses) {
  // Two keys made in one run differ, and each is 64 characters long.
  auto a = shell::ipc::make_invoke_key(), b = shell::ipc::make_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(shell::ipc::keys_equal(*a, *a));
  // The other key, the empty string, a 63-character prefix and the key with one character added
  // all fail.
  for (std::string other : {*b, std::string(), a->substr(0, 63), *a + "0"})
    EXPECT_FALSE(shell::ipc::keys_equal(*a, other));

  Harness h;
  testing::internal::CaptureStderr();
  // A call with the wrong key is dropped and logged by its command name.
  EXPECT_FALSE(h.app().accepts_key("wrong", "plugin:fs|exists"));
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "shell: dropped a call to `plugin:fs|exists`: it did not carry this run's invoke key\n");
  // The bridge carries the key; the log line never does.
  std::string script = h.app().page_scripts();
  // The bridge's closure is called with the key as its last argument.
  auto at = script.find("\");\n})(window);");
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 64u);
  // The 64 characters before the closing quote of the last argument are the key.
  std::string key = script.substr(at - 64, 64);
  EXPECT_TRUE(h.app().accepts_key(key, "x"));
  // The log line captured above does not contain the real key.
  EXPECT_EQ(line.find(key), std::string::npos);
}

}  // namespace
