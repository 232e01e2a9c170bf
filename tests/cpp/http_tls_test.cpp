// The HTTP group over TLS and through proxies, against loopback servers on
// ports of their own. The test root is made here with openssl and added to
// the carried roots only by the test; the program carries the public roots.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/http-server/http_harness.hpp"

namespace {

using shell::Json;
using test_support::HttpHarness;
using test_support::ServerProcess;
using test_support::error_text;

// Reads a whole file into a string; a file that cannot be read yields an empty string, which the
// constructor below takes as failure.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A root and a server certificate for 127.0.0.1 and localhost that it signs.
struct TestCertificates {
  // Holds the keys, the request, the signed certificate and the extension file; key() and cert()
  // name paths inside it, so they only mean something while this object lives.
  test_support::TempDir dir;
  std::string root_pem;
  // Set only when every openssl step exited with 0 and the root PEM read back non-empty; the suite
  // checks it before touching any server.
  bool made = false;

  TestCertificates() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    std::ofstream(p("ext.cnf")) << "basicConstraints=CA:FALSE\n"
                                   "keyUsage=digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\n"
                                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Appended to each command so that openssl's output stays out of the test log.
    std::string quiet = " >/dev/null 2>&1";
    // Run in order: a self-signed root, then the server's key and request, then that request
    // signed by the root with ext.cnf; the third command reads files the first two write.
    std::string commands[] = {
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj '/CN=HTTP group test root' -keyout {} -out {}",
                    p("root.key"), p("root.pem")),
        fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
                    "-keyout {} -out {}",
                    p("server.key"), p("server.csr")),
        fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}",
                    p("server.csr"), p("root.pem"), p("root.key"), p("ext.cnf"), p("server.pem")),
    };
    // The first command that exits nonzero stops the rest and leaves made false.
    for (const auto& c : commands)
      if (std::system((c + quiet).c_str()) != 0) return;
    root_pem = read_text(p("root.pem"));
    made = !root_pem.empty();
  }
  std::string key() { return (dir.path() / "server.key").string(); }
  std::string cert() { return (dir.path() / "server.pem").string(); }
};

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite; if openssl failed, no server starts and both server pointers
    // stay null.
    certs_ = new TestCertificates();
    if (!certs_->made) return;
    // Port 0 lets the server pick a free port, which port() reads back; the second server differs
    // only by --h1, and the first test expects it to answer over HTTP/1.1.
    h2_ = new ServerProcess({"--port", "0", "--tls", certs_->key(), certs_->cert()});
    h1_ = new ServerProcess({"--port", "0", "--tls", certs_->key(), certs_->cert(), "--h1"});
  }
  static void TearDownTestSuite() {
    // The servers go before the certificates they were started with; deleting a null pointer does
    // nothing, which covers a setup that stopped early.
    delete h2_;
    delete h1_;
    delete certs_;
  }
  void SetUp() override {
    // Checked first, so a failed setup stops here before the null server pointers below are read.
    ASSERT_TRUE(certs_->made) << "openssl could not make the test certificates";
    // A port of 0 is taken as a server that did not come up.
    ASSERT_NE(h2_->port(), 0);
    ASSERT_NE(h1_->port(), 0);
  }
  static TestCertificates* certs_;
  static ServerProcess* h2_;
  static ServerProcess* h1_;
};
TestCertificates* HttpTls::certs_ = nullptr;
ServerProcess* HttpTls::h2_ = nullptr;
ServerProcess* HttpTls::h1_ = nullptr;

TEST_F(HttpTls, SpeaksHttp2WhereOfferedAndHttp11Otherwise) {
  struct Case {
    const char* host;
    ServerProcess* server;
    const char* version;
  };
  // The two names for the HTTP/2 server exercise both subject names in the certificate; the third
  // case checks the drop to HTTP/1.1.
  const Case cases[] = {{"127.0.0.1", h2_, "2.0"}, {"localhost", h2_, "2.0"}, {"127.0.0.1", h1_, "1.1"}};
  // The test root is added for this client only.
  HttpHarness http({.extra_roots = certs_->root_pem});
  for (const auto& c : cases) {
    std::string url = fmt::format("https://{}:{}/echo", c.host, c.server->port());
    // Two body bytes, so the echo must report a bodyLength of 2; the echo also reports the origin
    // header the client sent.
    Json echo = http.fetch_json(
        HttpHarness::config("POST", url, test_support::pairs({{"content-type", "text/plain"}}), {104, 105}));
    ASSERT_TRUE(echo.is_object()) << url;
    EXPECT_EQ(echo["httpVersion"], c.version) << url;
    EXPECT_EQ(echo["bodyLength"], 2) << url;
    EXPECT_EQ(test_support::header_values(echo, "origin"), std::vector<std::string>{"app://localhost"}) << url;
  }
}

