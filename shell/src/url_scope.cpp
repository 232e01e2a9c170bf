/*
 * Matches URLs against star patterns and decides whether a URL lies inside several scopes at once.
 * UrlScope::of pools every scope's allow and deny url strings. allows then needs the URL to miss
 * every deny pattern and hit at least one allow pattern, so no allow entries means nothing is
 * allowed.
 */
#include "shell/url_scope.hpp"

namespace shell {

// Only * is special: it matches any run of characters, the empty run included, and every other
// character must match exactly. For pattern a*b against ac, the star is remembered at u=1 and c
// fails against b. The retry then runs out of URL, p stops at 2 of 3, and the result is false.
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

// Entries that are not objects, or that have no string url field, are skipped.
void add_patterns(const std::vector<Json>& entries, std::vector<std::string>& out) {
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view url) {
  for (const auto& pattern : patterns)
    if (url_pattern_matches(pattern, url)) return true;
  return false;
}

}  // namespace

UrlScope UrlScope::of(const std::vector<const ScopeEntryLists*>& scopes) {
  UrlScope scope;
  for (const auto* lists : scopes) {
    // Null scope pointers are skipped.
    if (!lists) continue;
    add_patterns(lists->allowEntries, scope.allow_);
    add_patterns(lists->denyEntries, scope.deny_);
  }
  return scope;
}

bool UrlScope::allows(std::string_view url) const { return !any_matches(deny_, url) && any_matches(allow_, url); }

bool url_in_scopes(const std::vector<const ScopeEntryLists*>& scopes, std::string_view url) {
  return UrlScope::of(scopes).allows(url);
}

}  // namespace shell
