#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"

namespace shell {

// URL scopes, as every command group that takes a URL checks them.

// A URL scope pattern over the whole URL text: "*" (and "**", or any run of
// stars) stands for any text, every other character for itself.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Whether `url` passes the scopes: it matches the `url` of at least one allow
// entry and of no deny entry, over all the lists given. No entry at all
// refuses every URL.
bool url_in_scopes(const std::vector<const ScopeEntryLists*>& scopes, std::string_view url);

// The `url` patterns of a call's scopes, copied so that URLs met after the
// call has returned (the hops of a redirect) are judged by the same rule.
class UrlScope {
 public:
  UrlScope() = default;  // admits nothing
  static UrlScope of(const std::vector<const ScopeEntryLists*>& scopes);
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> allow_, deny_;
};

}  // namespace shell
