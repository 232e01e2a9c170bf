// The HTTP group against the loopback test server on 127.0.0.1:3000, the
// one plain-HTTP address the built-in scope admits. Every test here uses
// that port (run them one at a time with other users of it).

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <thread>

#include "groups/http/engine.hpp"
#include "groups/http/http_group.hpp"
#include "shell/ipc.hpp"
#include "tests/http-server/http_harness.hpp"

namespace {

using shell::Json;
using test_support::HttpHarness;
using test_support::SilentListener;
using test_support::error_text;
using test_support::header_values;
using test_support::pairs;

constexpr const char* kBase = "http://127.0.0.1:3000";

class HttpLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::port3000_server().port() != 3000) GTEST_FAIL() << "the test server could not listen on port 3000";
  }
  static std::string url(const std::string& path) { return kBase + path; }
  static std::uint32_t rid_of(const shell::Answer& head) { return Json::parse(head->data)["rid"].get<std::uint32_t>(); }
};

TEST_F(HttpLoopback, AddsTheHeadersThePageLeavesOut) {
  struct Case {
    const char* name;
    const char* method;
    Json headers;
    Json data;
    std::vector<std::string> content_length;
    std::vector<std::string> user_agent;
    std::vector<std::string> accept_encoding;
    std::vector<std::string> content_type;
  };
  const std::string ours = app::groups::http_user_agent();
  const Case cases[] = {
      {"POST without body", "POST", Json::array(), nullptr, {"0"}, {ours}, {}, {}},
      {"PUT without body", "PUT", Json::array(), nullptr, {"0"}, {ours}, {}, {}},
      {"GET", "GET", Json::array(), nullptr, {}, {ours}, {}, {}},
      {"DELETE without body", "DELETE", Json::array(), nullptr, {}, {ours}, {}, {}},
      {"page's own user agent", "GET", pairs({{"user-agent", "page/1"}}), nullptr, {}, {"page/1"}, {}, {}},
      {"range", "GET", pairs({{"range", "bytes=0-1"}}), nullptr, {}, {ours}, {"identity"}, {}},
      {"range with an encoding",
       "GET",
       pairs({{"accept-encoding", "gzip"}, {"range", "bytes=0-1"}}),
       nullptr,
       {},
       {ours},
       {"gzip"},
       {}},
      {"POST with a JSON body",
       "POST",
       pairs({{"content-type", "application/json"}}),
       {123, 125},
       {"2"},
       {ours},
       {},
       {"application/json"}},
  };
  HttpHarness http;
  for (const auto& c : cases) {
    Json echo = http.fetch_json(HttpHarness::config(c.method, url("/echo"), c.headers, c.data));
    ASSERT_TRUE(echo.is_object()) << c.name;
    EXPECT_EQ(echo["method"], c.method) << c.name;
    EXPECT_EQ(header_values(echo, "content-length"), c.content_length) << c.name;
    EXPECT_EQ(header_values(echo, "user-agent"), c.user_agent) << c.name;
    EXPECT_EQ(header_values(echo, "accept-encoding"), c.accept_encoding) << c.name;
    EXPECT_EQ(header_values(echo, "content-type"), c.content_type) << c.name;
    EXPECT_EQ(header_values(echo, "origin"), std::vector<std::string>{"app://localhost"}) << c.name;
    // Nothing of the client's own that the page did not ask for.
    EXPECT_EQ(header_values(echo, "expect"), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(header_values(echo, "accept"), std::vector<std::string>{}) << c.name;
    if (c.data.is_array()) {
      EXPECT_EQ(echo["bodyLength"], c.data.size()) << c.name;
    }
  }
}

TEST_F(HttpLoopback, SendsTheBodyBytesUnchanged) {
  HttpHarness http;
  Json data = Json::array();
  std::string hex;
  for (int i = 0; i < 256; ++i) {
    data.push_back(i);
    hex += fmt::format("{:02x}", i);
  }
  Json echo = http.fetch_json(HttpHarness::config("POST", url("/echo"), Json::array(), data));
  EXPECT_EQ(echo["bodyLength"], 256);
  EXPECT_EQ(echo["bodyHex"], hex);
}

// The upload's bytes as the bridge sends them: raw, with the rest of the
// argument percent-encoded in a header, rebuilt by the shell as for the
// command.
TEST_F(HttpLoopback, BytesThatCrossedRawArriveByteExact) {
  HttpHarness http;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{40} << 20}) {
    shell::Bytes bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    auto rid = http.fetch_raw("POST", url("/echo"), bytes);
    ASSERT_TRUE(rid) << error_text(rid);
    auto head = http.call("fetch_send", Json{{"rid", Json::parse(rid->data)}});
    ASSERT_TRUE(head) << error_text(head);
    auto body = http.read_all(rid_of(head));
    ASSERT_TRUE(body) << body.error();
    Json echo = Json::parse(*body);
    EXPECT_EQ(echo["bodyLength"], size);
    if (size <= 65536) {
      std::string hex;
      for (auto b : bytes) hex += fmt::format("{:02x}", b);
      EXPECT_EQ(echo["bodyHex"], hex) << size;
    } else {
      gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
      EXPECT_EQ(echo["bodySha256"], std::string(digest)) << size;
      g_free(digest);
    }
  }
}