TEST_F(HttpTls, HeadOfAnHttp2AnswerHasAReasonPhrase) {
  HttpHarness http({.extra_roots = certs_->root_pem});
  // The head arrives as JSON carrying status and statusText.
  auto head = http.open(HttpHarness::config("GET", fmt::format("https://127.0.0.1:{}/status?code=204", h2_->port())));
  ASSERT_TRUE(head) << error_text(head);
  Json h = Json::parse(head->data);
  EXPECT_EQ(h["status"], 204);
  // HTTP/2 sends no reason phrase, so this text must come from the client's own table for 204.
  EXPECT_EQ(h["statusText"], "No Content");
}

TEST_F(HttpTls, ALargeHttp2BodyIsPausedAndResumedWithNothingLost) {
  HttpHarness http({.extra_roots = certs_->root_pem});
  auto head = http.open(HttpHarness::config("GET", fmt::format("https://127.0.0.1:{}/big?mb=8", h2_->port())));
  ASSERT_TRUE(head) << error_text(head);
  // The head's rid names the response whose body read_all then drains.
  auto body = http.read_all(Json::parse(head->data)["rid"].get<std::uint32_t>());
  ASSERT_TRUE(body) << body.error();
  // 8u << 20 is 8,388,608 bytes.
  ASSERT_EQ(body->size(), 8u << 20);
  bool same = true;
  // Byte i must equal i % 251; the loop stops at the first mismatch because same is part of its
  // condition.
  for (std::size_t i = 0; i < body->size() && same; ++i) same = static_cast<unsigned char>((*body)[i]) == i % 251;
  EXPECT_TRUE(same);
}

TEST_F(HttpTls, RefusesAServerThatNoCarriedRootSigns) {
  HttpHarness http;  // the carried roots only
  // Neither server's certificate chains to a carried root, so the handshake must fail for both,
  // and the error must say it was about the certificate.
  for (ServerProcess* server : {h2_, h1_}) {
    auto head = http.open(HttpHarness::config("GET", fmt::format("https://127.0.0.1:{}/echo", server->port())));
    ASSERT_FALSE(head);
    EXPECT_NE(error_text(head).find("certificate"), std::string::npos) << error_text(head);
  }
}

class HttpProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(proxy_.port(), 0); }
  std::string proxy_url() { return fmt::format("http://127.0.0.1:{}", proxy_.port()); }
  // Not static, so each test starts its own proxy process.
  ServerProcess proxy_{{"--port", "0", "--proxy"}};
};

TEST_F(HttpProxy, TakesTheProxyFromTheEnvironmentThenTheDesktop) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool desktop_proxy;
  };
  // The target is never contacted: the proxy answers for it.
  const Case cases[] = {
      {"capital HTTP_PROXY", {{"HTTP_PROXY", "@"}}, false},
      {"small http_proxy", {{"http_proxy", "@"}}, false},
      {"ALL_PROXY", {{"ALL_PROXY", "@"}}, false},
      {"the desktop's", {}, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // The placeholder @ becomes this test's proxy URL, which is known only once the proxy has its
    // port.
    for (const auto& [k, v] : c.env) env[k] = v == "@" ? proxy_url() : v;
    // Each case sets a single source, either one environment variable or the desktop proxy, never
    // both.
    HttpHarness http(
        {.env = env, .system_proxy = c.desktop_proxy ? std::optional<std::string>(proxy_url()) : std::nullopt});
    // The proxy answers with the absolute URL it was asked for and with proxied set, which is how
    // each case shows that the request went through it.
    Json echo = http.fetch_json(HttpHarness::config("GET", "http://localhost:3000/echo"));
    ASSERT_TRUE(echo.is_object()) << c.name;
    EXPECT_EQ(echo["proxied"], true) << c.name;
    EXPECT_EQ(echo["url"], "http://localhost:3000/echo") << c.name;
  }
}

}  // namespace
