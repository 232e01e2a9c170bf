#pragma once

#include <string_view>
#include <vector>

#include "shell/permissions.hpp"

namespace app::http {

// A URL scope pattern over the whole URL text: "*" (and "**", or any run of
// stars) stands for any text, every other character for itself.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Whether `url` passes the scopes: it matches the `url` of at least one allow
// entry and of no deny entry, over all the lists given. No entry at all
// refuses every URL.
bool url_in_scopes(const std::vector<const shell::ScopeEntryLists*>& scopes, std::string_view url);

}  // namespace app::http
