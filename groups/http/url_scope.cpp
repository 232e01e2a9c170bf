/*
 * Matches URL text against '*' patterns and combines a set of allow and deny lists. A single deny
 * match in any list refuses the URL, whatever the allow entries say.
 */
#include "groups/http/url_scope.hpp"

namespace app::http {

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Iterative wildcard match with one remembered star: linear in practice,
  // never exponential.
  std::size_t p = 0, u = 0, star = std::string_view::npos, resume = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // The last star absorbs one more URL character and matching restarts just after it. For
      // "a*c" against "abbc", the star takes "", then "b", then "bb", and the final c matches.
      p = star;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool any_matches(const std::vector<shell::Json>& entries, std::string_view url) {
  for (const shell::Json& entry : entries) {
    // Entries that are not objects, or have no string url, are skipped rather than treated as
    // errors.
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string() && url_pattern_matches(it->get_ref<const std::string&>(), url))
      return true;
  }
  return false;
}

}  // namespace

bool url_in_scopes(const std::vector<const shell::ScopeEntryLists*>& scopes, std::string_view url) {
  bool allowed = false;
  for (const auto* lists : scopes) {
    if (!lists) continue;
    if (any_matches(lists->denyEntries, url)) return false;
    allowed = allowed || any_matches(lists->allowEntries, url);
  }
  return allowed;
}

}  // namespace app::http