TEST_F(HttpLoopback, ReadsTheBodyInChunksThenTheEndByteThenTheIdIsGone) {
  HttpHarness http;
  auto head = http.open(HttpHarness::config("GET", url("/chunks?n=3&size=4&gap=50")));
  ASSERT_TRUE(head) << error_text(head);
  Json h = Json::parse(head->data);
  EXPECT_EQ(h["status"], 200);
  EXPECT_EQ(h["statusText"], "OK");
  EXPECT_EQ(h["url"], url("/chunks?n=3&size=4&gap=50"));
  std::uint32_t rid = rid_of(head);
  EXPECT_EQ(http.read_all(rid), "aaaabbbbcccc");
  auto after = http.call("fetch_read_body", Json{{"rid", rid}});
  EXPECT_EQ(error_text(after), fmt::format("The resource id {} is invalid.", rid));
  EXPECT_EQ(http.runtime().resources()->size(), 0u);
}

TEST_F(HttpLoopback, StatusesWithoutBody) {
  HttpHarness http;
  for (int code : {204, 205, 304}) {
    auto head = http.open(HttpHarness::config("GET", url(fmt::format("/status?code={}", code))));
    ASSERT_TRUE(head) << error_text(head);
    Json h = Json::parse(head->data);
    EXPECT_EQ(h["status"], code);
    auto first = http.call("fetch_read_body", Json{{"rid", h["rid"]}});
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(first->data, std::string("\x01", 1)) << code;
  }
  auto head = http.open(HttpHarness::config("GET", url("/status?code=204")));
  EXPECT_EQ(Json::parse(head->data)["statusText"], "No Content");
  EXPECT_EQ(header_values(Json::parse(head->data), "x-test"), std::vector<std::string>{"status"});
}

TEST_F(HttpLoopback, HeaderBytesCrossAsCharactersOfTheSameValue) {
  struct Case {
    const char* name;
    const char* bytes;  // the answer header's raw value, in hex
    const char* text;   // what the page reads, in UTF-8
  };
  const Case cases[] = {
      {"Latin-1", "4a6f73e9", "Jos\xC3\xA9"},                              // U+00E9
      {"UTF-8 bytes, taken one by one", "c3a9", "\xC3\x83\xC2\xA9"},       // U+00C3 U+00A9
      {"the lowest and highest above ASCII", "80ff", "\xC2\x80\xC3\xBF"},  // U+0080 U+00FF
  };
  HttpHarness http;
  for (const auto& c : cases) {
    auto head = http.open(HttpHarness::config("GET", url(fmt::format("/status?code=200&bytes={}", c.bytes))));
    ASSERT_TRUE(head) << c.name << ": " << error_text(head);
    EXPECT_EQ(header_values(Json::parse(head->data), "x-bytes"), std::vector<std::string>{c.text}) << c.name;
  }
  // A request header's characters up to U+00FF leave as one byte each; the
  // server reads them back as Latin-1.
  Json echo =
      http.fetch_json(HttpHarness::config("GET", url("/echo"), test_support::pairs({{"x-player", "Jos\xC3\xA9"}})));
  EXPECT_EQ(header_values(echo, "x-player"), std::vector<std::string>{"Jos\xC3\xA9"});
}

TEST_F(HttpLoopback, AnHttp1ReasonPhraseStaysAsSent) {
  struct Case {
    const char* query;
    const char* reason;
  };
  const Case cases[] = {
      {"code=200&reason=", ""}, {"code=200&reason=Fine", "Fine"}, {"code=204", "No Content"}, {"code=404&reason=", ""}};
  HttpHarness http;
  for (const auto& c : cases) {
    auto head = http.open(HttpHarness::config("GET", url(fmt::format("/status?{}", c.query))));
    ASSERT_TRUE(head) << c.query << ": " << error_text(head);
    EXPECT_EQ(Json::parse(head->data)["statusText"], c.reason) << c.query;
  }
}

