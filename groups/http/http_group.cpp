#include "groups/http/http_group.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "byte_list.hpp"
#include "byte_string.hpp"
#include "ca_roots.hpp"
#include "curl_url.hpp"
#include "data_url.hpp"
#include "engine.hpp"
#include "proxy.hpp"
#include "shell/args.hpp"
#include "shell/errors.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "shell/url_scope.hpp"

#ifndef HTTP_GROUP_VERSION
#define HTTP_GROUP_VERSION "0.0.0"
#endif

namespace app::groups {

std::string http_user_agent() { return std::string("shell-http/") + HTTP_GROUP_VERSION; }

namespace {

using shell::Answer;
using shell::Invocation;
using shell::Json;
using shell::Reply;
using shell::RunsOn;

// Where the upload's bytes sit in the argument of `fetch`.
constexpr std::string_view kDataPlace = "/clientConfig/data";

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// A header value may hold no control character but HTAB: CR and LF would end
// the header early, and the others are sent raw by the client.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Headers that say which site gets the request or how the message is framed:
// the HTTP client owns them, as the web view's own fetch does. A page's Host
// would, among others, make the client send another site's cookies.
bool is_host_owned(std::string_view lower_name) {
  for (std::string_view owned : {"host", "content-length", "transfer-encoding", "connection"})
    if (lower_name == owned) return true;
  return false;
}

// A URL longer than this is refused before any work on it. It is far above
// any address the service uses, and below the client's own bound on a
// request's head (1 MiB), past which it fails with a misleading text.
constexpr std::size_t kMaxUrlBytes = 64 * 1024;

// The scheme of an absolute URL in small letters; nothing for a text that
// does not begin with one.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == 0 || colon == url.npos || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return shell::ascii_lower(url.substr(0, colon));
}

// The URL as curl will use it, so that the scope judges what is sent.
std::expected<std::string, std::string> normalize_url(const std::string& url) {
  auto text = http::curl_url_text(url);
  if (!text) return std::unexpected(fmt::format("the url {} is not valid: {}", url, text.error()));
  return text;
}

std::string page_origin(const shell::CallOrigin& origin) {
  auto url = shell::Url::parse(origin.url);
  return url ? url->origin() : std::string("null");
}

class HttpGroup final : public shell::CommandGroup {
 public:
  explicit HttpGroup(HttpGroupOptions options) : CommandGroup("http"), options_(std::move(options)) {
    if (!options_.getenv) options_.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    if (!options_.system_proxy) options_.system_proxy = &http::system_proxy_for;
    // The upload's bytes come raw when the bridge sent them so; a byte list
    // in JSON text is decoded from the text, never as a tree.
    add_command(
        {"fetch", RunsOn::Worker, [this](Invocation& inv) { inv.respond(fetch(inv)); }, true, std::string(kDataPlace)});
    add_command({"fetch_send", RunsOn::Worker, [this](Invocation& inv) { fetch_send(inv); }});
    add_command({"fetch_read_body", RunsOn::Worker, [this](Invocation& inv) { fetch_read_body(inv); }});
    add_command({"fetch_cancel_body", RunsOn::Worker,
                 [this](Invocation& inv) { inv.respond(cancel<http::FetchResponse>(inv, "fetch_cancel_body")); }});
    add_command({"fetch_cancel", RunsOn::Main,
                 [this](Invocation& inv) { inv.respond(cancel<http::FetchRequest>(inv, "fetch_cancel")); }});
  }

  std::expected<void, std::string> initialize(shell::Runtime& runtime) override {
    std::filesystem::path dir = options_.data_dir;
    if (dir.empty()) dir = std::filesystem::path(g_get_user_data_dir()) / runtime.context().config.identifier;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return std::unexpected(fmt::format("failed to create the folder {}: {}", dir.string(), std::strerror(errno)));
    // Cookies can be credentials: the store is the user's alone.
    std::filesystem::path file = dir / ".cookies";
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("failed to open {}: {}", file.string(), std::strerror(errno)));
    ::close(fd);

    env_ = http::ProxyEnv::read(options_.getenv);
    std::string roots(http::carried_roots());
    if (!options_.extra_roots.empty()) roots += "\n" + options_.extra_roots;
    http::EngineSettings settings{std::move(roots), file};
    if (options_.stall_window) settings.stall_window = *options_.stall_window;
    if (options_.connect_window) settings.connect_window = *options_.connect_window;
    if (options_.answer_window) settings.answer_window = *options_.answer_window;
    auto engine = http::Engine::start(std::move(settings));
    if (!engine) return std::unexpected(engine.error());
    engine_ = std::move(*engine);
    return {};
  }

