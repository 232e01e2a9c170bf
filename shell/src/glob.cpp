#include "shell/glob.hpp"

#include <fmt/format.h>

namespace shell {
namespace {

// With "\" as the separator (Windows paths), "/" separates too and nothing
// escapes: a character class ("[*]") makes a glob character literal there.
struct Rules {
  char sep;
  bool is_sep(char c) const { return sep != '\0' && (c == sep || (sep == '\\' && c == '/')); }
  bool escapes() const { return sep != '\\'; }
};

// Matches a bracket class at p (just after '['); returns the position after
// ']' and whether c is in the class.
std::size_t match_class(std::string_view p, std::size_t i, char c, bool& in, Rules rules) {
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool found = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && rules.escapes() && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) found = true;
    ++i;
  }
  in = found != negate;
  return i + 1;
}

bool match_here(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Rules rules) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      bool globstar = pi + 1 < p.size() && p[pi + 1] == '*';
      if (globstar && rules.sep != '\0') {
        // "**" as a whole component: any number of components, none included.
        bool at_start = pi == 0 || rules.is_sep(p[pi - 1]);
        std::size_t after = pi + 2;
        bool at_end = after == p.size() || rules.is_sep(p[after]);
        if (at_start && at_end) {
          if (after == p.size()) return true;
          // Try "**/" matching zero components, then one or more.
          if (match_here(p, after + 1, t, ti, rules)) return true;
          for (std::size_t k = ti; k < t.size(); ++k)
            if (rules.is_sep(t[k]) && match_here(p, after + 1, t, k + 1, rules)) return true;
          return false;
        }
      }
      while (pi < p.size() && p[pi] == '*') ++pi;
      for (std::size_t k = ti;; ++k) {
        if (match_here(p, pi, t, k, rules)) return true;
        if (k >= t.size() || rules.is_sep(t[k])) return false;
      }
    }
    if (ti >= t.size()) return false;
    if (pc == '?') {
      if (rules.is_sep(t[ti])) return false;
      ++pi;
      ++ti;
    } else if (pc == '[') {
      bool in = false;
      pi = match_class(p, pi + 1, t[ti], in, rules);
      if (!in) return false;
      ++ti;
    } else {
      if (rules.is_sep(pc) && rules.is_sep(t[ti])) {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '\\' && rules.escapes() && pi + 1 < p.size()) pc = p[++pi];
      if (pc != t[ti]) return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

}  // namespace

std::expected<Glob, std::string> Glob::parse(std::string_view pattern, char separator) {
  // Check bracket classes are closed, so matching never reads past the end.
  bool escapes = Rules{separator}.escapes();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && escapes) {
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return std::unexpected(fmt::format("unclosed character class in pattern `{}`", pattern));
      i = j;
    }
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  g.separator_ = separator;
  return g;
}

bool Glob::matches(std::string_view text) const { return match_here(pattern_, 0, text, 0, Rules{separator_}); }

}  // namespace shell
