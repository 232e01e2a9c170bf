/*
 * Reads proxy settings from two separate sources: the environment variables, and the desktop's
 * settings through GIO. `ProxyEnv::read` takes the variable lookup as a function, so a caller can
 * supply any table. `env_proxy_for` only picks from what was read, and `system_proxy_for` asks GIO
 * on its own; the two sources are never combined here.
 */
#include "proxy.hpp"

#include <gio/gio.h>

#include "shell/glib_ptr.hpp"

namespace app::http {

ProxyEnv ProxyEnv::read(const std::function<const char*(const char*)>& getenv) {
  auto one = [&](const char* small, const char* capital) -> std::optional<std::string> {
    for (const char* name : {small, capital}) {
      const char* v = getenv(name);
      // A null or empty value falls through to the capital name, so an empty http_proxy with
      // HTTP_PROXY set gives HTTP_PROXY's value.
      if (v && *v) return std::string(v);
    }
    return std::nullopt;
  };
  ProxyEnv env;
  env.http = one("http_proxy", "HTTP_PROXY");
  env.https = one("https_proxy", "HTTPS_PROXY");
  env.all = one("all_proxy", "ALL_PROXY");
  env.no = one("no_proxy", "NO_PROXY");
  return env;
}

std::optional<std::string> env_proxy_for(const ProxyEnv& env, std::string_view scheme) {
  if (scheme == "http" && env.http) return env.http;
  if (scheme == "https" && env.https) return env.https;
  return env.all;
}

std::optional<std::string> system_proxy_for(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // borrowed, never freed
  shell::GErrorPtr error;
  shell::GStrvPtr proxies =
      shell::GStrvPtr::adopt(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, error.out()));
  if (!proxies) return std::nullopt;
  for (gchar** p = proxies.get(); *p; ++p) {
    std::string_view proxy(*p);
    // Entries are tried in the resolver's order and the first usable one wins. A direct entry
    // gives "", which callers can tell apart from nullopt; nullopt also comes back when no entry
    // has a scheme listed here.
    if (proxy == "direct://") return std::string();
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
      if (proxy.starts_with(scheme)) return std::string(proxy);
  }
  return std::nullopt;
}

}  // namespace app::http