TEST_F(HttpLoopback, ARedirectAnswersWithTheFinalUrl) {
  struct Case {
    int code;
    const char* method;
    const char* arrives_as;
  };
  const Case cases[] = {
      {301, "GET", "GET"}, {302, "GET", "GET"}, {303, "POST", "GET"}, {307, "POST", "POST"}, {308, "PUT", "PUT"}};
  HttpHarness http;
  for (const auto& c : cases) {
    auto head = http.open(
        HttpHarness::config(c.method, url(fmt::format("/redirect?code={}&to=/echo?from={}", c.code, c.code))));
    ASSERT_TRUE(head) << error_text(head);
    Json h = Json::parse(head->data);
    EXPECT_EQ(h["status"], 200) << c.code;
    EXPECT_EQ(h["url"], url(fmt::format("/echo?from={}", c.code))) << c.code;
    auto body = http.read_all(h["rid"].get<std::uint32_t>());
    ASSERT_TRUE(body);
    EXPECT_EQ(Json::parse(*body)["method"], c.arrives_as) << c.code;
  }
  // Asked not to follow, the page gets the redirect itself.
  Json no_follow = HttpHarness::config("GET", url("/redirect?code=302&to=/echo"));
  no_follow["clientConfig"]["maxRedirections"] = 0;
  auto head = http.open(no_follow);
  ASSERT_TRUE(head) << error_text(head);
  EXPECT_EQ(Json::parse(head->data)["status"], 302);
  EXPECT_EQ(header_values(Json::parse(head->data), "location"), std::vector<std::string>{"/echo"});
}

TEST_F(HttpLoopback, ACancelledBodyReleasesItsId) {
  HttpHarness http;
  auto head = http.open(HttpHarness::config("GET", url("/hang-body")));
  ASSERT_TRUE(head) << error_text(head);
  std::uint32_t rid = rid_of(head);
  auto first = http.call("fetch_read_body", Json{{"rid", rid}});
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->data, std::string("first\0", 6));
  // The next read waits for bytes that never come, on no thread; the
  // cancel answers it.
  auto waiting = http.start("fetch_read_body", Json{{"rid", rid}});
  auto cancelled = http.call("fetch_cancel_body", Json{{"rid", rid}});
  ASSERT_TRUE(cancelled) << error_text(cancelled);
  EXPECT_EQ(cancelled->data, "null");
  EXPECT_EQ(error_text(test_support::await(waiting)), "Request canceled");
  auto after = http.call("fetch_read_body", Json{{"rid", rid}});
  EXPECT_EQ(error_text(after), fmt::format("The resource id {} is invalid.", rid));
}

TEST_F(HttpLoopback, CancellingAWaitingSendAnswersRequestCanceled) {
  HttpHarness http;
  auto rid = http.call("fetch", HttpHarness::config("GET", url("/hang-head")));
  ASSERT_TRUE(rid) << error_text(rid);
  Json id = Json::parse(rid->data);
  // fetch_send returns at once; its answer waits for the head.
  auto sending = http.start("fetch_send", Json{{"rid", id}});
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto cancelled = http.call("fetch_cancel", Json{{"rid", id}});
  ASSERT_TRUE(cancelled) << error_text(cancelled);
  EXPECT_EQ(error_text(test_support::await(sending)), "Request canceled");
  EXPECT_EQ(error_text(http.call("fetch_cancel", Json{{"rid", id}})),
            fmt::format("The resource id {} is invalid.", id.get<std::uint32_t>()));

  // Cancelled before it was sent: the send finds no request.
  auto second = http.call("fetch", HttpHarness::config("GET", url("/echo")));
  ASSERT_TRUE(second);
  ASSERT_TRUE(http.call("fetch_cancel", Json{{"rid", Json::parse(second->data)}}));
  EXPECT_EQ(error_text(http.call("fetch_send", Json{{"rid", Json::parse(second->data)}})),
            fmt::format("The resource id {} is invalid.", second->data));
}

TEST_F(HttpLoopback, ALargeBodyComesInBoundedChunksWithNothingLost) {
  HttpHarness http;
  auto head = http.open(HttpHarness::config("GET", url("/big?mb=24")));
  ASSERT_TRUE(head) << error_text(head);
  std::vector<std::size_t> sizes;
  auto body = http.read_all(rid_of(head), &sizes);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->size(), 24u << 20);
  for (std::size_t i = 0; i < body->size(); ++i)
    if (static_cast<unsigned char>((*body)[i]) != i % 251) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  for (std::size_t s : sizes) EXPECT_LE(s, app::http::kBodyBufferLimit + CURL_MAX_WRITE_SIZE);
}

