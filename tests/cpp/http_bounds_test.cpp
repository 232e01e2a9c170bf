// What a page may hold and for how long: its resources end with its page
// load, the ceilings on what it holds at once, a request that the client
// never sends twice, and answers that end in a bounded time. Servers here are
// loopback ones of the test's own, on ports of their own.

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "groups/http/engine.hpp"
#include "shell/resources.hpp"
#include "tests/http-server/http_harness.hpp"
#include "tests/http-server/raw_server.hpp"

namespace {

using shell::Json;
using test_support::error_text;
using test_support::HttpHarness;
using test_support::RawServer;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Whether `done` comes true within 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

shell::ScopeEntryLists loopback_port(std::uint16_t port) {
  return test_support::url_scope({fmt::format("http://127.0.0.1:{}/**", port)});
}

std::string base(const RawServer& server) { return fmt::format("http://127.0.0.1:{}", server.port()); }

std::uint32_t rid_of(const shell::Answer& answer) {
  Json value = Json::parse(answer->data);
  return value.is_object() ? value["rid"].get<std::uint32_t>() : value.get<std::uint32_t>();
}

int count_method(const RawServer& server, std::string_view method) {
  int n = 0;
  for (const auto& head : server.heads()) n += head.starts_with(std::string(method) + " ");
  return n;
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Holds a connection without a word until the client lets it go.
bool hold_until_closed(RawServer& server, int fd) {
  while (!server.stopping()) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
  }
  return false;
}

TEST(ResourceTable, HoldsUpToItsCeilingThenNothingOnceClosed) {
  struct Counted {
    explicit Counted(std::atomic<int>* g) : gone(g) {}
    ~Counted() { ++*gone; }
    std::atomic<int>* gone;
  };
  std::atomic<int> gone = 0;
  auto one = [&] { return std::make_shared<Counted>(&gone); };
  shell::ResourceTable table;
  std::vector<std::uint32_t> rids;
  for (std::size_t i = 0; i < shell::ResourceTable::kCeiling; ++i) rids.push_back(table.add(one()).value());

  auto over = table.add(one());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many resources are open: a page may hold 256 at once");
  EXPECT_EQ(gone, 1) << "only the refused object goes";
  EXPECT_EQ(table.size(), shell::ResourceTable::kCeiling);
  EXPECT_TRUE(table.get<Counted>(rids.front()));
  ASSERT_TRUE(table.remove(rids.front()));
  EXPECT_TRUE(table.add(one())) << "a freed place is taken again";

  gone = 0;
  table.close();
  EXPECT_EQ(gone, static_cast<int>(shell::ResourceTable::kCeiling));
  EXPECT_EQ(table.size(), 0u);
  auto late = table.add(one());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the page that made this call has been left");
  EXPECT_EQ(gone, static_cast<int>(shell::ResourceTable::kCeiling) + 1);
}

TEST(HttpBounds, APageLoadThatEndsFreesWhatItHeld) {
  RawServer server([](RawServer& s, int fd, const std::string& head, int) {
    RawServer::take_body(fd, head);
    if (head.starts_with("GET /body")) RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    return hold_until_closed(s, fd);
  });
  ASSERT_NE(server.port(), 0);
  HttpHarness http({.scope = loopback_port(server.port())});
  const std::size_t before = open_descriptors();

  auto prepared = http.call("fetch", HttpHarness::config("POST", base(server) + "/never", Json::array(), {1, 2, 3}));
  ASSERT_TRUE(prepared) << error_text(prepared);
  auto waiting_rid = http.call("fetch", HttpHarness::config("GET", base(server) + "/wait"));
  ASSERT_TRUE(waiting_rid) << error_text(waiting_rid);
  auto waiting = http.start("fetch_send", Json{{"rid", rid_of(waiting_rid)}});
  auto reading = http.open(HttpHarness::config("GET", base(server) + "/body"));
  ASSERT_TRUE(reading) << error_text(reading);
  ASSERT_TRUE(eventually([&] { return server.heads().size() == 2; }));
  EXPECT_GT(open_descriptors(), before);

  http.runtime().reload();
  EXPECT_EQ(error_text(test_support::await(waiting)), "Request canceled");
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " for " << before;
  for (auto [command, rid] : {std::pair{"fetch_send", rid_of(prepared)}, std::pair{"fetch_read_body", rid_of(reading)}})
    EXPECT_EQ(error_text(http.call(command, Json{{"rid", rid}})), fmt::format("The resource id {} is invalid.", rid));

  // The page that comes next has the group as it was.
  auto again = http.open(HttpHarness::config("GET", base(server) + "/body"));
  EXPECT_TRUE(again) << error_text(again);
}

TEST(HttpBounds, APageHasAtMostItsCeilingOfRequestsUnderWay) {
  test_support::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  HttpHarness http({.scope = loopback_port(silent.port())});
  const std::string url = fmt::format("http://127.0.0.1:{}/", silent.port());
  std::vector<std::uint32_t> rids;
  for (std::size_t i = 0; i <= app::http::kMaxTransfers; ++i)
    rids.push_back(rid_of(http.call("fetch", HttpHarness::config("GET", url))));
  std::vector<std::future<shell::Answer>> sends;
  for (std::size_t i = 0; i < app::http::kMaxTransfers; ++i)
    sends.push_back(http.start("fetch_send", Json{{"rid", rids[i]}}));

  Json last{{"rid", rids.back()}};
  EXPECT_EQ(error_text(http.call("fetch_send", last)), "too many requests are under way: at most 64 at once");
  // The refused request is kept as it was, and goes once a place is free.
  ASSERT_TRUE(http.call("fetch_cancel", Json{{"rid", rids.front()}}));
  EXPECT_EQ(error_text(test_support::await(sends.front())), "Request canceled");
  auto sent = http.start("fetch_send", last);
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it is under way";

  http.runtime().reload();
  EXPECT_EQ(error_text(test_support::await(sent)), "Request canceled");
  for (std::size_t i = 1; i < sends.size(); ++i)
    EXPECT_EQ(error_text(test_support::await(sends[i])), "Request canceled");
}

TEST(HttpBounds, TheBodiesAPageHoldsTogetherHaveACeiling) {
  HttpHarness http;
  const std::string url = "https://example.com/upload";
  auto big = http.fetch_raw("POST", url, shell::Bytes(app::http::kMaxHeldBodyBytes - 1));
  ASSERT_TRUE(big) << error_text(big);
  EXPECT_EQ(error_text(http.fetch_raw("POST", url, shell::Bytes(2))),
            "the page's requests hold too many body bytes: at most 256 MiB at once");
  EXPECT_TRUE(http.fetch_raw("POST", url, shell::Bytes(1)));
  EXPECT_TRUE(http.call("fetch", HttpHarness::config("GET", url))) << "a request without body holds nothing";
  ASSERT_TRUE(http.call("fetch_cancel", Json{{"rid", rid_of(big)}}));
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(http.fetch_raw("POST", url, shell::Bytes(2))); }));
}

