#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::http {

// The proxy variables of the environment, read once. Each is looked up in
// small letters first, then in capitals; an empty value counts as unset.
// (The HTTP client on its own ignores a capital HTTP_PROXY, so the group
// reads these itself.)
struct ProxyEnv {
  std::optional<std::string> http, https, all, no;
  static ProxyEnv read(const std::function<const char*(const char*)>& getenv);
};

// The proxy that the environment names for a URL of `scheme` ("http" or
// "https"): the scheme's own variable, else ALL_PROXY; none when neither is set.
std::optional<std::string> env_proxy_for(const ProxyEnv& env, std::string_view scheme);

// Asks the desktop's proxy settings (GIO's default resolver) for `url`:
// the first proxy it offers that the HTTP client can speak, "" for a direct
// connection, nothing when the resolver fails.
std::optional<std::string> system_proxy_for(const std::string& url);

}  // namespace app::http
