// The HTTP group's work before any request leaves the host: the byte-list
// decoder, the fetch arguments, data URLs, schemes, scopes and proxies.
// Nothing here touches the network.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "groups/http/byte_list.hpp"
#include "groups/http/data_url.hpp"
#include "groups/http/proxy.hpp"
#include "shell/url_scope.hpp"
#include "tests/http-server/http_harness.hpp"

namespace {

using shell::Bytes;
using shell::Json;
using test_support::HttpHarness;

struct ByteListCase {
  const char* name;
  const char* text;
  std::optional<Bytes> bytes;  // none: refused
};

TEST(HttpByteList, DecodesWellFormedAndRefusesEverythingElse) {
  const ByteListCase cases[] = {
      {"empty", "[]", Bytes{}},
      {"empty with space", "[ \t\r\n ]", Bytes{}},
      {"one", "[7]", Bytes{7}},
      {"limits", "[0,255]", Bytes{0, 255}},
      {"every width", "[0,9,10,99,100,199,200,249,250,255]", Bytes{0, 9, 10, 99, 100, 199, 200, 249, 250, 255}},
      {"white space everywhere", " [ 1 ,\n2\t,\r3 ] ", Bytes{1, 2, 3}},
      {"negative", "[-1]", std::nullopt},
      {"negative zero", "[-0]", std::nullopt},
      {"plus sign", "[+1]", std::nullopt},
      {"256", "[256]", std::nullopt},
      {"300", "[1,300]", std::nullopt},
      {"four digits", "[1000]", std::nullopt},
      {"leading zero", "[01]", std::nullopt},
      {"double zero", "[00]", std::nullopt},
      {"leading zero, three digits", "[1,007]", std::nullopt},
      {"float", "[1.0]", std::nullopt},
      {"float fraction only", "[1,.5]", std::nullopt},
      {"exponent", "[1e2]", std::nullopt},
      {"capital exponent", "[2E1]", std::nullopt},
      {"nested", "[[1]]", std::nullopt},
      {"nested later", "[1,[2],3]", std::nullopt},
      {"object", "[{}]", std::nullopt},
      {"string", "[\"1\"]", std::nullopt},
      {"true", "[true]", std::nullopt},
      {"null element", "[null]", std::nullopt},
      {"truncated", "[1,2", std::nullopt},
      {"truncated after comma", "[1,", std::nullopt},
      {"just a bracket", "[", std::nullopt},
      {"trailing comma", "[1,2,]", std::nullopt},
      {"leading comma", "[,1]", std::nullopt},
      {"double comma", "[1,,2]", std::nullopt},
      {"missing comma", "[1 2]", std::nullopt},
      {"vertical tab is not JSON space", "[1,\v2]", std::nullopt},
      {"no space inside a number", "[2 55]", std::nullopt},
      {"text after the list", "[1] x", std::nullopt},
      {"two lists", "[1][2]", std::nullopt},
      {"not a list", "{}", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app::http::decode_byte_list(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().reason;
      EXPECT_EQ(*got, *c.bytes) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << " was accepted";
    }
  }
}

TEST(HttpByteList, DecodesEveryByteValue) {
  std::string text = "[";
  Bytes want;
  for (int i = 0; i < 256; ++i) {
    text += (i ? "," : "") + std::to_string(i);
    want.push_back(static_cast<std::uint8_t>(i));
  }
  text += "]";
  auto got = app::http::decode_byte_list(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(HttpByteList, ReportsWhereTheFaultIs) {
  auto got = app::http::decode_byte_list("[1,2,256,4]");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().offset, 5u);
}

struct ArgsCase {
  const char* name;
  std::string raw;
  std::optional<Bytes> data;  // the decoded body, none for no body
  std::string url;
};

TEST(HttpFetchArgs, RawTextGivesTheSameArgumentsAsTheParsedTree) {
  const ArgsCase cases[] = {
      {"data last", R"({"clientConfig":{"method":"POST","url":"https://a/","headers":[],"data":[1,2,3]}})",
       Bytes{1, 2, 3}, "https://a/"},
      {"data first", R"({"clientConfig":{"data":[9],"method":"POST","url":"https://b/","headers":[]}})", Bytes{9},
       "https://b/"},
      {"null data", R"({"clientConfig":{"method":"GET","url":"https://c/","headers":[],"data":null}})", std::nullopt,
       "https://c/"},
      {"no data key", R"({"clientConfig":{"method":"GET","url":"https://d/","headers":[]}})", std::nullopt,
       "https://d/"},
      {"empty list", R"({"clientConfig":{"method":"POST","url":"https://e/","headers":[],"data":[]}})", Bytes{},
       "https://e/"},
      {"look-alikes before the list",
       R"( { "other" : {"data":[5]}, "clientConfig" : { "headers" : [["x-data","\"data\":[7] ]"]], "method":"POST", "url":"https://f/", "data" : [ 4 , 2 ] } } )",
       Bytes{4, 2}, "https://f/"},
      {"escaped quote in a key before", R"({"clientConfig":{"a\"b":1,"method":"POST","url":"https://g/","data":[0]}})",
       Bytes{0}, "https://g/"},
  };
  for (const auto& c : cases) {
    auto raw = app::http::read_fetch_args(c.raw);
    ASSERT_TRUE(raw) << c.name << ": " << raw.error();
    EXPECT_EQ(raw->data, c.data) << c.name;
    EXPECT_EQ(raw->args["clientConfig"]["url"], c.url) << c.name;
    EXPECT_FALSE(raw->args["clientConfig"].contains("data")) << c.name;

    auto tree = app::http::read_fetch_args_tree(Json::parse(c.raw));
    ASSERT_TRUE(tree) << c.name << ": " << tree.error();
    EXPECT_EQ(tree->data, raw->data) << c.name;
    EXPECT_EQ(tree->args, raw->args) << c.name;
  }
}