 private:
  Answer fetch(Invocation& inv) {
    constexpr std::string_view cmd = "fetch";
    auto bad = [&](std::string_view reason) { return shell::fail(shell::invalid_args("clientConfig", cmd, reason)); };
    if (!engine_) return shell::fail("the http group is not initialised");

    std::expected<http::FetchArgs, std::string> read;
    if (Json* json = std::get_if<Json>(&inv.call.body)) {
      read = http::read_fetch_args_tree(std::move(*json));
      // The bytes that crossed raw, in the place the tree holds null for.
      if (read && inv.call.byte_argument) read->data = std::move(inv.call.byte_argument->bytes);
    } else {
      // The JSON argument as text: its byte list is decoded without a tree.
      const auto& raw = std::get<shell::Bytes>(inv.call.body);
      const std::string* type = inv.call.header("content-type");
      if (!type || !type->starts_with("application/json")) return bad(shell::bytes_payload(cmd, "clientConfig"));
      read = http::read_fetch_args(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }
    if (!read) return bad(read.error());
    const Json& config = read->args["clientConfig"];

    auto text_field = [&](const char* name) -> std::expected<std::string, std::string> {
      auto it = config.find(name);
      if (it == config.end() || it->is_null()) return std::unexpected(fmt::format("missing field `{}`", name));
      if (!it->is_string())
        return std::unexpected(fmt::format("`{}`: invalid type: {}, expected a string", name, it->type_name()));
      return it->get<std::string>();
    };
    auto method = text_field("method");
    if (!method) return bad(method.error());
    auto url = text_field("url");
    if (!url) return bad(url.error());
    if (url->size() > kMaxUrlBytes) return bad(fmt::format("`url` is longer than {} bytes", kMaxUrlBytes));
    if (!is_token(*method)) return bad(fmt::format("`method`: {} is not a valid method", *method));

    shell::Headers headers;
    if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
      if (!it->is_array()) return bad("`headers` must be a list of [name, value] pairs");
      for (const Json& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return bad("`headers` must be a list of [name, value] pairs");
        std::string name = shell::ascii_lower(pair[0].get<std::string>());
        if (!is_token(name)) return bad(fmt::format("`headers`: {} is not a valid header name", name));
        if (is_host_owned(name)) return bad(fmt::format("`headers`: {} is set by the host, not by the page", name));
        // A value is a byte string: each of its characters is sent as the
        // one byte of that value, and a character above U+00FF has none.
        auto value = http::text_to_bytes(pair[1].get<std::string>());
        if (!value || !is_header_value(*value))
          return bad(fmt::format("`headers`: the value of {} is not valid", name));
        headers.emplace_back(std::move(name), std::move(*value));
      }
    }

    if (auto it = config.find("danger"); it != config.end() && !it->is_null()) {
      if (!it->is_object()) return bad("`danger` must be an object");
      for (const char* key : {"acceptInvalidCerts", "acceptInvalidHostnames"}) {
        auto flag = it->find(key);
        if (flag != it->end() && !flag->is_null() && !flag->is_boolean())
          return bad(fmt::format("`danger.{}` must be a boolean", key));
        if (flag != it->end() && flag->is_boolean() && flag->get<bool>())
          return shell::fail("dangerous settings used but are not enabled");
      }
    }
    auto whole_number = [&](const char* name) -> std::expected<std::optional<long>, std::string> {
      auto it = config.find(name);
      if (it == config.end() || it->is_null()) return std::nullopt;
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0x7FFFFFFF)
        return std::unexpected(fmt::format("`{}` must be a whole number", name));
      return static_cast<long>(it->get<std::int64_t>());
    };
    auto max_redirects = whole_number("maxRedirections");
    if (!max_redirects) return bad(max_redirects.error());
    auto connect_timeout = whole_number("connectTimeout");
    if (!connect_timeout) return bad(connect_timeout.error());

    auto scheme = scheme_of(*url);
    if (!scheme) return bad(fmt::format("the url {} is not an absolute URL", *url));

    auto& table = *inv.resources;
    if (*scheme == "data") {
      auto decoded = http::decode_data_url(*url);
      if (!decoded) return shell::fail(decoded.error());
      http::ResponseHead head{200, "OK", {{"content-type", decoded->mime}}, *url};
      return held(table.add(engine_->prepare_answered(std::move(head), std::move(decoded->body))));
    }
    if (*scheme != "http" && *scheme != "https") return shell::fail(fmt::format("scheme {} not supported", *scheme));

    auto normalized = normalize_url(*url);
    if (!normalized) return bad(normalized.error());
    if (!shell::url_in_scopes(inv.scopes, *normalized)) return shell::fail(shell::url_not_in_scope(*normalized));