// The client sends a request again by itself on a fresh connection when a
// connection it reused closes after the request and before any answer byte.
TEST(HttpBounds, ARequestThatIsNotIdempotentIsSentOnce) {
  struct Case {
    const char* name;
    const char* method;
    bool drop_fresh_too;  // the server hangs up on such a request whatever its connection
    bool answered;
  };
  const Case cases[] = {
      {"POST, where the server hangs up on a connection it kept", "POST", false, true},
      {"PATCH, the same", "PATCH", false, true},
      {"POST, where the server hangs up on every connection", "POST", true, false},
  };
  for (const auto& c : cases) {
    RawServer server([&c](RawServer&, int fd, const std::string& head, int nth) {
      RawServer::take_body(fd, head);
      bool warm = head.starts_with("GET ");
      if (nth > 0 || (c.drop_fresh_too && !warm)) return false;  // after the body, before a word
      return RawServer::send_all(fd, kOk);
    });
    ASSERT_NE(server.port(), 0);
    HttpHarness http({.scope = loopback_port(server.port())});
    // A connection that the client keeps for the next request.
    Json warm = http.fetch_json(HttpHarness::config("GET", base(server) + "/warm"));
    auto head = http.open(HttpHarness::config(c.method, base(server) + "/once", Json::array(), {1, 2, 3}));
    EXPECT_EQ(static_cast<bool>(head), c.answered) << c.name << ": " << error_text(head);
    if (head) {
      EXPECT_EQ(http.read_all(rid_of(head)), "ok") << c.name;
    }
    EXPECT_EQ(count_method(server, c.method), 1) << c.name;
  }
}

TEST(HttpBounds, AnAnswerEndsWithinItsWindowOfTheRequestGoing) {
  constexpr std::size_t kUpload = std::size_t{16} << 20;
  RawServer server(
      [](RawServer& s, int fd, const std::string& head, int) {
        if (head.starts_with("POST /slow-upload")) {
          // 16 MiB at 2.5 MiB a second: far longer than the window.
          if (!RawServer::read_slowly(fd, RawServer::body_left(head), 256 << 10, std::chrono::milliseconds(100)))
            return false;
          return RawServer::send_all(fd, kOk);
        }
        RawServer::take_body(fd, head);
        // A byte every 100 ms, of a head or of a body that would take hours.
        std::string start = head.starts_with("GET /trickle-body") ? "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
                                                                  : "HTTP/1.1 200 OK\r\nX-Slow: ";
        if (!RawServer::send_all(fd, start)) return false;
        while (!s.stopping() && RawServer::send_all(fd, "a"))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      16 << 10);
  ASSERT_NE(server.port(), 0);
  HttpHarness http({.scope = loopback_port(server.port()), .answer_window = std::chrono::seconds(3)});

  auto body = http.open(HttpHarness::config("GET", base(server) + "/trickle-body"));
  ASSERT_TRUE(body) << error_text(body);
  auto read = http.read_all(rid_of(body));
  ASSERT_FALSE(read) << "a body that trickles";
  EXPECT_EQ(read.error(), "Timeout was reached");

  auto head = http.open(HttpHarness::config("POST", base(server) + "/trickle-head", Json::array(), {1, 2}));
  EXPECT_EQ(error_text(head), "Timeout was reached") << "a head that trickles";

  auto upload = http.fetch_raw("POST", base(server) + "/slow-upload", shell::Bytes(kUpload, 7));
  ASSERT_TRUE(upload) << error_text(upload);
  auto answered = http.call("fetch_send", Json{{"rid", rid_of(upload)}});
  ASSERT_TRUE(answered) << "a slow upload is not cut: " << error_text(answered);
  EXPECT_EQ(http.read_all(rid_of(answered)), "ok");
}

}  // namespace