TEST(HttpFetchArgs, RefusesBadListsAndBadJsonByEitherRoad) {
  const char* cases[] = {
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":[1,256]}})",
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":[-1]}})",
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":[1.5]}})",
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":[[1]]}})",
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":["1"]}})",
      R"({"clientConfig":{"method":"POST","url":"https://a/","data":"AQI="}})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(app::http::read_fetch_args(std::string_view(text))) << text;
    EXPECT_FALSE(app::http::read_fetch_args_tree(Json::parse(text))) << text;
  }
  // The list is fine but the rest is not JSON: the parser still judges it.
  EXPECT_FALSE(app::http::read_fetch_args(
      std::string_view(R"({"clientConfig":{"method":"POST","url":"https://a/","data":[1,2]},})")));
  EXPECT_FALSE(app::http::read_fetch_args(std::string_view(R"({"clientConfig":{"method":"POST","data":[1,2] )")));
}

struct DataUrlCase {
  const char* url;
  std::string mime;
  std::string body;
};

TEST(HttpDataUrl, DecodesMediaTypeAndBody) {
  const DataUrlCase cases[] = {
      {"data:,Hello%2C%20World", "text/plain;charset=US-ASCII", "Hello, World"},
      {"data:text/plain;base64,SGVsbG8=", "text/plain", "Hello"},
      {"data:text/plain;base64,SGVsbG8", "text/plain", "Hello"},
      {"data:application/json,{\"a\":1}", "application/json", "{\"a\":1}"},
      {"data:;charset=utf-8,x", "text/plain;charset=utf-8", "x"},
      {"data:image/png;BASE64,AAEC", "image/png", std::string("\0\1\2", 3)},
      {"data:,", "text/plain;charset=US-ASCII", ""},
      {"data:,a#fragment", "text/plain;charset=US-ASCII", "a"},
  };
  for (const auto& c : cases) {
    auto got = app::http::decode_data_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(got->mime, c.mime) << c.url;
    EXPECT_EQ(std::string(got->body.begin(), got->body.end()), c.body) << c.url;
  }
  EXPECT_EQ(app::http::decode_data_url("data:text/plain").error(), "failed to process data url");
  EXPECT_EQ(app::http::decode_data_url("data:;base64,A").error(), "failed to decode data url into bytes");
  EXPECT_EQ(app::http::decode_data_url("data:;base64,AB*D").error(), "failed to decode data url into bytes");
}

TEST(HttpUrlScope, PatternsMatchTheWholeUrl) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"http://localhost:3000/**", "http://localhost:3000/api/auth/sign-in", true},
      {"http://localhost:3000/**", "http://localhost:3000/", true},
      {"http://localhost:3000/**", "http://localhost:30001/", false},
      {"http://localhost:3000/**", "http://localhost:3000@evil.example/", false},
      {"http://localhost:3000/**", "http://localhost/", false},
      {"http://127.0.0.1:3000/**", "http://127.0.0.1:3000/x?y=1", true},
      {"http://127.0.0.1:3000/**", "http://127.0.0.2:3000/x", false},
      {"https://**", "https://rivodazava.example/api/process-replay", true},
      {"https://**", "http://rivodazava.example/", false},
      {"https://*", "https://a.example/b/c", true},
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "file:///etc/passwd", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " vs " << c.url;

  auto allow = test_support::url_scope({"https://**"});
  shell::ScopeEntryLists deny;
  deny.denyEntries.push_back(Json{{"url", "https://blocked.example/*"}});
  EXPECT_TRUE(shell::url_in_scopes({&allow, &deny}, "https://ok.example/"));
  EXPECT_FALSE(shell::url_in_scopes({&allow, &deny}, "https://blocked.example/x"));
  EXPECT_FALSE(shell::url_in_scopes({}, "https://ok.example/"));
}

TEST(HttpProxyEnv, ReadsSmallLettersThenCapitals) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://cap:1"}}, "http", "http://cap:1"},
      {{{"http_proxy", "http://small:1"}, {"HTTP_PROXY", "http://cap:1"}}, "http", "http://small:1"},
      {{{"HTTPS_PROXY", "http://s:2"}}, "https", "http://s:2"},
      {{{"HTTPS_PROXY", "http://s:2"}}, "http", std::nullopt},
      {{{"ALL_PROXY", "socks5://all:3"}}, "https", "socks5://all:3"},
      {{{"all_proxy", "socks5://all:3"}, {"HTTP_PROXY", "http://h:4"}}, "http", "http://h:4"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://cap:1"}}, "http", "http://cap:1"},
      {{}, "http", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = app::http::ProxyEnv::read([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(app::http::env_proxy_for(env, c.scheme), c.proxy) << c.scheme;
  }
  auto env = app::http::ProxyEnv::read([](const char* name) -> const char* {
    return std::string_view(name) == "NO_PROXY" ? "localhost,127.0.0.1" : nullptr;
  });
  EXPECT_EQ(env.no, "localhost,127.0.0.1");
}

// The fetch command's own refusals: each is the page's exact text, and
// nothing is prepared (no id is taken).
TEST(HttpFetch, RefusesWithThePageText) {
  struct Case {
    const char* name;
    Json args;
    std::string error;  // a prefix for the "invalid args" texts
    bool prefix;
  };
  auto with = [](Json extra) {
    Json args = HttpHarness::config("GET", "https://example.com/");
    args["clientConfig"].update(extra);
    return args;
  };
  const Case cases[] = {
      {"plain http elsewhere", HttpHarness::config("GET", "http://example.com/"),
       "url not allowed on the configured scope: http://example.com/", false},
      {"loopback, other port", HttpHarness::config("GET", "http://127.0.0.1:3001/x"),
       "url not allowed on the configured scope: http://127.0.0.1:3001/x", false},
      {"loopback by name, no port", HttpHarness::config("POST", "http://localhost/api"),
       "url not allowed on the configured scope: http://localhost/api", false},
      {"page's proxy on another port", with({{"proxy", {{"all", "http://127.0.0.1:3001"}}}}),
       "url not allowed on the configured scope: http://127.0.0.1:3001/", false},
      {"page's proxy named without a scheme", with(Json::parse(R"({"proxy":{"https":{"url":"127.0.0.1:9"}}})")),
       "url not allowed on the configured scope: http://127.0.0.1:9/", false},
      {"page's socks proxy", with({{"proxy", {{"all", "socks5://127.0.0.1:3000"}}}}),
       "url not allowed on the configured scope: socks5://127.0.0.1:3000/", false},
      {"ftp", HttpHarness::config("GET", "ftp://example.com/x"), "scheme ftp not supported", false},
      {"file", HttpHarness::config("GET", "file:///etc/passwd"), "scheme file not supported", false},
      {"capital scheme", HttpHarness::config("GET", "FTP://example.com/x"), "scheme ftp not supported", false},
      {"bad data url", HttpHarness::config("GET", "data:text/plain"), "failed to process data url", false},
      {"bad base64", HttpHarness::config("GET", "data:;base64,%%%"), "failed to decode data url into bytes", false},
      {"invalid certificates", with({{"danger", {{"acceptInvalidCerts", true}, {"acceptInvalidHostnames", false}}}}),
       "dangerous settings used but are not enabled", false},
      {"invalid host names", with({{"danger", {{"acceptInvalidHostnames", true}}}}),
       "dangerous settings used but are not enabled", false},
      {"no clientConfig", Json::object(),
       "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig", false},
      {"no url", Json{{"clientConfig", {{"method", "GET"}}}},
       "invalid args `clientConfig` for command `fetch`: missing field `url`", false},
      {"relative url", HttpHarness::config("GET", "/api/x"), "invalid args `clientConfig` for command `fetch`: ", true},
      {"byte 256", HttpHarness::config("POST", "https://example.com/", Json::array(), {1, 256}),
       "invalid args `clientConfig` for command `fetch`: ", true},
      {"header line break",
       HttpHarness::config("GET", "https://example.com/", test_support::pairs({{"x-a", "1\r\nx-b: 2"}})),
       "invalid args `clientConfig` for command `fetch`: ", true},
      {"header name with space",
       HttpHarness::config("GET", "https://example.com/", test_support::pairs({{"x a", "1"}})),
       "invalid args `clientConfig` for command `fetch`: ", true},
      {"header character above U+00FF",
       HttpHarness::config("GET", "https://example.com/", test_support::pairs({{"x-a", "\xC4\x80"}})),
       "invalid args `clientConfig` for command `fetch`: ", true},
      {"method with space", HttpHarness::config("GET / HTTP/1.1\r\n", "https://example.com/"),
       "invalid args `clientConfig` for command `fetch`: ", true},
      {"url of 1 MiB", HttpHarness::config("GET", "https://example.com/" + std::string(1 << 20, 'a')),
       "invalid args `clientConfig` for command `fetch`: `url` is longer than 65536 bytes", false},
  };
  HttpHarness http;
  for (const auto& c : cases) {
    auto answer = http.call("fetch", c.args);
    ASSERT_FALSE(answer) << c.name;
    std::string text = test_support::error_text(answer);
    if (c.prefix) EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
    else EXPECT_EQ(text, c.error) << c.name;
  }
  EXPECT_EQ(http.runtime().resources()->size(), 0u);
}

TEST(HttpFetch, RefusesHeadersThatTheClientOwnsAndControlCharacters) {
  struct Case {
    const char* name;
    std::string value;
    std::string error;  // after "invalid args `clientConfig` for command `fetch`: "
  };
  const Case cases[] = {
      {"Host", "localhost:3000", "`headers`: host is set by the host, not by the page"},
      {"Content-Length", "3", "`headers`: content-length is set by the host, not by the page"},
      {"transfer-encoding", "chunked", "`headers`: transfer-encoding is set by the host, not by the page"},
      {"CONNECTION", "close", "`headers`: connection is set by the host, not by the page"},
      {"x-vt", "a\vb", "`headers`: the value of x-vt is not valid"},
      {"x-ff", "a\fb", "`headers`: the value of x-ff is not valid"},
      {"x-del", "a\x7f", "`headers`: the value of x-del is not valid"},
      {"x-nul", std::string("a\0b", 3), "`headers`: the value of x-nul is not valid"},
      {"x-esc", "\x1b[0m", "`headers`: the value of x-esc is not valid"},
  };
  HttpHarness http;
  for (const auto& c : cases) {
    Json headers = Json::array({Json::array({c.name, c.value})});
    auto answer = http.call("fetch", HttpHarness::config("POST", "https://example.com/", headers));
    EXPECT_EQ(test_support::error_text(answer), "invalid args `clientConfig` for command `fetch`: " + c.error)
        << c.name;
  }
  // A tab inside a value and bytes above 0x7F are a value's own.
  Json kept = test_support::pairs({{"x-tab", "a\tb"}, {"x-latin", "caf\xC3\xA9"}});
  EXPECT_TRUE(http.call("fetch", HttpHarness::config("GET", "https://example.com/", kept)));
}

TEST(HttpFetch, APageProxyInsideTheScopeIsTaken) {
  HttpHarness http;
  Json args = HttpHarness::config("GET", "https://example.com/");
  args["clientConfig"]["proxy"] = {{"all", "http://127.0.0.1:3000"}};
  auto rid = http.call("fetch", args);
  EXPECT_TRUE(rid) << test_support::error_text(rid);
  // The user's own proxy settings are not the page's to judge.
  HttpHarness from_env({.env = {{"HTTPS_PROXY", "http://10.0.0.1:8080"}}});
  auto env_rid = from_env.call("fetch", HttpHarness::config("GET", "https://example.com/"));
  EXPECT_TRUE(env_rid) << test_support::error_text(env_rid);
}

TEST(HttpFetch, ReadsTheRawJsonTextOfItsArgument) {
  HttpHarness http;
  std::string raw = R"({"clientConfig":{"method":"POST","url":"data:,x","headers":[],"data":[1,2]}})";
  shell::Headers headers{{"content-type", "application/json"}};
  auto rid = http.call("fetch", Bytes(raw.begin(), raw.end()), headers);
  ASSERT_TRUE(rid) << test_support::error_text(rid);

  std::string bad = R"({"clientConfig":{"method":"POST","url":"data:,x","headers":[],"data":[1,2,-3]}})";
  auto refused = http.call("fetch", Bytes(bad.begin(), bad.end()), headers);
  EXPECT_TRUE(test_support::error_text(refused).starts_with("invalid args `clientConfig` for command `fetch`: `data`"))
      << test_support::error_text(refused);

  auto octets = http.call("fetch", Bytes(raw.begin(), raw.end()), {{"content-type", "application/octet-stream"}});
  EXPECT_TRUE(test_support::error_text(octets).starts_with("invalid args `clientConfig` for command `fetch`: "));
}

TEST(HttpFetch, AnswersDataUrlsWithoutTheNetwork) {
  HttpHarness http;
  auto head = http.open(HttpHarness::config("GET", "data:text/plain;base64,SGk="));
  ASSERT_TRUE(head) << test_support::error_text(head);
  // The fields in the order the page's bridge documents.
  Json h = Json::parse(head->data);
  EXPECT_TRUE(head->data.starts_with(
      R"({"status":200,"statusText":"OK","headers":[["content-type","text/plain"]],"url":"data:text/plain;base64,SGk=","rid":)"))
      << head->data;
  auto rid = h["rid"].get<std::uint32_t>();
  EXPECT_EQ(http.read_all(rid), "Hi");
  auto after = http.call("fetch_read_body", Json{{"rid", rid}});
  EXPECT_EQ(test_support::error_text(after), fmt::format("The resource id {} is invalid.", rid));
}

TEST(HttpFetch, CommandsWithAnUnknownIdFail) {
  HttpHarness http;
  for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel_body", "fetch_cancel"}) {
    auto answer = http.call(command, Json{{"rid", 4242}});
    EXPECT_EQ(test_support::error_text(answer), "The resource id 4242 is invalid.") << command;
    auto missing = http.call(command, Json::object());
    EXPECT_EQ(test_support::error_text(missing),
              fmt::format("invalid args `rid` for command `{0}`: command {0} missing required key rid", command));
  }
  // A request's id does not name a response, nor the other way round.
  auto rid = http.call("fetch", HttpHarness::config("GET", "data:,x"));
  ASSERT_TRUE(rid);
  auto wrong = http.call("fetch_read_body", Json{{"rid", Json::parse(rid->data)}});
  EXPECT_EQ(test_support::error_text(wrong), fmt::format("The resource id {} is invalid.", rid->data));
}

// A bad id reads the same in every command that takes one, the window's
// `close` of resources included.
TEST(HttpFetch, ABadIdIsRefusedInTheSameWordsAsAnyOtherArgument) {
  HttpHarness http;
  struct Case {
    Json rid;
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, "invalid type: null, expected an integer"},
      {"7", "invalid type: string, expected an integer"},
      {1.5, "invalid type: number, expected an integer"},
      {-1, "invalid value: integer `-1`, expected u32"},
      {4294967296LL, "invalid value: integer `4294967296`, expected u32"},
  };
  for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel_body", "fetch_cancel"})
    for (const Case& c : cases)
      EXPECT_EQ(test_support::error_text(http.call(command, Json{{"rid", c.rid}})),
                fmt::format("invalid args `rid` for command `{}`: {}", command, c.reason))
          << command << " " << c.rid.dump();
}

TEST(HttpFetch, RunsWhereThePageContractSays) {
  HttpHarness http;
  const std::pair<const char*, shell::RunsOn> table[] = {
      {"fetch", shell::RunsOn::Worker},           {"fetch_send", shell::RunsOn::Worker},
      {"fetch_read_body", shell::RunsOn::Worker}, {"fetch_cancel_body", shell::RunsOn::Worker},
      {"fetch_cancel", shell::RunsOn::Main},
  };
  for (const auto& [name, runs_on] : table) {
    const shell::Command* command = http.group().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->runs_on, runs_on) << name;
  }
}

TEST(HttpGroup, CreatesItsPrivateCookieStoreAtStart) {
  test_support::TempDir dir;
  auto folder = dir.path() / "nested" / app::kIdentifier;
  { HttpHarness http({.data_dir = folder}); }
  struct stat st {};
  ASSERT_EQ(::stat((folder / ".cookies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HttpGroup, FailsToStartWhereTheFolderCannotBeMade) {
  test_support::TempDir dir;
  auto blocker = dir.path() / "file";
  std::FILE* f = std::fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  app::groups::HttpGroupOptions options;
  options.data_dir = blocker / "folder";
  auto group = app::groups::make_http_group(options);
  test_support::TestRuntime runtime;
  auto ok = group->initialize(runtime);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().find(options.data_dir.string()), std::string::npos) << ok.error();
}

}  // namespace