TEST_F(HttpLoopback, AnUnreadBodyHoldsUpNothingElse) {
  HttpHarness http;
  // A large answer that the page never reads, like the sign-out's.
  auto unread = http.open(HttpHarness::config("POST", url("/big?mb=64")));
  ASSERT_TRUE(unread) << error_text(unread);
  for (int i = 0; i < 3; ++i) {
    Json echo = http.fetch_json(HttpHarness::config("GET", url("/echo")));
    EXPECT_EQ(echo["method"], "GET");
  }
}

TEST_F(HttpLoopback, CookiesAreSentBackAndOutliveTheGroup) {
  test_support::TempDir dir;
  {
    HttpHarness http({.data_dir = dir.path()});
    Json set = HttpHarness::config("GET", url("/set-cookie?name=token&value=abc"));
    auto head = http.open(set);
    ASSERT_TRUE(head) << error_text(head);
    EXPECT_EQ(header_values(Json::parse(head->data), "set-cookie").size(), 2u);
    ASSERT_TRUE(http.read_all(rid_of(head)));
    Json echo = http.fetch_json(HttpHarness::config("GET", url("/echo")));
    auto cookie = header_values(echo, "cookie");
    ASSERT_EQ(cookie.size(), 1u);
    EXPECT_NE(cookie[0].find("token=abc"), std::string::npos) << cookie[0];
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ".cookies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    HttpHarness again({.data_dir = dir.path()});
    Json echo = again.fetch_json(HttpHarness::config("GET", url("/echo")));
    auto cookie = header_values(echo, "cookie");
    ASSERT_EQ(cookie.size(), 1u);
    EXPECT_NE(cookie[0].find("token=abc"), std::string::npos) << cookie[0];
    // Cookies belong to their site: another host name gets none.
    Json other = again.fetch_json(HttpHarness::config("GET", "http://localhost:3000/echo"));
    EXPECT_EQ(header_values(other, "cookie"), std::vector<std::string>{});
  }
}

