#pragma once

// An initialised HTTP group on a temporary folder, with no proxy from the
// environment or the desktop unless a test gives one, and shortcuts for the
// page's road through its five commands.

#include <fmt/format.h>

#include <map>

#include "groups/http/http_group.hpp"
#include "shell/ipc.hpp"
#include "tests/http-server/test_support.hpp"

namespace test_support {

// Each field has its own initializer, so a test that names only the options
// it sets is not warned of the others.
struct HttpHarnessOptions {
  std::filesystem::path data_dir = {};  // empty: a folder of the harness's own
  std::string extra_roots = {};
  std::map<std::string, std::string> env = {};
  std::optional<std::string> system_proxy = {};
  std::optional<shell::ScopeEntryLists> scope = {};  // none: the built-in scope
  std::optional<std::chrono::seconds> stall_window = {};
  std::optional<std::chrono::milliseconds> connect_window = {};
  std::optional<std::chrono::seconds> answer_window = {};
};

class HttpHarness {
 public:
  explicit HttpHarness(HttpHarnessOptions o = {}) : env_(std::move(o.env)), scope_(o.scope.value_or(http_scope())) {
    app::groups::HttpGroupOptions options;
    options.data_dir = o.data_dir.empty() ? own_dir_.path() : o.data_dir;
    options.extra_roots = std::move(o.extra_roots);
    options.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    options.system_proxy = [proxy = o.system_proxy](const std::string&) { return proxy.value_or(""); };
    options.stall_window = o.stall_window;
    options.connect_window = o.connect_window;
    options.answer_window = o.answer_window;
    group_ = app::groups::make_http_group(std::move(options));
    auto ok = group_->initialize(runtime_);
    if (!ok) ADD_FAILURE() << "initialize failed: " << ok.error();
  }
  ~HttpHarness() {
    // Objects held for the page go first, as at the window's end.
    runtime_.resources()->close();
  }

  shell::CommandGroup& group() { return *group_; }
  TestRuntime& runtime() { return runtime_; }

  shell::Answer call(const std::string& command, shell::Body body, shell::Headers headers = {}) {
    auto f = start(command, std::move(body), std::move(headers));
    return await(f);
  }
  std::future<shell::Answer> start(const std::string& command, shell::Body body, shell::Headers headers = {}) {
    return start_call(*group_, runtime_, command, std::move(body), {&scope_}, std::move(headers));
  }

  static Json config(std::string method, std::string url, Json headers = Json::array(), Json data = nullptr) {
    return Json{{"clientConfig", {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}};
  }

  // fetch with a body that crosses raw, as the bridge sends an upload: the
  // rest of the argument percent-encoded in a header, rebuilt by the shell.
  shell::Answer fetch_raw(const std::string& method, const std::string& url, shell::Bytes bytes) {
    const shell::Command* fetch = group_->find("fetch");
    std::string rest = config(method, url).dump();
    std::string encoded;
    for (unsigned char c : rest)
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    std::size_t size = bytes.size();
    auto call = shell::ipc::make_call("plugin%3Ahttp%7Cfetch",
                                      {{"Content-Type", "application/octet-stream"},
                                       {"Shell-Body-Length", std::to_string(size)},
                                       {"Shell-Args", encoded},
                                       {"Shell-Bytes-At", "/clientConfig/data"}},
                                      std::move(bytes), {"main", "main", kPageUrl});
    if (!call) return shell::fail(call.error());
    if (auto parsed = shell::ipc::parse_json_body(*call, "fetch", {fetch->raw_json, fetch->raw_bytes_at}); !parsed)
      return shell::fail(parsed.error());
    auto started = start_call(*group_, runtime_, "fetch", std::move(*call), {&scope_});
    return await(started);
  }

  // fetch, then fetch_send: the head, or the failure of either.
  shell::Answer open(const Json& args) {
    auto rid = call("fetch", args);
    if (!rid) return rid;
    return call("fetch_send", Json{{"rid", Json::parse(rid->data)}});
  }

  // Reads the body to its end; every chunk's flag byte checked on the way.
  std::expected<std::string, std::string> read_all(std::uint32_t rid, std::vector<std::size_t>* sizes = nullptr) {
    std::string body;
    for (;;) {
      auto chunk = call("fetch_read_body", Json{{"rid", rid}});
      if (!chunk) return std::unexpected(error_text(chunk));
      if (chunk->kind != shell::Reply::Kind::Bytes || chunk->data.empty())
        return std::unexpected(std::string("not a body chunk"));
      if (chunk->data == std::string("\x01", 1)) return body;
      if (chunk->data.back() != '\0') return std::unexpected(std::string("a chunk without the flag byte 0"));
      if (sizes) sizes->push_back(chunk->data.size() - 1);
      body.append(chunk->data, 0, chunk->data.size() - 1);
    }
  }

  // The whole road for a JSON answer of the test server.
  Json fetch_json(const Json& args) {
    auto head = open(args);
    if (!head) {
      ADD_FAILURE() << error_text(head);
      return nullptr;
    }
    auto body = read_all(Json::parse(head->data)["rid"].get<std::uint32_t>());
    if (!body) {
      ADD_FAILURE() << body.error();
      return nullptr;
    }
    return Json::parse(*body, nullptr, false);
  }

 private:
  TempDir own_dir_;
  std::map<std::string, std::string> env_;
  shell::ScopeEntryLists scope_;
  TestRuntime runtime_;
  std::unique_ptr<shell::CommandGroup> group_;
};

// A header list as the page sends it: [name, value] pairs.
inline Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json out = Json::array();
  for (const auto& [k, v] : list) out.push_back(Json::array({k, v}));
  return out;
}

// The values of a header in an echo answer of the test server.
inline std::vector<std::string> header_values(const Json& echo, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& pair : echo["headers"])
    if (pair[0] == name) out.push_back(pair[1].get<std::string>());
  return out;
}

}  // namespace test_support
