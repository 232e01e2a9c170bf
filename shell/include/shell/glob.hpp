#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {

// A glob pattern over a whole text: "*" any run of characters but `separator`
// (any run at all when there is no separator), "**" as a whole component any
// number of components, "?" one character, "[...]" a class, "\" escapes.
// With "\" as the separator (Windows paths) "/" separates too, and only a
// class makes a glob character literal ("[*]").
class Glob {
 public:
  static std::expected<Glob, std::string> parse(std::string_view pattern, char separator = '\0');
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  char separator_ = '\0';
};

}  // namespace shell