    http::RequestPlan plan;
    plan.method = *method;
    plan.url = *normalized;
    plan.body = std::move(read->data);
    plan.max_redirects = *max_redirects;
    plan.connect_timeout_ms = *connect_timeout;
    plan.scope = shell::UrlScope::of(inv.scopes);
    auto has = [&](std::string_view name) {
      for (const auto& [k, v] : headers)
        if (k == name) return true;
      return false;
    };
    bool has_range = has("range"), has_encoding = has("accept-encoding"), has_agent = has("user-agent"),
         has_origin = has("origin");
    plan.headers = std::move(headers);
    if (has_range && !has_encoding) plan.headers.emplace_back("accept-encoding", "identity");
    if (!has_agent) plan.headers.emplace_back("user-agent", http_user_agent());
    if (!has_origin) plan.headers.emplace_back("origin", page_origin(inv.call.origin));

    auto proxy = choose_proxy(config, *scheme, *normalized);
    if (!proxy) return bad(proxy.error());
    // A proxy that the page names is where its request goes: it is held to
    // the same scope as the URL. The user's own settings are not.
    if (proxy->from_page) {
      // A proxy named without a scheme is an HTTP proxy to curl.
      std::string named = proxy->url.find("://") == std::string::npos ? "http://" + proxy->url : proxy->url;
      auto proxy_url = http::curl_url_text(named, CURLU_NON_SUPPORT_SCHEME);
      if (!proxy_url || !plan.scope.allows(*proxy_url))
        return shell::fail(shell::url_not_in_scope(proxy_url.value_or(proxy->url)));
    }
    plan.proxy = std::move(proxy->url);
    plan.no_proxy = env_.no.value_or("");

    auto request = engine_->prepare(std::move(plan));
    if (!request) return shell::fail(request.error());
    return held(table.add(std::move(*request)));
  }

  // The id of what the page's table now holds, or why it holds nothing.
  static Answer held(std::expected<std::uint32_t, std::string> rid) {
    if (!rid) return shell::fail(rid.error());
    return Reply::json(*rid);
  }

  struct ChosenProxy {
    std::string url;  // "" for a direct connection
    bool from_page = false;
  };

  // The page's own proxy option (never sent by this program's page), then
  // the environment, then the desktop's settings.
  std::expected<ChosenProxy, std::string> choose_proxy(const Json& config, const std::string& scheme,
                                                       const std::string& url) {
    if (auto it = config.find("proxy"); it != config.end() && !it->is_null()) {
      if (!it->is_object()) return std::unexpected(std::string("`proxy` must be an object"));
      for (const char* key : {scheme.c_str(), "all"}) {
        auto entry = it->find(key);
        if (entry == it->end() || entry->is_null()) continue;
        if (entry->is_string()) return ChosenProxy{entry->get<std::string>(), true};
        if (entry->is_object() && entry->contains("url") && (*entry)["url"].is_string())
          return ChosenProxy{(*entry)["url"].get<std::string>(), true};
        return std::unexpected(fmt::format("`proxy.{}` must be a URL or an object with a url", key));
      }
    }
    if (auto from_env = http::env_proxy_for(env_, scheme)) return ChosenProxy{*from_env};
    return ChosenProxy{options_.system_proxy(url).value_or("")};
  }

  void fetch_send(Invocation& inv) {
    auto rid = shell::Args(inv.call, "fetch_send").u32("rid");
    if (!rid) return inv.respond(shell::fail(rid.error()));
    auto request = inv.resources->get<http::FetchRequest>(*rid);
    if (!request) return inv.respond(shell::fail(shell::invalid_rid(*rid)));
    // The answer comes from the network thread once the head is in.
    engine_->send(inv.resources, *rid, std::move(request), std::move(inv.respond));
  }

  void fetch_read_body(Invocation& inv) {
    auto rid = shell::Args(inv.call, "fetch_read_body").u32("rid");
    if (!rid) return inv.respond(shell::fail(rid.error()));
    auto response = inv.resources->get<http::FetchResponse>(*rid);
    if (!response) return inv.respond(shell::fail(shell::invalid_rid(*rid)));
    engine_->read_body(*inv.resources, *rid, std::move(response), std::move(inv.respond));
  }

  template <class Resource>
  Answer cancel(Invocation& inv, std::string_view command) {
    auto rid = shell::Args(inv.call, command).u32("rid");
    if (!rid) return shell::fail(rid.error());
    auto resource = inv.resources->take<Resource>(*rid);
    if (!resource) return shell::fail(shell::invalid_rid(*rid));
    engine_->cancel(resource->hold->transfer);
    return Reply::null();
  }

  HttpGroupOptions options_;
  http::ProxyEnv env_;
  std::unique_ptr<http::Engine> engine_;
};

}  // namespace

std::unique_ptr<shell::CommandGroup> make_http_group() { return make_http_group({}); }

std::unique_ptr<shell::CommandGroup> make_http_group(HttpGroupOptions options) {
  shell::check_group_name("http");
  return std::make_unique<HttpGroup>(std::move(options));
}

}  // namespace app::groups