TEST_F(HttpLoopback, NoProxyNamesTheHostsThatGoDirect) {
  // The proxy named here does not exist: only a direct request can succeed.
  HttpHarness http({.env = {{"HTTP_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "localhost,127.0.0.1"}}});
  Json echo = http.fetch_json(HttpHarness::config("GET", url("/echo")));
  EXPECT_EQ(echo["url"], "/echo");
}

// A scope that admits the test server and one more loopback port.
shell::ScopeEntryLists scope_with_port(std::uint16_t port) {
  return test_support::url_scope({"http://127.0.0.1:3000/**", fmt::format("http://127.0.0.1:{}/**", port)});
}

TEST_F(HttpLoopback, ARedirectOutsideTheScopeIsRefusedBeforeAnythingGoesThere) {
  SilentListener outside;  // out of scope: it must never see a connection
  ASSERT_NE(outside.port(), 0);
  const std::string there = fmt::format("http://127.0.0.1:{}", outside.port());
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string refused;
  };
  const Case cases[] = {
      {"302", "GET", "/redirect?code=302&to=" + there + "/x", there + "/x"},
      {"307 would send the POST body again", "POST", "/redirect?code=307&to=" + there + "/upload", there + "/upload"},
      {"308 PUT", "PUT", "/redirect?code=308&to=" + there + "/put", there + "/put"},
      {"scheme-relative", "GET", fmt::format("/redirect?code=302&to=//127.0.0.1:{}/y", outside.port()), there + "/y"},
      {"the second hop", "GET", "/redirect?code=302&to=%2Fredirect%3Fcode%3D301%26to%3D" + there + "%2Fz",
       there + "/z"},
      {"the allowed origin as a user name", "GET",
       "/redirect?code=302&to=http://127.0.0.1:3000@127.0.0.1:" + std::to_string(outside.port()) + "/",
       "http://127.0.0.1:3000@127.0.0.1:" + std::to_string(outside.port()) + "/"},
      {"another scheme", "GET", "/redirect?code=302&to=file:///etc/passwd", "file:///etc/passwd"},
  };
  HttpHarness http;
  for (const auto& c : cases) {
    auto head = http.open(HttpHarness::config(c.method, url(c.path), Json::array(), Json::array({1, 2, 3})));
    EXPECT_EQ(error_text(head), "url not allowed on the configured scope: " + c.refused) << c.name;
    EXPECT_EQ(outside.take_connections(), 0) << c.name;
  }
  EXPECT_EQ(http.runtime().resources()->size(), 0u);

  // A redirect that is not followed sends nothing there, so it is not judged.
  Json no_follow = HttpHarness::config("GET", url("/redirect?code=302&to=" + there + "/x"));
  no_follow["clientConfig"]["maxRedirections"] = 0;
  auto head = http.open(no_follow);
  ASSERT_TRUE(head) << error_text(head);
  Json h = Json::parse(head->data);
  EXPECT_EQ(h["status"], 302);
  EXPECT_EQ(h["redirected"], false);
  EXPECT_EQ(header_values(h, "location"), std::vector<std::string>{there + "/x"});
}

TEST_F(HttpLoopback, FollowsAtMostTwentyRedirects) {
  struct Case {
    int hops;
    Json max_redirections;  // what the page asks; null: nothing
    std::string error;      // empty: answered
  };
  const Case cases[] = {
      {0, nullptr, ""},
      {20, nullptr, ""},
      {21, nullptr, "Maximum (20) redirects followed"},
      {21, 50, "Maximum (20) redirects followed"},
      {3, 2, "Maximum (2) redirects followed"},
  };
  HttpHarness http;
  for (const auto& c : cases) {
    Json args = HttpHarness::config("GET", url(fmt::format("/hops?n={}", c.hops)));
    args["clientConfig"]["maxRedirections"] = c.max_redirections;
    auto head = http.open(args);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(head), c.error) << c.hops;
      continue;
    }
    ASSERT_TRUE(head) << c.hops << ": " << error_text(head);
    Json h = Json::parse(head->data);
    EXPECT_EQ(h["url"], url("/hops?n=0")) << c.hops;
    EXPECT_EQ(h["redirected"], c.hops > 0) << c.hops;
    EXPECT_EQ(http.read_all(rid_of(head)), "arrived") << c.hops;
  }
  EXPECT_EQ(http.runtime().resources()->size(), 0u);
}

TEST_F(HttpLoopback, AServerThatFallsSilentIsLeftAfterTheStallWindow) {
  SilentListener full(true);  // its queue is full: a connection attempt gets no answer
  ASSERT_NE(full.port(), 0);
  HttpHarness http({.scope = scope_with_port(full.port()),
                    .stall_window = std::chrono::seconds(2),
                    .connect_window = std::chrono::milliseconds(1000)});
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"accepted, never answered", "GET", url("/hang-head"), "Timeout was reached"},
      {"a POST sent whole, its answer never begun", "POST", url("/hang-head"), "Timeout was reached"},
      {"a connection never made", "GET", fmt::format("http://127.0.0.1:{}/", full.port()),
       fmt::format("Failed to connect to 127.0.0.1 port {} after", full.port())},
  };
  for (const auto& c : cases) {
    auto head = http.open(HttpHarness::config(c.method, c.url, Json::array(), Json::array({1, 2, 3})));
    EXPECT_TRUE(error_text(head).starts_with(c.error_prefix)) << c.name << ": " << error_text(head);
  }

  // The head came, then the body stopped.
  auto head = http.open(HttpHarness::config("GET", url("/hang-body")));
  ASSERT_TRUE(head) << error_text(head);
  auto body = http.read_all(rid_of(head));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Timeout was reached");
  EXPECT_EQ(http.runtime().resources()->size(), 0u);

  // What moves is never cut, however slowly: a byte every 1.2 s, over longer
  // than the window; and a body left unread for longer than the window.
  auto slow = http.open(HttpHarness::config("GET", url("/chunks?n=3&size=1&gap=1200")));
  ASSERT_TRUE(slow) << error_text(slow);
  EXPECT_EQ(http.read_all(rid_of(slow)), "abc");
  auto unread = http.open(HttpHarness::config("GET", url("/big?mb=8")));
  ASSERT_TRUE(unread) << error_text(unread);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto all = http.read_all(rid_of(unread));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 8u << 20);
}

TEST_F(HttpLoopback, AFailedSendHoldsNeitherItsRequestNorItsBody) {
  const std::uint16_t refused = test_support::closed_port();
  HttpHarness http({.scope = scope_with_port(refused)});
  Json upload = Json::array();
  for (int i = 0; i < (1 << 20); ++i) upload.push_back(i % 256);
  const std::pair<const char*, std::string> failures[] = {
      {"connection refused", fmt::format("http://127.0.0.1:{}/upload", refused)},
      {"hung up without an answer", url("/close")},
      {"redirected out of the scope", url("/redirect?code=307&to=http://127.0.0.1:9/")},
  };
  for (const auto& [name, target] : failures) {
    for (int i = 0; i < 3; ++i) {
      auto head = http.open(HttpHarness::config("POST", target, Json::array(), upload));
      EXPECT_FALSE(head) << name;
    }
    EXPECT_EQ(http.runtime().resources()->size(), 0u) << name;
  }
}

}  // namespace
